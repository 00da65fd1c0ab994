// The line monitor's window from the real main window: its menu item, a walk
// test driven through its controls with the emulator's test lamp (wire
// timing on) behind a private device directory, a busy port, the reset of
// all, files, and closing it or the program while it watches; and the window
// with a host that is not the main window.
#include "support/Descriptors.h"
#include "app/MonitorHost.h"
#include "app/MonitorWindow.h"
#include "app/ScanDialog.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "emulator/DetectorLine.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "site/SiteList.h"
#include "support/GuiTesting.h"
#include "support/LineWindowTest.h"
#include "support/TextFiles.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/stopwatch.h>

#include <gtk/gtk.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::Answering;
using guitest::Find;
using guitest::In;
using guitest::PumpUntil;
using guitest::Utf8;
using texttest::Contains;
using texttest::ReadFile;

class MonitorWindowTest : public guitest::LineWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LineWindowTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(PlugInLine(
            {{1, 0x0000, 19200, 2}, {3, 0x0800, 19200, 2}, {42, 0x0800, 4800, 1}}, true));
        frame_ = guitest::OpenFrame();
    }

    wxMenuItem* MonitorItem()
    {
        return frame_->GetMenuBar()->FindItem(UlmarFrame::ID_MENUITEM_MONITOR);
    }
    void SearchPorts() { guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1)); }

    // The menu item; the window stays open beside the main one.
    MonitorWindow* OpenMonitor()
    {
        wxCommandEvent event(wxEVT_MENU, UlmarFrame::ID_MENUITEM_MONITOR);
        event.SetEventObject(frame_);
        frame_->ProcessWindowEvent(event);
        guitest::Pump(50);
        return frame_->Monitor();
    }

    // Addresses from..to at the window's link settings, started.
    void WatchRange(MonitorWindow* w, int from, int to)
    {
        In<wxSpinCtrl>(w, MonitorWindow::ID_FROM)->SetValue(from);
        In<wxSpinCtrl>(w, MonitorWindow::ID_TO)->SetValue(to);
        w->UseSource(MonitorWindow::Source::Range);
        Press(w, MonitorWindow::ID_START);
    }
    // After a port search, the window watching 1..3 until 1 and 3 answer;
    // null when it did not get so far.
    MonitorWindow* WatchOneToThree()
    {
        SearchPorts();
        MonitorWindow* w = OpenMonitor();
        if (w == nullptr)
            return nullptr;
        WatchRange(w, 1, 3);
        return PumpUntil([&] { return Mode(w, 0, "Дежурный режим") &&
                                      Mode(w, 2, "Дежурный режим"); }, 20000)
                   ? w
                   : nullptr;
    }

    static void Press(wxWindow* w, long id) { guitest::Click(In<wxButton>(w, id)); }
    static wxDataViewListCtrl* Table(wxWindow* w)
    {
        return In<wxDataViewListCtrl>(w, MonitorWindow::ID_TABLE);
    }
    static wxDataViewListCtrl* Events(wxWindow* w)
    {
        return In<wxDataViewListCtrl>(w, MonitorWindow::ID_EVENTS);
    }
    static std::string Cell(wxWindow* w, int row, int col)
    {
        return Utf8(Table(w)->GetTextValue(row, col));
    }
    static std::string Status(wxWindow* w)
    {
        return Utf8(In<wxStaticText>(w, MonitorWindow::ID_STATUS)->GetLabel());
    }
    static bool Mode(wxWindow* w, int row, const char* mode)
    {
        return Table(w)->GetItemCount() > row && Cell(w, row, MonitorWindow::COL_MODE) == mode;
    }
    // The events shown, newest first: address and event (the line's
    // column, 1, is for the tests of several lines).
    static std::vector<std::string> EventTexts(wxWindow* w)
    {
        std::vector<std::string> texts;
        for (int r = 0; r < Events(w)->GetItemCount(); ++r)
            texts.push_back(Utf8(Events(w)->GetTextValue(r, 2)) + " " +
                            Utf8(Events(w)->GetTextValue(r, 4)));
        return texts;
    }
    // Frames received from now on, once the emulator has taken in what was
    // already on its way (it lags behind on a loaded machine).
    size_t FramesSoFar() const
    {
        guitest::Pump(200);
        return line_->Frames().size();
    }
    // The frames that were not the state read.
    std::vector<std::string> Writes() const
    {
        std::vector<std::string> writes;
        for (const emu::Bytes& f : line_->Frames())
            if (f.size() < 2 || f[1] != 0x04)
                writes.push_back(emu::ToHex(f));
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

// The background of a row, as the table's store gives it to the view.
wxColour RowColour(wxDataViewListCtrl* table, int row)
{
    wxDataViewItemAttr attr;
    if (!table->GetModel()->GetAttr(table->RowToItem(row), 0, attr) || !attr.HasBackgroundColour())
        return wxNullColour;
    return attr.GetBackgroundColour();
}

TEST_F(MonitorWindowTest, WalkTestShowsFireThenTheResetInTheTableAndTheWalkColumn)
{
    // Like the scan's item, it waits for a port search that finds a port.
    EXPECT_FALSE(MonitorItem()->IsEnabled());
    SearchPorts();
    ASSERT_TRUE(MonitorItem()->IsEnabled());
    const int before = CountOpenDescriptors();

    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    EXPECT_TRUE(w->IsShown());
    EXPECT_TRUE(frame_->IsEnabled());  // not modal
    EXPECT_EQ(w, OpenMonitor());       // the item raises the open one
    // Native lists, as a screen reader sees them.
    EXPECT_TRUE(GTK_IS_TREE_VIEW(Table(w)->GtkGetTreeView()));
    EXPECT_TRUE(GTK_IS_TREE_VIEW(Events(w)->GtkGetTreeView()));

    WatchRange(w, 1, 4);
    ASSERT_TRUE(w->Watching());
    EXPECT_EQ("Остановить", Utf8(In<wxButton>(w, MonitorWindow::ID_START)->GetLabel()));
    ASSERT_EQ(4, Table(w)->GetItemCount());
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим") && Mode(w, 2, "Дежурный режим") &&
                                       Mode(w, 1, "Нет ответа") && Mode(w, 3, "Нет ответа"); },
                          20000));
    EXPECT_EQ("1", Cell(w, 0, MonitorWindow::COL_ADDRESS));
    EXPECT_EQ("19200/2", Cell(w, 0, MonitorWindow::COL_SETTING));
    EXPECT_EQ("ИПП ИК/УФ", Cell(w, 0, MonitorWindow::COL_TYPE));
    EXPECT_EQ("ИПП 3ИК", Cell(w, 2, MonitorWindow::COL_TYPE));
    EXPECT_EQ("—", Cell(w, 0, MonitorWindow::COL_WALK));
    EXPECT_NE("0", Cell(w, 0, MonitorWindow::COL_ANSWERS));
    EXPECT_NE("—", Cell(w, 0, MonitorWindow::COL_RESPONSE));
    EXPECT_TRUE(Contains(Cell(w, 1, MonitorWindow::COL_FAILURES), "нет ответа"));
    EXPECT_EQ("проверено 0 из 4",
              Utf8(In<wxStaticText>(w, MonitorWindow::ID_SUMMARY)->GetLabel()));

    // The main window's own requests find the line held: its busy-port box.
    {
        guitest::DialogRecorder boxes;
        guitest::Choose(Find<wxChoice>(UlmarFrame::ID_CHOICE6), CMD_READ_STATE);
        guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
        ASSERT_EQ(1u, boxes.Records().size());
        EXPECT_EQ(ErrorText(ERR_CONNECT), Utf8(boxes.Records()[0].message));
    }

    // The lamp in front of detector 1: fire, in the table and its walk record.
    ASSERT_EQ(1u, line_->Lamp({emu::LampAction::Fire, 1}));
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Пожар"); }, 20000));
    PumpUntil([&] { return Contains(Cell(w, 0, MonitorWindow::COL_WALK), "пожар"); }, 5000);
    EXPECT_EQ(0u, Cell(w, 0, MonitorWindow::COL_WALK).find("пожар "));
    EXPECT_EQ("проверено 1 из 4",
              Utf8(In<wxStaticText>(w, MonitorWindow::ID_SUMMARY)->GetLabel()));
    ASSERT_FALSE(EventTexts(w).empty());
    EXPECT_EQ(0u, EventTexts(w)[0].find("1 "));
    EXPECT_TRUE(Contains(EventTexts(w)[0], "Пожар"));

    // Each mode its own colour: fire, lost and standby tell apart.
    const wxColour fire = RowColour(Table(w), 0), lost = RowColour(Table(w), 1),
                   standby = RowColour(Table(w), 2);
    ASSERT_TRUE(fire.IsOk() && lost.IsOk() && standby.IsOk());
    EXPECT_NE(fire, lost);
    EXPECT_NE(fire, standby);
    EXPECT_NE(lost, standby);

    // «Дежурный режим» needs a row; it resets that detector only.
    EXPECT_FALSE(In<wxButton>(w, MonitorWindow::ID_STANDBY)->IsEnabled());
    guitest::SelectRow(Table(w), 0);
    ASSERT_TRUE(In<wxButton>(w, MonitorWindow::ID_STANDBY)->IsEnabled());
    Press(w, MonitorWindow::ID_STANDBY);
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим"); }, 20000));
    PumpUntil([&] { return Contains(Cell(w, 0, MonitorWindow::COL_WALK), "сброс"); }, 5000);
    const std::string walk = Cell(w, 0, MonitorWindow::COL_WALK);
    EXPECT_TRUE(Contains(walk, "пожар ") && Contains(walk, ", сброс ")) << walk;
    EXPECT_EQ(standby, RowColour(Table(w), 0));
    EXPECT_EQ(0u, line_->Detector(0).state & 0x0005);
    // The write went out once, to detector 1, and its outcome is shown.
    ASSERT_EQ(1u, Writes().size());
    EXPECT_EQ(0u, Writes()[0].find("01 06 00 02"));
    bool resetShown = false;
    for (const std::string& e : EventTexts(w))
        resetShown = resetShown || (e.find("1 ") == 0 && Contains(e, "ежурн"));
    EXPECT_TRUE(resetShown);

    // Stopping with nothing latched asks nothing and frees the line.
    Answering none(wxID_NO);
    Press(w, MonitorWindow::ID_START);
    EXPECT_TRUE(none.boxes.empty());
    EXPECT_FALSE(w->Watching());
    EXPECT_EQ("Наблюдение остановлено", Status(w));
    EXPECT_TRUE(LineFree());
    const size_t sent = FramesSoFar();
    guitest::Pump(200);
    EXPECT_EQ(sent, line_->Frames().size());
    // The table stays for the report.
    EXPECT_EQ("проверено 1 из 4",
              Utf8(In<wxStaticText>(w, MonitorWindow::ID_SUMMARY)->GetLabel()));
    w->Close();
    guitest::Pump(50);
    EXPECT_EQ(nullptr, frame_->Monitor());
    EXPECT_EQ(before, CountOpenDescriptors());
}

TEST_F(MonitorWindowTest, ABusyPortGivesTheBusyBoxAndSendsNothing)
{
    SearchPorts();
    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    const int other = open(line_->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    line_->ClearFrames();
    guitest::DialogRecorder boxes;
    WatchRange(w, 1, 3);
    close(other);
    EXPECT_FALSE(w->Watching());
    ASSERT_EQ(1u, boxes.Records().size());
    EXPECT_EQ(ErrorText(ERR_CONNECT), Utf8(boxes.Records()[0].message));
    EXPECT_EQ("Наблюдение не начато", Status(w));
    EXPECT_EQ("Начать наблюдение", Utf8(In<wxButton>(w, MonitorWindow::ID_START)->GetLabel()));
    guitest::Pump(100);
    EXPECT_TRUE(line_->Frames().empty());
}

TEST_F(MonitorWindowTest, ResetOfAllAsksFirstAndOnlyThenBroadcasts)
{
    SearchPorts();
    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    WatchRange(w, 1, 3);
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим"); }, 20000));
    line_->Lamp({emu::LampAction::Fault, 3});
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 2, "Неисправность"); }, 20000));
    {
        Answering no(wxID_NO);
        Press(w, MonitorWindow::ID_STANDBY_ALL);
        ASSERT_EQ(1u, no.boxes.size());
        EXPECT_TRUE(Contains(no.boxes[0], "Все извещатели на линии")) << no.boxes[0];
        guitest::Pump(300);
        EXPECT_TRUE(Writes().empty());
        EXPECT_TRUE(PumpUntil([&] { return Mode(w, 2, "Неисправность"); }, 20000));
    }
    {
        Answering yes(wxID_YES);
        Press(w, MonitorWindow::ID_STANDBY_ALL);
        EXPECT_EQ(1u, yes.boxes.size());
        ASSERT_TRUE(PumpUntil([&] { return Mode(w, 2, "Дежурный режим"); }, 20000));
    }
    // One broadcast at the line's one setting; no detector answers it.
    ASSERT_EQ(1u, Writes().size());
    EXPECT_EQ(0u, Writes()[0].find("00 06 00 02"));
    EXPECT_TRUE(Contains(Cell(w, 2, MonitorWindow::COL_WALK), "неисправность"));
    EXPECT_TRUE(Contains(Cell(w, 2, MonitorWindow::COL_WALK), "сброс"));
    bool shown = false;
    for (const std::string& e : EventTexts(w))
        shown = shown || e.find("все ") == 0;
    EXPECT_TRUE(shown);
}

// Closing the window while it watches, with detectors still latched: it
// says which, resets them when asked, stops and lets go of the line.
TEST_F(MonitorWindowTest, ClosingWhileWatchingOffersTheResetOfLatchedOnesAndFreesTheLine)
{
    SearchPorts();
    const int before = CountOpenDescriptors();
    for (int reply : {wxID_NO, wxID_YES}) {
        SCOPED_TRACE(reply == wxID_YES ? "reset" : "left latched");
        line_->Lamp({emu::LampAction::Standby, 1});
        line_->Lamp({emu::LampAction::Standby, 3});
        MonitorWindow* w = OpenMonitor();
        ASSERT_NE(nullptr, w);
        WatchRange(w, 1, 3);
        ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим"); }, 20000));
        line_->Lamp({emu::LampAction::Fire, 3});
        ASSERT_TRUE(PumpUntil([&] { return Mode(w, 2, "Пожар"); }, 20000));
        line_->ClearFrames();

        Answering answer(reply);
        w->Close();
        ASSERT_EQ(1u, answer.boxes.size());
        EXPECT_TRUE(Contains(answer.boxes[0], "адрес 3 — Пожар")) << answer.boxes[0];
        EXPECT_FALSE(Contains(answer.boxes[0], "адрес 1")) << answer.boxes[0];
        // The window goes once the reset is out, without a hang.
        ASSERT_TRUE(PumpUntil([&] { return frame_->Monitor() == nullptr; }, 20000));
        EXPECT_TRUE(LineFree());
        const size_t sent = FramesSoFar();
        guitest::Pump(200);
        EXPECT_EQ(sent, line_->Frames().size());
        if (reply == wxID_YES) {
            ASSERT_EQ(1u, Writes().size());
            EXPECT_EQ(0u, Writes()[0].find("03 06 00 02"));
            EXPECT_EQ(0u, line_->Detector(1).state & 0x0001);
        } else {
            EXPECT_TRUE(Writes().empty());
            EXPECT_EQ(1u, line_->Detector(1).state & 0x0001u);
        }
    }
    EXPECT_EQ(before, CountOpenDescriptors());
}

// Closing the program while the monitor watches: both windows go at once
// and the line is free.
TEST_F(MonitorWindowTest, ClosingTheProgramStopsTheMonitor)
{
    SearchPorts();
    const int before = CountOpenDescriptors();
    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    WatchRange(w, 1, 3);
    ASSERT_TRUE(line_->WaitForFrames(3, 5000));
    frame_->Close();
    guitest::Pump(100);
    EXPECT_FALSE(guitest::IsAlive(frame_));
    EXPECT_TRUE(LineFree());
    const size_t sent = FramesSoFar();
    guitest::Pump(300);
    EXPECT_EQ(sent, line_->Frames().size());
    EXPECT_EQ(before, CountOpenDescriptors());
}

// A second master on the line keeps it from ever falling quiet: the stop
// button still ends the watch within one exchange, and the window is not
// frozen meanwhile.
TEST_F(MonitorWindowTest, StopOnALineThatNeverFallsQuietDoesNotFreezeTheWindow)
{
    line_->Stop();
    emu::Bytes read{200, 0x04, 0x00, 0x01, 0x00, 0x01};  // its poll of another detector
    emu::AppendCrc(read);
    line_->SetTalker(10, read);
    line_->Start();
    SearchPorts();
    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    WatchRange(w, 1, 4);
    ASSERT_TRUE(w->Watching());
    guitest::Pump(500);
    ASSERT_GT(line_->TalkerFrames(), 20u);

    // Should the stop hang, the other master falls silent after a while, so
    // that the test fails instead of hanging with it.
    std::atomic<bool> pressed{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 300 && !pressed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!pressed)
            line_->Stop();
    });
    wxStopWatch watch;
    Press(w, MonitorWindow::ID_START);
    const long ms = watch.Time();
    pressed = true;
    watchdog.join();
    EXPECT_LT(ms, 500);
    ASSERT_TRUE(PumpUntil([&] { return !w->Watching(); }, 2000));
    EXPECT_EQ("Начать наблюдение", Utf8(In<wxButton>(w, MonitorWindow::ID_START)->GetLabel()));
    EXPECT_TRUE(LineFree());
}

// The converter pulled out: the window goes on watching, shows every
// detector without an answer and no box; put back under the same name, the
// same rows come back, and the line is held again.
TEST_F(MonitorWindowTest, UnpluggedAndPutBackShowsTheDetectorsLostThenBack)
{
    MonitorWindow* w = WatchOneToThree();
    ASSERT_NE(nullptr, w);
    guitest::DialogRecorder boxes;
    line_->Unplug();  // its far side closes
    unlink(device_.c_str());
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Нет ответа") && Mode(w, 2, "Нет ответа"); },
                          5000))
        << Status(w);
    guitest::Pump(700);  // a try to open it again goes by
    EXPECT_TRUE(w->Watching());
    EXPECT_TRUE(boxes.Records().empty());
    EXPECT_EQ("Остановить", Utf8(In<wxButton>(w, MonitorWindow::ID_START)->GetLabel()));

    line_->Replug();
    ASSERT_EQ(0, symlink(line_->SlavePath().c_str(), device_.c_str()));
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим") &&
                                       Mode(w, 2, "Дежурный режим"); },
                          5000))
        << Status(w);
    EXPECT_TRUE(w->Watching());
    EXPECT_TRUE(boxes.Records().empty());
    EXPECT_FALSE(LineFree());
}

// Another line behind the same port, with a detector of another type at 1
// (ИПП 3ИК where the ИПП ИК/УФ was tested in fire): the table shows the new
// one untested and says that it replaced another, the events say so, and
// the saved report keeps the one before with its test.
TEST_F(MonitorWindowTest, AnotherDetectorBehindThePortIsShownReplacedAndUntested)
{
    MonitorWindow* w = WatchOneToThree();
    ASSERT_NE(nullptr, w);
    ASSERT_EQ(1u, line_->Lamp({emu::LampAction::Fire, 1}));
    ASSERT_TRUE(PumpUntil([&] { return Contains(Cell(w, 0, MonitorWindow::COL_WALK), "пожар"); },
                          20000));
    guitest::DialogRecorder boxes;
    line_->Unplug();
    unlink(device_.c_str());
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Нет ответа"); }, 5000)) << Status(w);
    std::unique_ptr<emu::DetectorLine> other;
    ASSERT_NO_FATAL_FAILURE(
        PlugIn(other, {{1, 0x0800, 19200, 2}, {3, 0x0800, 19200, 2}}, device_, true));
    ASSERT_TRUE(PumpUntil([&] { return Cell(w, 0, MonitorWindow::COL_TYPE) == "ИПП 3ИК" &&
                                       Mode(w, 2, "Дежурный режим"); },
                          10000))
        << Status(w);
    const std::string walk = Cell(w, 0, MonitorWindow::COL_WALK);
    EXPECT_EQ(0u, walk.find("заменён ")) << walk;
    EXPECT_FALSE(Contains(walk, "пожар")) << walk;
    EXPECT_EQ("Дежурный режим", Cell(w, 0, MonitorWindow::COL_MODE));
    EXPECT_EQ("проверено 0 из 3",
              Utf8(In<wxStaticText>(w, MonitorWindow::ID_SUMMARY)->GetLabel()));
    bool told = false, back = false;
    for (const std::string& e : EventTexts(w)) {
        told = told || e.find("1 Другой извещатель: ИПП ИК/УФ → ИПП 3ИК, ") == 0;
        back = back || e.find("1 Снова отвечает") == 0;
    }
    EXPECT_TRUE(told);
    EXPECT_FALSE(back);
    EXPECT_TRUE(boxes.Records().empty());

    const std::string report = TempFile("walk.csv");
    ASSERT_TRUE(w->SaveReport(wxString::FromUTF8(report.c_str())));
    const std::string csv = ReadFile(report);
    const size_t before = csv.find("\r\n1,19200,2,,ИПП ИК/УФ,Заменён ");
    ASSERT_NE(std::string::npos, before) << csv;
    EXPECT_LT(before, csv.find("\r\n1,19200,2,,ИПП 3ИК,Дежурный режим,,,,")) << csv;
    Answering none(wxID_NO);
    Press(w, MonitorWindow::ID_START);
    EXPECT_FALSE(w->Watching());
}

// Runs a narrow line scan in the scan dialog's own modal loop, as `plan`
// sets it up, then closes it.
class ScanOnce : public wxModalDialogHook
{
public:
    explicit ScanOnce(std::function<void(ScanDialog*)> plan) : plan_(std::move(plan))
    {
        Register();
    }
    ~ScanOnce() override { Unregister(); }
    bool ran = false;

protected:
    int Enter(wxDialog* dialog) override
    {
        auto* scan = dynamic_cast<ScanDialog*>(dialog);
        if (!scan)
            return wxID_OK;
        scan->CallAfter([this, scan] {
            ran = true;
            plan_(scan);
            guitest::Click(In<wxButton>(scan, ScanDialog::ID_START));
            PumpUntil([scan] { return !scan->Scanning(); }, 30000);
            scan->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}

private:
    std::function<void(ScanDialog*)> plan_;
};

// The last scan's findings are a source of their own, each detector at the
// setting where it answered.
TEST_F(MonitorWindowTest, TheLastScansFindingsAreWatchedAtTheirOwnSettings)
{
    SearchPorts();
    {
        ScanOnce scan([](ScanDialog* d) {
            In<wxSpinCtrl>(d, ScanDialog::ID_FROM)->SetValue(40);
            In<wxSpinCtrl>(d, ScanDialog::ID_TO)->SetValue(44);
            for (int i = 0; i < 6; ++i)  // 4800 and 19200
                In<wxCheckBox>(d, ScanDialog::ID_SPEED[i])->SetValue(i == 2 || i == 4);
        });
        wxCommandEvent event(wxEVT_MENU, UlmarFrame::ID_MENUITEM_SCAN);
        event.SetEventObject(frame_);
        frame_->ProcessWindowEvent(event);
        ASSERT_TRUE(scan.ran);
    }
    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    auto* scanSource = In<wxRadioButton>(w, MonitorWindow::ID_SCAN);
    EXPECT_TRUE(scanSource->GetValue());  // chosen by itself
    EXPECT_EQ("Найденные поиском: 1", Utf8(scanSource->GetLabel()));
    Press(w, MonitorWindow::ID_START);
    ASSERT_TRUE(w->Watching());
    ASSERT_EQ(1, Table(w)->GetItemCount());
    EXPECT_EQ("42", Cell(w, 0, MonitorWindow::COL_ADDRESS));
    EXPECT_EQ("4800/1", Cell(w, 0, MonitorWindow::COL_SETTING));
    EXPECT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим"); }, 20000));
    Press(w, MonitorWindow::ID_START);
    EXPECT_FALSE(w->Watching());
}

// A site list carries names and each detector's own setting; the files the
// window writes hold what it showed.
TEST_F(MonitorWindowTest, SiteListNamesAndSettingsReachTheTableTheReportAndTheFiles)
{
    SearchPorts();
    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    const std::string list = TempFile("site.csv");
    {
        std::ofstream out(list, std::ios::binary);
        out << "address,speed,stop_bits,name\n"
               "1,19200,2,\"Резервуар 3, север\"\n"
               "42,4800,1,Насосная\n";
    }
    // A file that is not a site list, or none at all: a box, nothing changes.
    const std::string bad = TempFile("bad.csv");
    std::ofstream(bad, std::ios::binary) << "address,speed,stop_bits,name\n300,19200,2,x\n";
    for (const std::string& path : {bad, dir_ + "/missing.csv"}) {
        guitest::DialogRecorder boxes;
        EXPECT_FALSE(w->LoadTargets(wxString::FromUTF8(path.c_str())));
        EXPECT_EQ(1u, boxes.Records().size()) << path;
        EXPECT_FALSE(In<wxRadioButton>(w, MonitorWindow::ID_SITE)->IsEnabled());
    }
    // Past the limit, whatever the size the file tells: read no further.
    const std::string big = TempFile("big.csv");
    std::ofstream(big, std::ios::binary) << "address,speed,stop_bits,name\n1,19200,2,x\n";
    ASSERT_EQ(0, truncate(big.c_str(), 100 << 20));
    for (const std::string& path : {big, std::string("/dev/zero")}) {
        guitest::DialogRecorder boxes;
        EXPECT_FALSE(w->LoadTargets(wxString::FromUTF8(path.c_str())));
        ASSERT_EQ(1u, boxes.Records().size()) << path;
        EXPECT_TRUE(Contains(Utf8(boxes.Records()[0].message), "файл больше 1 МиБ"))
            << Utf8(boxes.Records()[0].message);
        EXPECT_FALSE(In<wxRadioButton>(w, MonitorWindow::ID_SITE)->IsEnabled());
    }
    ASSERT_TRUE(w->LoadTargets(wxString::FromUTF8(list.c_str())));
    EXPECT_TRUE(In<wxRadioButton>(w, MonitorWindow::ID_SITE)->GetValue());
    ASSERT_EQ(2, Table(w)->GetItemCount());
    EXPECT_EQ("Резервуар 3, север", Cell(w, 0, MonitorWindow::COL_NAME));
    EXPECT_EQ("4800/1", Cell(w, 1, MonitorWindow::COL_SETTING));
    // A name edited in the table, as its editor leaves it.
    Table(w)->SetTextValue(wxString::FromUTF8("Насосная, вход"), 1, MonitorWindow::COL_NAME);
    wxDataViewEvent edited(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, Table(w),
                           Table(w)->GetColumn(MonitorWindow::COL_NAME), Table(w)->RowToItem(1));
    Table(w)->ProcessWindowEvent(edited);

    Press(w, MonitorWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим") && Mode(w, 1, "Дежурный режим"); },
                          20000));
    line_->Lamp({emu::LampAction::Fire, 42});
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 1, "Пожар"); }, 20000));
    guitest::SelectRow(Table(w), 1);
    Press(w, MonitorWindow::ID_STANDBY);
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 1, "Дежурный режим"); }, 20000));
    Press(w, MonitorWindow::ID_START);
    ASSERT_FALSE(w->Watching());

    const std::string report = TempFile("report.html");
    ASSERT_TRUE(w->SaveReport(wxString::FromUTF8(report.c_str())));
    const std::string html = ReadFile(report);
    EXPECT_EQ(0u, html.find("<!DOCTYPE html>")) << html.substr(0, 80);
    EXPECT_TRUE(Contains(html, "Насосная, вход"));
    EXPECT_TRUE(Contains(html, "Резервуар 3, север"));
    EXPECT_TRUE(Contains(html, "COM1"));

    const std::string log = TempFile("events.csv");
    ASSERT_TRUE(w->SaveEventLog(wxString::FromUTF8(log.c_str())));
    const std::string events = ReadFile(log);
    EXPECT_TRUE(Contains(events, "Насосная, вход"));
    EXPECT_TRUE(Contains(events, "change"));
    EXPECT_TRUE(Contains(events, "reset"));

    const std::string saved = TempFile("saved.csv");
    ASSERT_TRUE(w->SaveSiteList(wxString::FromUTF8(saved.c_str())));
    const TargetParse back = ParseSiteList(ReadFile(saved));
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(2u, back.targets.size());
    EXPECT_EQ("Резервуар 3, север", back.targets[0].name);
    EXPECT_EQ("Насосная, вход", back.targets[1].name);
    EXPECT_EQ(42, back.targets[1].address);
    EXPECT_EQ((LinkSetting{4800, 1}), back.targets[1].setting);

    // A save that the disk takes only in part (the file size limit stands
    // for a full disk) says so and leaves the file from before whole.
    {
        guitest::DialogRecorder boxes;
        rlimit saved{};
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
        const auto before = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 100;  // the report is some kilobytes
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        const bool written = w->SaveReport(wxString::FromUTF8(report.c_str()));
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, before);
        EXPECT_FALSE(written);
        ASSERT_EQ(1u, boxes.Records().size());
        EXPECT_TRUE(Contains(Utf8(boxes.Records()[0].message), "Не удалось записать файл"));
        EXPECT_EQ(html, ReadFile(report));
        for (const std::string& name : texttest::NamesIn(report.substr(0, report.rfind('/'))))
            EXPECT_NE('.', name[0]) << name << ": a temporary left beside the report";
    }
    w->Close();
    guitest::Pump(50);
}

// Another site list loaded after a run fills the table for the next one;
// the run's log and report keep the names it was watched under.
TEST_F(MonitorWindowTest, AListLoadedAfterARunLeavesTheRunsNamesOnItsRecord)
{
    SearchPorts();
    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    const std::string first = TempFile("first.csv"), second = TempFile("second.csv");
    std::ofstream(first, std::ios::binary) << "address,speed,stop_bits,name\n"
                                              "1,19200,2,Резервуар 3\n42,4800,1,Насосная\n";
    std::ofstream(second, std::ios::binary) << "address,speed,stop_bits,name\n"
                                               "1,19200,2,Склад\n42,4800,1,Эстакада\n";
    ASSERT_TRUE(w->LoadTargets(wxString::FromUTF8(first.c_str())));
    Press(w, MonitorWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим") && Mode(w, 1, "Дежурный режим"); },
                          20000));
    Press(w, MonitorWindow::ID_START);
    ASSERT_FALSE(w->Watching());

    ASSERT_TRUE(w->LoadTargets(wxString::FromUTF8(second.c_str())));
    EXPECT_EQ("Склад", Cell(w, 0, MonitorWindow::COL_NAME));
    const std::string report = TempFile("report.csv"), log = TempFile("events.csv");
    ASSERT_TRUE(w->SaveReport(wxString::FromUTF8(report.c_str())));
    ASSERT_TRUE(w->SaveEventLog(wxString::FromUTF8(log.c_str())));
    for (const std::string& file : {report, log}) {
        SCOPED_TRACE(file);
        const std::string text = ReadFile(file);
        EXPECT_TRUE(Contains(text, "Резервуар 3")) << text;
        EXPECT_TRUE(Contains(text, "Насосная")) << text;
        EXPECT_FALSE(Contains(text, "Склад")) << text;
        EXPECT_FALSE(Contains(text, "Эстакада")) << text;
    }
    w->Close();
    guitest::Pump(50);
}

// The window asks the one that opened it only through MonitorHost: any host
// gives it the findings, takes its errors (no box of its own), hears that it
// closed, and hears nothing more once it has said it is going.
class RecordingHost : public MonitorHost
{
public:
    std::vector<ScanFinding> findings;
    std::vector<unsigned short> errors;
    int closed = 0;

    const std::vector<ScanFinding>& LastScanFindings() const override { return findings; }
    void ShowError(unsigned short code) override { errors.push_back(code); }
    void MonitorClosed() override { ++closed; }
};

TEST_F(MonitorWindowTest, AnyHostGivesTheFindingsTakesTheErrorsAndHearsTheCloseUntilItGoes)
{
    SearchPorts();
    RecordingHost host;
    host.findings = {{42, {4800, 1}, ProbeStatus::Ok, 0x0800, 0, false},
                     {7, {19200, 2}, ProbeStatus::Garbled, 0, 0, false}};
    const wxString port = wxString::FromUTF8(g_portName);
    MonitorWindow* w = new MonitorWindow(frame_, &host, port, ChosenLineName());
    w->Show();
    guitest::Pump(50);
    EXPECT_EQ(nullptr, frame_->Monitor());  // the main window is only its parent here
    auto* scanSource = In<wxRadioButton>(w, MonitorWindow::ID_SCAN);
    EXPECT_TRUE(scanSource->GetValue());
    EXPECT_EQ("Найденные поиском: 1", Utf8(scanSource->GetLabel()));

    const int other = open(line_->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    {
        guitest::DialogRecorder boxes;
        WatchRange(w, 1, 3);
        EXPECT_FALSE(w->Watching());
        EXPECT_EQ(std::vector<unsigned short>{ERR_CONNECT}, host.errors);
        EXPECT_TRUE(boxes.Records().empty());
    }
    close(other);
    EXPECT_EQ(0, host.closed);
    w->Destroy();
    guitest::Pump(50);
    EXPECT_EQ(1, host.closed);

    MonitorWindow* after = new MonitorWindow(frame_, &host, port, ChosenLineName());
    after->Show();
    guitest::Pump(50);
    after->FrameGone();
    after->Destroy();
    guitest::Pump(50);
    EXPECT_EQ(1, host.closed);
    EXPECT_EQ(1u, host.errors.size());
}

}  // namespace

// Three lines offered: COM1 and COM2 with an emulator behind each, COM3
// gone between the port search and the start.
class MonitorSeveralLines : public MonitorWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(MonitorWindowTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(
            SearchThreeLinesOneGone({{1, 0x0000, 19200, 2}, {5, 0x0800, 19200, 2}}));
    }

    static wxDataViewListCtrl* Lines(wxWindow* w)
    {
        return In<wxDataViewListCtrl>(w, MonitorWindow::ID_LINES);
    }
    static std::string LineState(wxWindow* w, int row)
    {
        return Utf8(Lines(w)->GetTextValue(row, 2));
    }
    // The row of a line's detector at an address; -1: none.
    static int RowOf(wxWindow* w, const std::string& line, int address)
    {
        for (int r = 0; r < Table(w)->GetItemCount(); ++r)
            if (Cell(w, r, MonitorWindow::COL_LINE) == line &&
                Cell(w, r, MonitorWindow::COL_ADDRESS) == std::to_string(address))
                return r;
        return -1;
    }
    // Events shown with their line: "COM2 5 ...".
    static std::vector<std::string> LineEvents(wxWindow* w)
    {
        std::vector<std::string> texts;
        for (int r = 0; r < Events(w)->GetItemCount(); ++r)
            texts.push_back(Utf8(Events(w)->GetTextValue(r, 1)) + " " +
                            Utf8(Events(w)->GetTextValue(r, 2)) + " " +
                            Utf8(Events(w)->GetTextValue(r, 4)));
        return texts;
    }
    static bool Shown(wxWindow* w, const std::string& start, const std::string& part)
    {
        for (const std::string& e : LineEvents(w))
            if (e.find(start) == 0 && Contains(e, part))
                return true;
        return false;
    }
    bool Free(const std::string& device) const
    {
        LineHold hold;
        return hold.Take(device.c_str());
    }
    // The window with this site list loaded and started; null when it did
    // not open or load.
    MonitorWindow* StartSiteList(const std::string& list)
    {
        const std::string site = TempFile("site.csv");
        std::ofstream(site) << list;
        MonitorWindow* w = OpenMonitor();
        if (w == nullptr || !w->LoadTargets(wxString::FromUTF8(site.c_str())))
            return nullptr;
        Press(w, MonitorWindow::ID_START);
        return w;
    }
};

TEST_F(MonitorSeveralLines, TheRangeOnEveryLineCheckedWalkedOnBothOneMissingOneAway)
{
    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    ASSERT_EQ(3, Lines(w)->GetItemCount());
    EXPECT_EQ("COM1", Utf8(Lines(w)->GetTextValue(0, 1)));
    EXPECT_EQ("COM3", Utf8(Lines(w)->GetTextValue(2, 1)));
    // The window's own line alone is checked.
    EXPECT_TRUE(Lines(w)->GetToggleValue(0, 0));
    EXPECT_FALSE(Lines(w)->GetToggleValue(1, 0));
    EXPECT_FALSE(Lines(w)->GetToggleValue(2, 0));
    Lines(w)->SetToggleValue(true, 1, 0);
    Lines(w)->SetToggleValue(true, 2, 0);

    guitest::DialogRecorder boxes;
    WatchRange(w, 1, 5);
    ASSERT_TRUE(w->Watching());
    ASSERT_EQ(15, Table(w)->GetItemCount());
    const int fire1 = RowOf(w, "COM1", 1), fire5 = RowOf(w, "COM2", 5), other1 = RowOf(w, "COM2", 1);
    ASSERT_TRUE(fire1 >= 0 && fire5 >= 0 && other1 >= 0 && RowOf(w, "COM3", 2) >= 0);
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, fire1, "Дежурный режим") &&
                                       Mode(w, fire5, "Дежурный режим") &&
                                       Mode(w, other1, "Дежурный режим"); },
                          20000))
        << Status(w);
    // The missing line: once, with why, in its row and in the events; no box.
    EXPECT_TRUE(Contains(LineState(w, 2), "не найден")) << LineState(w, 2);
    size_t failed = 0;
    for (const std::string& e : LineEvents(w))
        failed += e.find("COM3 ") == 0 ? 1 : 0;
    EXPECT_EQ(1u, failed);
    EXPECT_TRUE(boxes.Records().empty());
    EXPECT_EQ(0u, LineState(w, 0).find("наблюдается"));
    EXPECT_EQ(0u, LineState(w, 1).find("наблюдается"));
    EXPECT_TRUE(Contains(Status(w), "COM1, COM2, COM3")) << Status(w);
    EXPECT_EQ("проверено 0 из 15", Utf8(In<wxStaticText>(w, MonitorWindow::ID_SUMMARY)->GetLabel()));

    // A walk on both lines: each fire on its own line's row and event, one count.
    ASSERT_EQ(1u, line_->Lamp({emu::LampAction::Fire, 1}));
    ASSERT_EQ(1u, second_->Lamp({emu::LampAction::Fire, 5}));
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, fire1, "Пожар") && Mode(w, fire5, "Пожар"); }, 20000));
    EXPECT_EQ("Дежурный режим", Cell(w, other1, MonitorWindow::COL_MODE));
    PumpUntil([&] { return Shown(w, "COM1 1 ", "Пожар") && Shown(w, "COM2 5 ", "Пожар"); }, 5000);
    EXPECT_TRUE(Shown(w, "COM1 1 ", "Пожар"));
    EXPECT_TRUE(Shown(w, "COM2 5 ", "Пожар"));
    EXPECT_EQ("проверено 2 из 15", Utf8(In<wxStaticText>(w, MonitorWindow::ID_SUMMARY)->GetLabel()));

    // COM2 pulled out: its detectors lost and its row away; COM1 goes on.
    second_->Unplug();
    unlink(secondDevice_.c_str());
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, fire5, "Нет ответа") && Mode(w, other1, "Нет ответа"); },
                          5000));
    PumpUntil([&] { return Contains(LineState(w, 1), "нет связи"); }, 3000);
    EXPECT_TRUE(Contains(LineState(w, 1), "нет связи")) << LineState(w, 1);
    EXPECT_TRUE(Contains(Status(w), "нет связи: COM2, COM3")) << Status(w);
    const size_t heard = FramesSoFar();
    guitest::Pump(500);
    EXPECT_GT(line_->Frames().size(), heard);
    EXPECT_EQ("Пожар", Cell(w, fire1, MonitorWindow::COL_MODE));
    EXPECT_TRUE(w->Watching());
    EXPECT_TRUE(boxes.Records().empty());

    // Stop: the fire latched on COM1 is offered, named with its line; declined.
    Answering no(wxID_NO);
    Press(w, MonitorWindow::ID_START);
    ASSERT_EQ(1u, no.boxes.size());
    EXPECT_TRUE(Contains(no.boxes[0], "адрес 1 на COM1")) << no.boxes[0];
    EXPECT_FALSE(w->Watching());
    EXPECT_EQ("Наблюдение остановлено", Status(w));
    EXPECT_TRUE(boxes.Records().empty());
    EXPECT_TRUE(Free(device_));
    EXPECT_TRUE(Writes().empty());

    // The report groups the detectors by line, each with what became of it;
    // the log names each event's line.
    const std::string report = TempFile("walk.csv"), events = TempFile("events.csv");
    ASSERT_TRUE(w->SaveReport(wxString::FromUTF8(report.c_str())));
    ASSERT_TRUE(w->SaveEventLog(wxString::FromUTF8(events.c_str())));
    std::stringstream sheet, logText;
    sheet << std::ifstream(report).rdbuf();
    logText << std::ifstream(events).rdbuf();
    EXPECT_EQ(0u, sheet.str().find("Отчёт о проверке линий извещателей\r\nЛиний,3\r\n"))
        << sheet.str();
    EXPECT_TRUE(Contains(sheet.str(), "Итог,проверено 2 из 15")) << sheet.str();
    const size_t com1 = sheet.str().find("COM1\r\n"), com2 = sheet.str().find("COM2\r\n"),
                 com3 = sheet.str().find("COM3\r\n");
    EXPECT_TRUE(com1 != std::string::npos && com1 < com2 && com2 < com3 && com3 != std::string::npos)
        << sheet.str();
    EXPECT_TRUE(Contains(sheet.str().substr(com2), "недоступна до конца")) << sheet.str();
    EXPECT_TRUE(Contains(sheet.str().substr(com3), "не открылась: Порт COM3 не найден")) << sheet.str();
    EXPECT_EQ(0u, logText.str().find("time,port,address,")) << logText.str();
    EXPECT_TRUE(Contains(logText.str(), ",COM2,5,19200,2,")) << logText.str();
    w->Close();
    guitest::Pump(50);
}

// A site list naming its ports starts the whole site at once.
TEST_F(MonitorSeveralLines, ASiteListWithPortsStartsEveryLineItNames)
{
    guitest::DialogRecorder boxes;
    MonitorWindow* w = StartSiteList("port,address,speed,stop_bits,name\n"
                                     "COM2,5,19200,2,Склад\n"
                                     "COM1,3,19200,2,Цех\n"
                                     "COM2,1,19200,2,\n"
                                     "COM9,2,19200,2,Пристройка\n");
    ASSERT_NE(nullptr, w);
    ASSERT_TRUE(w->Watching());
    ASSERT_EQ(4, Table(w)->GetItemCount());
    EXPECT_EQ("COM2", Cell(w, 0, MonitorWindow::COL_LINE));
    EXPECT_EQ("Склад", Cell(w, 0, MonitorWindow::COL_NAME));
    EXPECT_EQ("COM1", Cell(w, 1, MonitorWindow::COL_LINE));
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим") && Mode(w, 1, "Дежурный режим") &&
                                       Mode(w, 2, "Дежурный режим"); },
                          20000))
        << Status(w);
    EXPECT_FALSE(Free(device_));
    EXPECT_FALSE(Free(secondDevice_));
    // A port the search never found joins the lines list, says why, and
    // keeps the others from nothing.
    ASSERT_EQ(4, Lines(w)->GetItemCount());
    EXPECT_EQ("COM9", Utf8(Lines(w)->GetTextValue(3, 1)));
    EXPECT_EQ("Порт COM9 не найден", LineState(w, 3));
    PumpUntil([&] { return Mode(w, 3, "Линия не открыта"); }, 2000);
    EXPECT_EQ("Линия не открыта", Cell(w, 3, MonitorWindow::COL_MODE));
    // Greyed as out of reach, not left plain as a detector not asked yet.
    ASSERT_TRUE(RowColour(Table(w), 3).IsOk());
    EXPECT_NE(RowColour(Table(w), 0), RowColour(Table(w), 3));
    EXPECT_TRUE(boxes.Records().empty());

    // Saved again, the list keeps its ports.
    const std::string again = TempFile("again.csv");
    ASSERT_TRUE(w->SaveSiteList(wxString::FromUTF8(again.c_str())));
    std::ifstream in(again);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(0u, text.str().find("port,address,speed,stop_bits,name")) << text.str();
    EXPECT_TRUE(Contains(text.str(), "COM2,5,19200,2,Склад")) << text.str();

    Answering no(wxID_NO);
    Press(w, MonitorWindow::ID_START);
    EXPECT_FALSE(w->Watching());
    EXPECT_TRUE(Free(device_));
    EXPECT_TRUE(Free(secondDevice_));
    w->Close();
    guitest::Pump(50);
}

// A site list naming one converter twice (COM1, and the device its link
// leads to): one line, watched as COM1; the device's row says why, and its
// detectors are in no row, count or report.
TEST_F(MonitorSeveralLines, ASiteListNamingOneLineTwiceWatchesItOnce)
{
    guitest::DialogRecorder boxes;
    MonitorWindow* w = StartSiteList("port,address,speed,stop_bits,name\n"
                                     "COM1,1,19200,2,Цех\n" +
                                     line_->SlavePath() + ",1,19200,2,Цех снова\n"
                                     "COM2,5,19200,2,Склад\n");
    ASSERT_NE(nullptr, w);
    ASSERT_TRUE(w->Watching());
    ASSERT_EQ(2, Table(w)->GetItemCount());
    EXPECT_EQ("COM1", Cell(w, 0, MonitorWindow::COL_LINE));
    EXPECT_EQ("COM2", Cell(w, 1, MonitorWindow::COL_LINE));
    ASSERT_TRUE(PumpUntil([&] { return Mode(w, 0, "Дежурный режим") && Mode(w, 1, "Дежурный режим"); },
                          20000))
        << Status(w);
    int row = -1;
    for (int r = 0; r < Lines(w)->GetItemCount(); ++r)
        if (Utf8(Lines(w)->GetTextValue(r, 1)) == line_->SlavePath())
            row = r;
    ASSERT_GE(row, 0);
    EXPECT_EQ("Порт " + line_->SlavePath() + " - та же линия, что COM1", LineState(w, row));
    EXPECT_EQ("проверено 0 из 2", Utf8(In<wxStaticText>(w, MonitorWindow::ID_SUMMARY)->GetLabel()));
    EXPECT_TRUE(boxes.Records().empty());

    Answering no(wxID_NO);
    Press(w, MonitorWindow::ID_START);
    EXPECT_FALSE(w->Watching());
    const std::string report = TempFile("walk.csv");
    ASSERT_TRUE(w->SaveReport(wxString::FromUTF8(report.c_str())));
    std::stringstream sheet;
    sheet << std::ifstream(report).rdbuf();
    EXPECT_EQ(0u, sheet.str().find("Отчёт о проверке линий извещателей\r\nЛиний,2\r\n"))
        << sheet.str();
    EXPECT_TRUE(Contains(sheet.str(), "Итог,проверено 0 из 2")) << sheet.str();
    EXPECT_FALSE(Contains(sheet.str(), "Цех снова")) << sheet.str();
    w->Close();
    guitest::Pump(50);
}

// What a scan of two lines found is watched on the line each was found on.
TEST_F(MonitorSeveralLines, AScanOfTwoLinesIsWatchedOnBoth)
{
    {
        // COM1 and COM2 together.
        ScanOnce scan([](ScanDialog* d) {
            In<wxDataViewListCtrl>(d, ScanDialog::ID_LINES)->SetToggleValue(true, 1, 0);
            In<wxSpinCtrl>(d, ScanDialog::ID_TO)->SetValue(6);
            for (int i = 0; i < 6; ++i)  // 19200 only
                In<wxCheckBox>(d, ScanDialog::ID_SPEED[i])->SetValue(i == 4);
        });
        wxCommandEvent event(wxEVT_MENU, UlmarFrame::ID_MENUITEM_SCAN);
        frame_->ProcessWindowEvent(event);
        ASSERT_TRUE(scan.ran);
    }
    ASSERT_EQ(4u, frame_->LastScanFindings().size());
    MonitorWindow* w = OpenMonitor();
    ASSERT_NE(nullptr, w);
    EXPECT_TRUE(In<wxRadioButton>(w, MonitorWindow::ID_SCAN)->GetValue());
    guitest::DialogRecorder boxes;
    Press(w, MonitorWindow::ID_START);
    ASSERT_TRUE(w->Watching());
    ASSERT_EQ(4, Table(w)->GetItemCount());
    const int rows[] = {RowOf(w, "COM1", 1), RowOf(w, "COM1", 3), RowOf(w, "COM2", 1),
                        RowOf(w, "COM2", 5)};
    for (int row : rows)
        ASSERT_GE(row, 0);
    ASSERT_TRUE(PumpUntil([&] {
        for (int row : rows)
            if (!Mode(w, row, "Дежурный режим"))
                return false;
        return true;
    }, 20000)) << Status(w);
    EXPECT_FALSE(Free(device_));
    EXPECT_FALSE(Free(secondDevice_));
    EXPECT_TRUE(boxes.Records().empty());
    Answering no(wxID_NO);
    Press(w, MonitorWindow::ID_START);
    EXPECT_TRUE(Free(device_));
    EXPECT_TRUE(Free(secondDevice_));
    w->Close();
    guitest::Pump(50);
}
