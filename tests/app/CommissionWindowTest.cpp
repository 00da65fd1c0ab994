// The commissioning window from the real main window, as an installer uses
// it, against the emulator (wire timing on) behind a private device
// directory: new detectors connected one after another and named, the log,
// the site list and the walk test; a lost echo; a write not proven; two at
// once refused; a stop in the middle; closing with detectors not saved; a
// busy port and a log that cannot be opened.
#include "app/CommissionWindow.h"
#include "app/MonitorWindow.h"
#include "app/NetworkLineDialog.h"
#include "emulator/DetectorLine.h"
#include "net/NetPeers.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "site/Commission.h"
#include "site/SiteList.h"
#include "support/GuiTesting.h"
#include "support/LineWindowTest.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dataview.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/choice.h>
#include <wx/textctrl.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using guitest::Answering;
using guitest::Find;
using guitest::In;
using guitest::PumpUntil;
using guitest::Utf8;
using texttest::Contains;
using texttest::Lines;
using texttest::ReadFile;

class CommissionWindowTest : public guitest::LineWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LineWindowTest::SetUp());
        StartLine({});
    }

    void StartLine(std::vector<emu::DetectorConfig> detectors,
                   std::function<void(const emu::Traffic&)> monitor = nullptr)
    {
        if (frame_ != nullptr)
            guitest::CloseFrame(frame_);
        line_.reset();
        unlink(device_.c_str());
        ASSERT_NO_FATAL_FAILURE(PlugInLine(std::move(detectors), true, std::move(monitor)));
        frame_ = guitest::OpenFrame();
        guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1));  // the port search
    }

    wxMenuItem* Item()
    {
        return frame_->GetMenuBar()->FindItem(UlmarFrame::ID_MENUITEM_COMMISSION);
    }

    CommissionWindow* Open()
    {
        wxCommandEvent event(wxEVT_MENU, UlmarFrame::ID_MENUITEM_COMMISSION);
        event.SetEventObject(frame_);
        frame_->ProcessWindowEvent(event);
        guitest::Pump(50);
        return frame_->Commission();
    }

    static void Press(wxWindow* w, long id) { guitest::Click(In<wxButton>(w, id)); }
    static wxDataViewListCtrl* Table(wxWindow* w)
    {
        return In<wxDataViewListCtrl>(w, CommissionWindow::ID_TABLE);
    }
    static int Rows(wxWindow* w) { return Table(w)->GetItemCount(); }
    static std::string Cell(wxWindow* w, int row, int col)
    {
        return Utf8(Table(w)->GetTextValue(row, col));
    }
    // The texts as said, without the breaks that wrap them.
    static std::string Unwrapped(wxWindow* w, long id)
    {
        std::string text = Utf8(In<wxStaticText>(w, id)->GetLabel());
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }
    static std::string StepText(wxWindow* w) { return Unwrapped(w, CommissionWindow::ID_STEP); }
    static std::string Problem(wxWindow* w) { return Unwrapped(w, CommissionWindow::ID_PROBLEM); }
    static std::string Progress(wxWindow* w)
    {
        return Utf8(In<wxStaticText>(w, CommissionWindow::ID_PROGRESS)->GetLabel());
    }
    static std::string StartLabel(wxWindow* w)
    {
        return Utf8(In<wxButton>(w, CommissionWindow::ID_START)->GetLabel());
    }
    static void TypeName(wxWindow* w, const char* name)
    {
        In<wxTextCtrl>(w, CommissionWindow::ID_NAME)->ChangeValue(wxString::FromUTF8(name));
    }
    static void Count(wxWindow* w, int count)
    {
        In<wxRadioButton>(w, CommissionWindow::ID_COUNTED)->SetValue(true);
        In<wxSpinCtrl>(w, CommissionWindow::ID_COUNT)->SetValue(count);
    }
    // The frames that were not the state read, as (address, function).
    std::vector<std::pair<int, int>> Writes() const
    {
        std::vector<std::pair<int, int>> writes;
        for (const emu::Bytes& f : line_->Frames())
            if (f.size() > 1 && f[1] != 0x04)
                writes.push_back({f[0], f[1]});
        return writes;
    }
    bool LineFree() const
    {
        LineHold hold;
        return hold.Take(device_.c_str());
    }
    // Goes with the device directory.
    std::string TempFile(const char* name) { return dir_ + "/" + name; }
};

// Three new detectors, each connected once the one before has its address
// and named as it is done; then the log, the site list and the walk test.
TEST_F(CommissionWindowTest, ThreeDetectorsOneAfterAnotherNamedSavedAndWalkTested)
{
    ASSERT_TRUE(Item()->IsEnabled());
    CommissionWindow* w = Open();
    ASSERT_NE(nullptr, w);
    EXPECT_TRUE(w->IsShown());
    EXPECT_TRUE(frame_->IsEnabled());  // not modal
    EXPECT_EQ(w, Open());              // the item raises the open one
    EXPECT_FALSE(In<wxButton>(w, CommissionWindow::ID_SAVE_SITE)->IsEnabled());
    EXPECT_FALSE(In<wxButton>(w, CommissionWindow::ID_WALK_TEST)->IsEnabled());

    const std::string log = TempFile("commission.csv");
    w->UseLog(wxString::FromUTF8(log.c_str()));
    Count(w, 3);
    const uint16_t states[] = {0x0800, 0x0000, 0x0200};
    const char* names[] = {"Цех 1, вход", "Склад \"Б\"", ""};
    TypeName(w, names[0]);
    line_->Join({1, states[0], 19200, 2}, 300);
    Press(w, CommissionWindow::ID_START);
    EXPECT_EQ("Остановить", StartLabel(w));
    EXPECT_FALSE(In<wxSpinCtrl>(w, CommissionWindow::ID_FIRST)->IsEnabled());
    // The worker takes the line, then asks for the first detector; it holds
    // the line until it ends (three are asked for).
    ASSERT_TRUE(PumpUntil([&] { return !Contains(StepText(w), "Подключение к линии"); }, 10000))
        << StepText(w);
    EXPECT_FALSE(LineFree());
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(PumpUntil([&] { return Rows(w) == i; }, 15000)) << StepText(w);
        if (i < 3) {
            TypeName(w, names[i]);
            line_->Join({1, states[i], 19200, 2}, 200);
        }
    }
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 5000));
    EXPECT_EQ("Готово: введено извещателей: 3", StepText(w));
    EXPECT_EQ("Введено: 3", Progress(w));
    EXPECT_EQ("Начать ввод", StartLabel(w));
    EXPECT_TRUE(LineFree());
    EXPECT_EQ(5, In<wxSpinCtrl>(w, CommissionWindow::ID_FIRST)->GetValue());  // goes on from here

    // The emulator's detectors, the table, the log and the list agree.
    ASSERT_EQ(3u, line_->DetectorCount());
    const std::vector<std::string> logLines = Lines(ReadFile(log));
    ASSERT_EQ(4u, logLines.size()) << ReadFile(log);
    EXPECT_EQ(LogHeader(), logLines[0] + "\n");
    std::vector<MonitorTarget> expected;
    for (int i = 0; i < 3; ++i) {
        const emu::DetectorConfig d = line_->Detector(i);
        EXPECT_EQ((emu::DetectorConfig{2 + i, states[i], 19200, 2}), d);
        EXPECT_EQ(std::to_string(i + 1), Cell(w, i, CommissionWindow::COL_NUMBER));
        EXPECT_EQ(std::to_string(d.address), Cell(w, i, CommissionWindow::COL_ADDRESS));
        EXPECT_EQ("19200/2", Cell(w, i, CommissionWindow::COL_SETTING));
        EXPECT_EQ(states[i] & 0x0800 ? "ИПП 3ИК" : "ИПП ИК/УФ", Cell(w, i, CommissionWindow::COL_TYPE));
        EXPECT_EQ("ответ на запись и чтение", Cell(w, i, CommissionWindow::COL_CONFIRMED));
        EXPECT_EQ(names[i], Cell(w, i, CommissionWindow::COL_NAME));
        EXPECT_EQ(8u, Cell(w, i, CommissionWindow::COL_TIME).size());
        const std::string after = logLines[1 + i].substr(logLines[1 + i].find(',') + 1);
        EXPECT_EQ(device_ + "," + std::to_string(d.address) + ",19200,2," +
                      Cell(w, i, CommissionWindow::COL_TYPE) + "," + std::to_string(d.state) +
                      ",echo",
                  after);
        expected.push_back({d.address, {d.baud, d.stopBits}, names[i]});
    }
    // The only frames written: one link write a detector, to the factory address.
    const std::vector<std::pair<int, int>> writes = Writes();
    ASSERT_EQ(3u, writes.size());
    for (const auto& wr : writes)
        EXPECT_EQ(kFactoryAddress, wr.first);

    // Closing asks while the list is not saved; cancelled, the window stays.
    {
        Answering cancel(wxID_CANCEL);
        w->Close();
        guitest::Pump(50);
        ASSERT_EQ(1u, cancel.boxes.size());
        EXPECT_TRUE(Contains(cancel.boxes[0], "не сохранён")) << cancel.boxes[0];
        ASSERT_EQ(w, frame_->Commission());
    }
    const std::string site = TempFile("site.csv");
    ASSERT_TRUE(w->SaveSiteList(wxString::FromUTF8(site.c_str())));
    EXPECT_EQ(SiteListCsv(expected), ReadFile(site));
    const TargetParse parsed = ParseSiteList(ReadFile(site));
    ASSERT_TRUE(parsed.ok) << parsed.error;
    ASSERT_EQ(3u, parsed.targets.size());
    EXPECT_EQ("Склад \"Б\"", parsed.targets[1].name);
    EXPECT_FALSE(w->Unsaved());
    // A name corrected in the table is not saved yet.
    Table(w)->SetTextValue(wxString::FromUTF8("Цех 1, выход"), 0, CommissionWindow::COL_NAME);
    wxDataViewEvent edited(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, Table(w),
                           Table(w)->GetColumn(CommissionWindow::COL_NAME), Table(w)->RowToItem(0));
    Table(w)->ProcessWindowEvent(edited);
    EXPECT_TRUE(w->Unsaved());
    EXPECT_EQ("Цех 1, выход", w->Commissioned()[0].name);

    // The walk test: the monitor takes the line with these detectors.
    Press(w, CommissionWindow::ID_WALK_TEST);
    MonitorWindow* monitor = frame_->Monitor();
    ASSERT_NE(nullptr, monitor);
    ASSERT_TRUE(monitor->Watching());
    auto* watched = In<wxDataViewListCtrl>(monitor, MonitorWindow::ID_TABLE);
    ASSERT_EQ(3, watched->GetItemCount());
    EXPECT_EQ("Цех 1, выход", Utf8(watched->GetTextValue(0, MonitorWindow::COL_NAME)));
    EXPECT_EQ("4", Utf8(watched->GetTextValue(2, MonitorWindow::COL_ADDRESS)));
    ASSERT_TRUE(PumpUntil([&] {
        for (int r = 0; r < 3; ++r)
            if (Utf8(watched->GetTextValue(r, MonitorWindow::COL_MODE)) != "Дежурный режим")
                return false;
        return true;
    }, 15000));
    // While it watches, another start is refused with the reason.
    Press(w, CommissionWindow::ID_WALK_TEST);
    EXPECT_TRUE(Contains(StepText(w), "Наблюдение за линией уже идёт")) << StepText(w);
    const size_t writesBefore = Writes().size();
    monitor->Close();
    guitest::Pump(100);
    EXPECT_EQ(writesBefore, Writes().size());

    // Closed without saving the corrected name: asked, answered «Не сохранять».
    {
        Answering discard(wxID_NO);
        w->Close();
        guitest::Pump(50);
        EXPECT_EQ(1u, discard.boxes.size());
    }
    EXPECT_EQ(nullptr, frame_->Commission());
    EXPECT_TRUE(LineFree());
}

TEST_F(CommissionWindowTest, ALostEchoIsProvenByTheReadAndSaidSo)
{
    line_->InjectFault(emu::LineFault::DropEcho);
    CommissionWindow* w = Open();
    const std::string log = TempFile("commission.csv");
    w->UseLog(wxString::FromUTF8(log.c_str()));
    Count(w, 1);
    line_->Join({1, 0x0800, 19200, 2}, 300);
    Press(w, CommissionWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 15000)) << StepText(w);
    ASSERT_EQ(1, Rows(w));
    EXPECT_EQ("чтение (ответ на запись потерян)", Cell(w, 0, CommissionWindow::COL_CONFIRMED));
    EXPECT_EQ((emu::DetectorConfig{2, 0x0800, 19200, 2}), line_->Detector(0));
    const std::vector<std::string> lines = Lines(ReadFile(log));
    ASSERT_EQ(2u, lines.size());
    EXPECT_TRUE(Contains(lines[1], ",2,19200,2,ИПП 3ИК,2048,read_only")) << lines[1];
    Answering discard(wxID_NO);
    w->Close();
    guitest::Pump(50);
}

// Neither the echo nor a read at the new settings comes back: the write is
// not proven, so the detector is not listed or logged, and the window keeps
// saying so after it has gone back to waiting.
TEST_F(CommissionWindowTest, AWriteNotProvenIsSaidAndNotListed)
{
    StartLine({}, [this](const emu::Traffic& t) {
        // From the write on, every answer is lost.
        if (!t.sent && t.bytes.size() > 1 && t.bytes[1] == 0x06)
            line_->InjectFault(emu::LineFault::DropAnswer, 20);
    });
    line_->InjectFault(emu::LineFault::DropEcho);
    CommissionWindow* w = Open();
    const std::string log = TempFile("commission.csv");
    w->UseLog(wxString::FromUTF8(log.c_str()));
    line_->Join({1, 0x0800, 19200, 2}, 300);
    Press(w, CommissionWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return !Problem(w).empty(); }, 15000)) << StepText(w);
    EXPECT_TRUE(Contains(Problem(w), "Адрес 2 не подтверждён")) << Problem(w);
    ASSERT_TRUE(PumpUntil([&] { return StepText(w) == "Подключите следующий извещатель"; }, 5000))
        << StepText(w);
    EXPECT_FALSE(Problem(w).empty());  // still in sight
    EXPECT_EQ(0, Rows(w));
    EXPECT_EQ("Введено: 0", Progress(w));
    Press(w, CommissionWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 5000));
    EXPECT_EQ("Остановлено: введено извещателей: 0", StepText(w));
    EXPECT_EQ(LogHeader(), ReadFile(log));
    // It did take the address: only a read there could have told.
    EXPECT_EQ(2, line_->Detector(0).address);
    w->Close();
    guitest::Pump(50);
}

// Two new detectors at the factory address would take the same one: it
// refuses, says so, keeps asking and never writes; a stop ends it.
TEST_F(CommissionWindowTest, TwoNewDetectorsAtOnceAreRefused)
{
    line_->Join({1, 0x0800, 19200, 2}, 0);
    line_->Join({1, 0x0000, 19200, 2}, 0);
    CommissionWindow* w = Open();
    Press(w, CommissionWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return Contains(StepText(w), "отвечают сразу несколько"); }, 10000))
        << StepText(w);
    EXPECT_TRUE(Contains(StepText(w), "Подключайте новые извещатели по одному")) << StepText(w);
    const size_t polls = line_->Frames().size();
    ASSERT_TRUE(line_->WaitForFrames(polls + 3, 5000));
    Press(w, CommissionWindow::ID_START);  // «Остановить»
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 5000));
    EXPECT_EQ("Остановлено: введено извещателей: 0", StepText(w));
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(0, Rows(w));
    EXPECT_EQ((emu::DetectorConfig{1, 0x0800, 19200, 2}), line_->Detector(0));
    EXPECT_EQ((emu::DetectorConfig{1, 0x0000, 19200, 2}), line_->Detector(1));
    // Nothing done, nothing to ask about.
    Answering none(wxID_NO);
    w->Close();
    guitest::Pump(50);
    EXPECT_TRUE(none.boxes.empty());
    EXPECT_EQ(nullptr, frame_->Commission());
}

// «Остановить» pressed while a detector is being written: that one is
// finished and listed, the next one is left alone, the line is let go.
TEST_F(CommissionWindowTest, AStopMidwayFinishesTheDetectorInHand)
{
    std::atomic<int> writes{0};
    StartLine({}, [&writes](const emu::Traffic& t) {
        if (!t.sent && t.bytes.size() > 1 && t.bytes[1] != 0x04)
            ++writes;
    });
    CommissionWindow* w = Open();
    In<wxSpinCtrl>(w, CommissionWindow::ID_FIRST)->SetValue(10);
    line_->Join({1, 0x0800, 19200, 2}, 300);
    Press(w, CommissionWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return Rows(w) == 1; }, 15000)) << StepText(w);
    EXPECT_EQ("Введено: 1", Progress(w));
    line_->Join({1, 0x0000, 19200, 2}, 100);
    ASSERT_TRUE(PumpUntil([&] { return writes == 2; }, 15000)) << StepText(w);
    Press(w, CommissionWindow::ID_START);
    EXPECT_FALSE(In<wxButton>(w, CommissionWindow::ID_START)->IsEnabled());  // until it ends
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 5000));
    EXPECT_EQ("Остановлено: введено извещателей: 2", StepText(w));
    ASSERT_EQ(2, Rows(w));
    EXPECT_EQ("11", Cell(w, 1, CommissionWindow::COL_ADDRESS));
    EXPECT_EQ((emu::DetectorConfig{11, 0x0000, 19200, 2}), line_->Detector(1));
    EXPECT_TRUE(LineFree());
    // Nothing is asked of the line any more.
    const size_t frames = line_->Frames().size();
    guitest::Pump(600);
    EXPECT_EQ(frames, line_->Frames().size());
    EXPECT_EQ(2, writes.load());

    // Closed while it runs again: it stops, lets go of the line, then asks.
    Press(w, CommissionWindow::ID_START);
    ASSERT_TRUE(w->Running());
    Answering discard(wxID_NO);
    w->Close();
    ASSERT_TRUE(PumpUntil([&] { return frame_->Commission() == nullptr; }, 10000));
    EXPECT_EQ(1u, discard.boxes.size());
    EXPECT_TRUE(LineFree());
}

// The program closed while it commissions: the work stops, the line is let
// go, and the detectors not saved are offered before everything goes.
TEST_F(CommissionWindowTest, ClosingTheProgramMidwayStopsAndOffersTheList)
{
    CommissionWindow* w = Open();
    line_->Join({1, 0x0800, 19200, 2}, 300);
    Press(w, CommissionWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return Rows(w) == 1; }, 15000)) << StepText(w);
    ASSERT_TRUE(w->Running());
    Answering discard(wxID_NO);
    frame_->Close();
    guitest::Pump(100);
    EXPECT_FALSE(guitest::IsAlive(frame_));
    ASSERT_EQ(1u, discard.boxes.size());
    EXPECT_TRUE(Contains(discard.boxes[0], "Список введённых извещателей (1) не сохранён"))
        << discard.boxes[0];
    EXPECT_TRUE(LineFree());
    EXPECT_EQ((emu::DetectorConfig{2, 0x0800, 19200, 2}), line_->Detector(0));
}

// What keeps it from starting: a busy port, a log that cannot be opened.
// Each is said in a box, nothing is sent, and no detector is waited for.
TEST_F(CommissionWindowTest, ABusyPortOrALogThatCannotBeOpenedIsSaidAndNothingIsSent)
{
    CommissionWindow* w = Open();
    Answering boxes(wxID_NO);
    {
        LineHold other;
        ASSERT_TRUE(other.Take(device_.c_str()));
        Press(w, CommissionWindow::ID_START);
        ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 5000));
    }
    EXPECT_TRUE(Contains(StepText(w), "Ввод не начат")) << StepText(w);
    ASSERT_EQ(1u, boxes.boxes.size());
    EXPECT_TRUE(Contains(boxes.boxes[0], "Невозможно соединиться с ведомым")) << boxes.boxes[0];

    w->UseLog(wxString::FromUTF8((dir_ + "/no/such/commission.csv").c_str()));
    Press(w, CommissionWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 5000));
    EXPECT_EQ("Ввод не начат", StepText(w));
    ASSERT_EQ(2u, boxes.boxes.size());
    EXPECT_TRUE(Contains(boxes.boxes[1], "Не удалось открыть журнал ввода " + dir_ + "/no/such/"))
        << boxes.boxes[1];
    EXPECT_TRUE(line_->Frames().empty());
    EXPECT_TRUE(LineFree());
    w->Close();
    guitest::Pump(50);
}

// The main window's network line, commissioned through: an RFC 2217
// server takes the new speed and stop bits; a raw serial server keeps its
// own, so only the factory ones may be given through it, and the window
// says so without sending anything.
class CommissionThroughANetworkLine : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ulXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
        serial_testing::SetDeviceDirectory(dir_);  // no COM port: the network line alone
        line_ = std::make_unique<emu::DetectorLine>(std::vector<emu::DetectorConfig>{});
        line_->Start();
        frame_ = guitest::OpenFrame();
    }
    void TearDown() override
    {
        guitest::CloseFrame(frame_);
        server_.reset();
        line_.reset();
        rmdir(dir_.c_str());
    }
    // «Сетевой порт...» with this address typed and OK pressed.
    void ChooseNetworkLine(const std::string& url)
    {
        struct Script : wxModalDialogHook {
            std::string url;
            explicit Script(std::string u) : url(std::move(u)) { Register(); }
            ~Script() override { Unregister(); }
            int Enter(wxDialog* dialog) override
            {
                if (auto* net = dynamic_cast<NetworkLineDialog*>(dialog)) {
                    net->CallAfter([this, net] {
                        dynamic_cast<wxTextCtrl*>(net->FindWindow(NetworkLineDialog::ID_HOST))
                            ->SetValue(wxString::FromUTF8(url.c_str()));
                        wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
                        net->ProcessWindowEvent(ok);
                        if (net->IsModal())
                            net->EndModal(wxID_CANCEL);
                    });
                    return wxID_NONE;
                }
                return wxID_OK;
            }
            void Exit(wxDialog*) override {}
        } script(url);
        wxCommandEvent menu(wxEVT_MENU, UlmarFrame::ID_MENUITEM_NETWORK);
        frame_->ProcessWindowEvent(menu);
        guitest::Pump();
    }
    CommissionWindow* Open()
    {
        wxCommandEvent event(wxEVT_MENU, UlmarFrame::ID_MENUITEM_COMMISSION);
        frame_->ProcessWindowEvent(event);
        guitest::Pump(50);
        return frame_->Commission();
    }
    static void Target(CommissionWindow* w, int speedIndex, int stopBitsIndex)
    {
        In<wxChoice>(w, CommissionWindow::ID_SPEED)->SetSelection(speedIndex);
        In<wxChoice>(w, CommissionWindow::ID_STOP_BITS)->SetSelection(stopBitsIndex);
        In<wxRadioButton>(w, CommissionWindow::ID_COUNTED)->SetValue(true);
        In<wxSpinCtrl>(w, CommissionWindow::ID_COUNT)->SetValue(1);
    }

    std::string dir_;
    std::unique_ptr<emu::DetectorLine> line_;
    std::unique_ptr<nettest::Ser2net> server_;
    UlmarFrame* frame_ = nullptr;
};

TEST_F(CommissionThroughANetworkLine, AnRfc2217ServerTakesTheNewSettings)
{
    server_ = std::make_unique<nettest::Ser2net>(line_->SlavePath(), true);
    ChooseNetworkLine(server_->Url());
    ASSERT_EQ(server_->Url(), std::string(ChosenLineName()));
    CommissionWindow* w = Open();
    ASSERT_NE(nullptr, w);
    Target(w, 3, 0);  // 9600, 1 stop bit
    line_->Join({1, 0x0800, 19200, 2}, 300);
    guitest::Click(In<wxButton>(w, CommissionWindow::ID_START));
    EXPECT_NE(std::string::npos,
              Utf8(In<wxStaticText>(w, CommissionWindow::ID_STEP)->GetLabel()).find(server_->Url()));
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 20000));
    ASSERT_EQ(1u, w->Commissioned().size());
    EXPECT_EQ(2, w->Commissioned()[0].address);
    EXPECT_EQ((LinkSetting{9600, 1}), w->Commissioned()[0].setting);
    EXPECT_EQ((emu::DetectorConfig{2, 0x0800, 9600, 1}), line_->Detector(0));
    Answering discard(wxID_NO);
    w->Close();
    guitest::Pump(50);
}

TEST_F(CommissionThroughANetworkLine, ARawServerGivesOnlyTheFactorySetting)
{
    server_ = std::make_unique<nettest::Ser2net>(line_->SlavePath(), false);
    ChooseNetworkLine(server_->Url());
    CommissionWindow* w = Open();
    ASSERT_NE(nullptr, w);
    Target(w, 3, 0);
    line_->Join({1, 0x0800, 19200, 2}, 0);
    Answering boxes(wxID_NO);
    guitest::Click(In<wxButton>(w, CommissionWindow::ID_START));
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 10000));
    ASSERT_EQ(1u, boxes.boxes.size());
    EXPECT_TRUE(Contains(boxes.boxes[0], "Скорость и стоп-биты этой линии задаёт её сервер"))
        << boxes.boxes[0];
    EXPECT_TRUE(line_->Frames().empty());
    // At the factory setting it commissions through it.
    Target(w, 4, 1);
    guitest::Click(In<wxButton>(w, CommissionWindow::ID_START));
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 20000));
    ASSERT_EQ(1u, w->Commissioned().size());
    EXPECT_EQ((emu::DetectorConfig{2, 0x0800, 19200, 2}), line_->Detector(0));
    w->Close();
    guitest::Pump(50);
}

}  // namespace
