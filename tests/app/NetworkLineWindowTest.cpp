// «Сетевой порт...»: the line asked for is offered after the COM ports
// found, named in the port choice's tool tip, and a request reaches the
// detectors through it (ser2net with RFC 2217 on loopback).
#include "app/NetworkLineDialog.h"
#include "app/UlmarFrame.h"
#include "emulator/DetectorLine.h"
#include "net/NetPeers.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "support/GuiTesting.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <unistd.h>

namespace {

using guitest::Find;

std::string Utf8(const wxString& s)
{
    return std::string(s.utf8_str());
}

// Fills the network dialog's host field with `typed` and presses OK inside
// its modal loop; message boxes are recorded and closed.
class NetworkDialogScript : public wxModalDialogHook
{
public:
    explicit NetworkDialogScript(std::string typed) : text(std::move(typed)) { Register(); }
    ~NetworkDialogScript() override { Unregister(); }
    std::vector<std::string> boxes;

protected:
    int Enter(wxDialog* dialog) override
    {
        if (auto* net = dynamic_cast<NetworkLineDialog*>(dialog)) {
            net->CallAfter([this, net] {
                dynamic_cast<wxTextCtrl*>(net->FindWindow(NetworkLineDialog::ID_HOST))
                    ->SetValue(wxString::FromUTF8(text.c_str()));
                wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
                net->ProcessWindowEvent(ok);
                if (net->IsModal())
                    net->EndModal(wxID_CANCEL);  // it refused: the box was recorded
            });
            return wxID_NONE;
        }
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog))
            boxes.push_back(Utf8(box->GetMessage()));
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}

private:
    std::string text;
};

class NetworkLineWindow : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ulXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        device_ = dir_ + "/ttyUSB0";
        local_ = std::make_unique<emu::DetectorLine>(
            std::vector<emu::DetectorConfig>{{1, 0x0000, 19200, 2}});
        local_->Start();
        ASSERT_EQ(0, symlink(local_->SlavePath().c_str(), device_.c_str()));
        serial_testing::SetDeviceDirectory(dir_);
        remote_ = std::make_unique<emu::DetectorLine>(
            std::vector<emu::DetectorConfig>{{5, 0x0801, 19200, 2}});
        remote_->Start();
        server_ = std::make_unique<nettest::Ser2net>(remote_->SlavePath(), true);
        frame_ = guitest::OpenFrame();
    }
    void TearDown() override
    {
        guitest::CloseFrame(frame_);
        server_.reset();
        remote_.reset();
        local_.reset();
        unlink(device_.c_str());
        rmdir(dir_.c_str());
    }
    // Chooses «Сетевой порт...» and types `address` into its dialog.
    std::vector<std::string> AskFor(const std::string& address)
    {
        NetworkDialogScript script(address);
        wxCommandEvent menu(wxEVT_MENU, UlmarFrame::ID_MENUITEM_NETWORK);
        frame_->ProcessWindowEvent(menu);
        guitest::Pump();
        return script.boxes;
    }
    wxChoice* Ports() { return Find<wxChoice>(UlmarFrame::ID_CHOICE1); }

    std::string dir_, device_;
    std::unique_ptr<emu::DetectorLine> local_, remote_;
    std::unique_ptr<nettest::Ser2net> server_;
    UlmarFrame* frame_ = nullptr;
};

TEST_F(NetworkLineWindow, OfferedAfterTheComPortsAndReadThrough)
{
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1));
    ASSERT_EQ(Ports()->GetCount(), 1u);
    EXPECT_EQ(Utf8(Ports()->GetString(0)), " COM1 \n");  // the search's own entry, as it was

    EXPECT_TRUE(AskFor(server_->Url()).empty());
    ASSERT_EQ(Ports()->GetCount(), 2u);
    EXPECT_EQ(Ports()->GetSelection(), 1);
    EXPECT_EQ(Utf8(Ports()->GetString(1)).find(server_->Url()), 1u);
    EXPECT_EQ(std::string(g_deviceName), server_->Url());
    ASSERT_NE(Ports()->GetToolTip(), nullptr);
    const std::string tip = Utf8(Ports()->GetToolTip()->GetTip());
    EXPECT_NE(tip.find(server_->Url()), std::string::npos) << tip;
    EXPECT_NE(tip.find("RFC 2217"), std::string::npos) << tip;

    // A read of address 5 goes through the network line.
    guitest::SpinTo(Find<wxSpinCtrl>(UlmarFrame::ID_SPINCTRL1), 5);
    guitest::Choose(Find<wxChoice>(UlmarFrame::ID_CHOICE6), 1);
    guitest::DialogRecorder boxes;
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
    guitest::Pump(100);
    EXPECT_TRUE(boxes.Records().empty());
    EXPECT_EQ("00001000 00000001",
              Utf8(Find<wxStaticText>(UlmarFrame::ID_STATICTEXT9)->GetLabel()));

    // The port search again: COM1, then the network line, once.
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1));
    ASSERT_EQ(Ports()->GetCount(), 2u);
    EXPECT_EQ(Ports()->GetSelection(), 0);
    EXPECT_EQ(std::string(g_deviceName), device_);
}

// An address longer than the device buffer (here loopback in the IPv6 form
// of an IPv4 address) is kept whole and read through.
TEST_F(NetworkLineWindow, ALongAddressIsKeptWholeAndReadThrough)
{
    const std::string url =
        "rfc2217://[0:0:0:0:0:ffff:127.0.0.1]:" + std::to_string(server_->Port());
    ASSERT_GE(url.size(), sizeof g_deviceName);
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1));
    EXPECT_TRUE(AskFor(url).empty());
    EXPECT_EQ(Utf8(Ports()->GetStringSelection()).find(url), 1u);
    EXPECT_EQ(std::string(ChosenLineName()), url);
    EXPECT_STREQ(g_deviceName, "");  // not a cut address
    ASSERT_NE(Ports()->GetToolTip(), nullptr);
    EXPECT_NE(Utf8(Ports()->GetToolTip()->GetTip()).find(url), std::string::npos);

    guitest::SpinTo(Find<wxSpinCtrl>(UlmarFrame::ID_SPINCTRL1), 5);
    guitest::Choose(Find<wxChoice>(UlmarFrame::ID_CHOICE6), 1);
    guitest::DialogRecorder boxes;
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
    guitest::Pump(100);
    EXPECT_TRUE(boxes.Records().empty());
    EXPECT_EQ("00001000 00000001",
              Utf8(Find<wxStaticText>(UlmarFrame::ID_STATICTEXT9)->GetLabel()));

    // Back to the serial port: the network line is no longer the one taken.
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1));
    EXPECT_EQ(Ports()->GetSelection(), 0);
    EXPECT_EQ(std::string(ChosenLineName()), device_);
}

TEST_F(NetworkLineWindow, AServerGoneIsTheConnectFailureBox)
{
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1));
    ASSERT_TRUE(AskFor(server_->Url()).empty());
    server_->Stop();
    guitest::Choose(Find<wxChoice>(UlmarFrame::ID_CHOICE6), 1);
    guitest::DialogRecorder boxes;
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
    guitest::Pump(100);
    ASSERT_EQ(boxes.Records().size(), 1u);
    EXPECT_EQ(Utf8(boxes.Records()[0].message), "Невозможно соединиться с ведомым");
}

TEST(NetworkLineDialogTest, AddressesFromTheFields)
{
    EXPECT_EQ(NetworkLineDialog::AddressOf(0, "10.0.0.7", 502), "tcp://10.0.0.7:502");
    EXPECT_EQ(NetworkLineDialog::AddressOf(1, " box ", 4001), "rtu+tcp://box:4001");
    EXPECT_EQ(NetworkLineDialog::AddressOf(2, "fe80::1", 4002), "rfc2217://[fe80::1]:4002");
    // A whole address typed into the host field wins over the other fields.
    EXPECT_EQ(NetworkLineDialog::AddressOf(0, "rfc2217://h:7", 502), "rfc2217://h:7");
    EXPECT_EQ(NetworkLineDialog::AddressOf(0, "", 502), "");
    EXPECT_EQ(NetworkLineDialog::AddressOf(1, "rtu+tcp://h", 1), "");
    // Host names are taken whole, however much longer than the device buffer.
    EXPECT_EQ(NetworkLineDialog::AddressOf(0, "a-rather-long-gateway.example.org", 502),
              "tcp://a-rather-long-gateway.example.org:502");
    EXPECT_EQ(NetworkLineDialog::AddressOf(2, "converter-hall-3.plant.example.org", 4001),
              "rfc2217://converter-hall-3.plant.example.org:4001");
}

}  // namespace
