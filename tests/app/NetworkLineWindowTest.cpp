// «Сетевой порт...»: the line asked for is offered after the COM ports
// found, named in the port choice's tool tip, and a request reaches the
// detectors through it (ser2net with RFC 2217 on loopback).
#include "app/NetworkLineDialog.h"
#include "app/ScanDialog.h"
#include "app/UlmarFrame.h"
#include "emulator/DetectorLine.h"
#include "net/NetPeers.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "support/GuiTesting.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/stopwatch.h>

#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

using guitest::Find;
using guitest::Utf8;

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

// Runs `body` inside the scan dialog's modal loop, then ends the dialog.
class ScanScript : public wxModalDialogHook
{
public:
    explicit ScanScript(std::function<void(ScanDialog*)> script) : body(std::move(script)) { Register(); }
    ~ScanScript() override { Unregister(); }
    bool ran = false;

protected:
    int Enter(wxDialog* dialog) override
    {
        auto* scan = dynamic_cast<ScanDialog*>(dialog);
        if (scan == nullptr)
            return wxID_OK;
        scan->CallAfter([this, scan] {
            ran = true;
            body(scan);
            scan->StopNow();
            if (scan->IsModal())
                scan->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(ScanDialog*)> body;
};

// The scan offers the network line with the ports found, checked while it is
// the window's line; both scan together, each finding under its own line.
TEST_F(NetworkLineWindow, TheScanReadsTheNetworkLineAndAPortTogether)
{
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1));
    ASSERT_TRUE(AskFor(server_->Url()).empty());
    ScanScript script([&](ScanDialog* scan) {
        auto* lines = dynamic_cast<wxDataViewListCtrl*>(scan->FindWindow(ScanDialog::ID_LINES));
        auto* results = dynamic_cast<wxDataViewListCtrl*>(scan->FindWindow(ScanDialog::ID_RESULTS));
        ASSERT_NE(nullptr, lines);
        ASSERT_EQ(2, lines->GetItemCount());
        EXPECT_EQ("COM1", Utf8(lines->GetTextValue(0, 1)));
        EXPECT_EQ(server_->Url(), Utf8(lines->GetTextValue(1, 1)));
        EXPECT_FALSE(lines->GetToggleValue(0, 0));
        EXPECT_TRUE(lines->GetToggleValue(1, 0));
        lines->SetToggleValue(true, 0, 0);
        dynamic_cast<wxSpinCtrl*>(scan->FindWindow(ScanDialog::ID_TO))->SetValue(6);
        for (int i = 0; i < 6; ++i)  // 19200 only
            dynamic_cast<wxCheckBox*>(scan->FindWindow(ScanDialog::ID_SPEED[i]))->SetValue(i == 4);
        guitest::Click(dynamic_cast<wxButton*>(scan->FindWindow(ScanDialog::ID_START)));
        wxStopWatch watch;
        while (scan->Scanning() && watch.Time() < 20000) {
            wxTheApp->ProcessPendingEvents();
            guitest::Pump(10);
        }
        wxTheApp->ProcessPendingEvents();
        ASSERT_FALSE(scan->Scanning());
        std::vector<std::pair<std::string, std::string>> found;
        for (int row = 0; row < results->GetItemCount(); ++row)
            found.emplace_back(Utf8(results->GetTextValue(row, 0)), Utf8(results->GetTextValue(row, 1)));
        std::sort(found.begin(), found.end());
        const std::vector<std::pair<std::string, std::string>> expected{{"COM1", "1"},
                                                                         {server_->Url(), "5"}};
        EXPECT_EQ(expected, found);
        for (const ScanFinding& f : scan->Findings())
            EXPECT_EQ(f.address == 5 ? server_->Url() : device_, f.port);
    });
    wxCommandEvent menu(wxEVT_MENU, UlmarFrame::ID_MENUITEM_SCAN);
    frame_->ProcessWindowEvent(menu);
    EXPECT_TRUE(script.ran);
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
