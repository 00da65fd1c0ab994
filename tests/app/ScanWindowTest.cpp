// The line scan from the real window: its menu item, its dialog driven
// through its controls while it is modal, against the emulator (wire timing
// on) behind a private device directory.
#include "support/Descriptors.h"
#include "app/ScanDialog.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "emulator/DetectorLine.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "support/GuiTesting.h"
#include "support/LineWindowTest.h"
#include "support/ScanScript.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/listbox.h>
#include <wx/dataview.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/stopwatch.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using guitest::DialogScript;
using guitest::Find;
using guitest::In;
using guitest::PumpUntil;
using guitest::Utf8;

class ScanWindow : public guitest::LineWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LineWindowTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(PlugInLine({{1, 0x0000, 19200, 2}, {42, 0x0800, 4800, 1}}, true));
        frame_ = guitest::OpenFrame();
    }

    wxMenuItem* ScanItem() { return frame_->GetMenuBar()->FindItem(UlmarFrame::ID_MENUITEM_SCAN); }
    void SearchPorts() { guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON1)); }

    // Chooses the menu item; returns once the dialog is closed.
    void OpenScan()
    {
        wxCommandEvent event(wxEVT_MENU, UlmarFrame::ID_MENUITEM_SCAN);
        event.SetEventObject(frame_);
        frame_->ProcessWindowEvent(event);
    }
};

void Press(ScanDialog* dialog, long id)
{
    guitest::Click(In<wxButton>(dialog, id));
}

void OnlySpeed(ScanDialog* dialog, int index)
{
    for (int i = 0; i < 6; ++i)
        In<wxCheckBox>(dialog, ScanDialog::ID_SPEED[i])->SetValue(i == index);
}

std::vector<std::string> Row(wxDataViewListCtrl* list, int row)
{
    return guitest::RowTexts(list, row);
}

TEST_F(ScanWindow, MenuItemWaitsForAPortSearchThatFindsAPort)
{
    // The line monitor's item goes with it.
    wxMenuItem* monitor = frame_->GetMenuBar()->FindItem(UlmarFrame::ID_MENUITEM_MONITOR);
    ASSERT_NE(nullptr, ScanItem());
    ASSERT_NE(nullptr, monitor);
    EXPECT_FALSE(ScanItem()->IsEnabled());
    EXPECT_FALSE(monitor->IsEnabled());
    SearchPorts();
    EXPECT_TRUE(ScanItem()->IsEnabled());
    EXPECT_TRUE(monitor->IsEnabled());

    // A later search that finds nothing locks it again, with the panels.
    unlink(device_.c_str());
    guitest::DialogRecorder boxes;
    SearchPorts();
    EXPECT_EQ(1u, boxes.Records().size());
    EXPECT_FALSE(ScanItem()->IsEnabled());
    EXPECT_FALSE(monitor->IsEnabled());
}

TEST_F(ScanWindow, ScanShowsProgressWhileTheWindowRepaintsStopsAndAChosenDetectorIsRead)
{
    SearchPorts();
    int paints = 0;
    frame_->Bind(wxEVT_PAINT, [&paints](wxPaintEvent& e) {
        ++paints;
        e.Skip();
    });

    DialogScript script([&](ScanDialog* dialog) {
        auto* gauge = In<wxGauge>(dialog, ScanDialog::ID_GAUGE);
        auto* status = In<wxStaticText>(dialog, ScanDialog::ID_STATUS);
        auto* results = In<wxDataViewListCtrl>(dialog, ScanDialog::ID_RESULTS);
        auto* start = In<wxButton>(dialog, ScanDialog::ID_START);
        ASSERT_NE(nullptr, gauge);
        ASSERT_NE(nullptr, results);

        // The whole space: progress moves, the main window repaints.
        Press(dialog, ScanDialog::ID_START);
        EXPECT_TRUE(dialog->Scanning());
        EXPECT_EQ("Остановить", Utf8(start->GetLabel()));
        ASSERT_TRUE(PumpUntil([&] { return gauge->GetValue() >= 5; }, 5000));
        EXPECT_EQ(2964, gauge->GetRange());
        EXPECT_NE(std::string::npos, Utf8(status->GetLabel()).find("адрес"));
        EXPECT_NE(std::string::npos, Utf8(status->GetLabel()).find("осталось около"));
        paints = 0;
        frame_->Refresh();
        PumpUntil([&] { return paints > 0; }, 2000);
        EXPECT_GT(paints, 0);
        EXPECT_TRUE(dialog->Scanning());
        // The first detector turns up in the quick pass.
        ASSERT_TRUE(PumpUntil([&] { return results->GetItemCount() >= 1; }, 5000));
        EXPECT_EQ((std::vector<std::string>{"COM1", "1", "19200", "2", "ИПП ИК/УФ", "Дежурный режим", ""}),
                  Row(results, 0));

        // Stop: within a probe or two, the settings free again.
        Press(dialog, ScanDialog::ID_START);
        ASSERT_TRUE(PumpUntil([&] { return !dialog->Scanning(); }, 3000));
        PumpUntil([&] { return start->IsEnabled(); }, 1000);
        EXPECT_EQ("Начать поиск", Utf8(start->GetLabel()));
        EXPECT_LT(gauge->GetValue(), gauge->GetRange());
        EXPECT_EQ(0u, Utf8(status->GetLabel()).find("Поиск остановлен"));
        EXPECT_TRUE(In<wxSpinCtrl>(dialog, ScanDialog::ID_FROM)->IsEnabled());

        // A narrow scan finds detector 42 at 4800/1, which the window alone cannot reach.
        In<wxSpinCtrl>(dialog, ScanDialog::ID_FROM)->SetValue(40);
        In<wxSpinCtrl>(dialog, ScanDialog::ID_TO)->SetValue(44);
        OnlySpeed(dialog, 2);
        Press(dialog, ScanDialog::ID_START);
        ASSERT_TRUE(PumpUntil([&] { return !dialog->Scanning(); }, 10000));
        ASSERT_EQ(1, results->GetItemCount());
        EXPECT_EQ((std::vector<std::string>{"COM1", "42", "4800", "1", "ИПП 3ИК", "Дежурный режим", ""}),
                  Row(results, 0));
        EXPECT_EQ(0u, Utf8(status->GetLabel()).find("Поиск окончен; найдено: 1"));
        guitest::SelectRow(results, 0);
        EXPECT_TRUE(In<wxButton>(dialog, ScanDialog::ID_CHOOSE)->IsEnabled());
        PumpUntil([] { return false; }, 20);
        Press(dialog, ScanDialog::ID_CHOOSE);
    });
    OpenScan();
    ASSERT_TRUE(script.ran);
    EXPECT_TRUE(script.boxes.empty());

    // The window's link is the detector's now, controls and variables alike.
    EXPECT_EQ(2, Find<wxChoice>(UlmarFrame::ID_CHOICE2)->GetSelection());  // 4800
    EXPECT_EQ(0, Find<wxChoice>(UlmarFrame::ID_CHOICE4)->GetSelection());  // 1
    EXPECT_EQ(42, Find<wxSpinCtrl>(UlmarFrame::ID_SPINCTRL1)->GetValue());
    EXPECT_EQ(42, Find<wxSlider>(UlmarFrame::ID_SLIDER1)->GetValue());
    EXPECT_EQ(4800, g_baudRate);
    EXPECT_EQ(1, g_stopBits);
    EXPECT_EQ(42, g_slaveAddress);

    // The next read through the send button reaches it.
    guitest::DialogRecorder boxes;
    line_->ClearFrames();
    guitest::Choose(Find<wxChoice>(UlmarFrame::ID_CHOICE6), CMD_READ_STATE);
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
    guitest::Pump(20);
    EXPECT_TRUE(boxes.Records().empty());
    ASSERT_EQ(1u, line_->Frames().size());
    EXPECT_EQ("2A 04 00 01 00 01", emu::ToHex(line_->Frames()[0]).substr(0, 17));
    EXPECT_EQ((emu::LineSettings{4800, 1}), line_->LastSettings());
    auto* rows = Find<wxListBox>(UlmarFrame::ID_LISTBOX1);
    ASSERT_TRUE(rows->IsShown());
    EXPECT_EQ("Дежурный режим", Utf8(rows->GetString(rows->GetCount() - 1)).substr(1));

    // No frame of either scan was a write.
    for (const emu::Bytes& f : line_->Frames())
        EXPECT_EQ(0x04, f[1]);
}

TEST_F(ScanWindow, ClosingWhileScanningReleasesTheLineAndABusyPortGivesTheRequestsBox)
{
    SearchPorts();
    const int before = CountOpenDescriptors();
    {
        DialogScript closing([&](ScanDialog* dialog) {
            Press(dialog, ScanDialog::ID_START);
            ASSERT_TRUE(PumpUntil([&] { return line_->Frames().size() >= 3; }, 5000));
            Press(dialog, wxID_CANCEL);
            // The dialog ends by itself once the scan has stopped.
            PumpUntil([&] { return !dialog->IsModal(); }, 3000);
            EXPECT_FALSE(dialog->Scanning());
        });
        OpenScan();
        ASSERT_TRUE(closing.ran);
    }
    EXPECT_EQ(before, CountOpenDescriptors());
    {
        LineHold hold;
        EXPECT_TRUE(hold.Take(device_.c_str()));
    }

    const int other = open(line_->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    line_->ClearFrames();
    {
        DialogScript busy([&](ScanDialog* dialog) {
            Press(dialog, ScanDialog::ID_START);
            ASSERT_TRUE(PumpUntil([&] { return !dialog->Scanning(); }, 3000));
            EXPECT_EQ(0u, Utf8(In<wxStaticText>(dialog, ScanDialog::ID_STATUS)->GetLabel())
                              .find("Поиск не выполнен"));
            Press(dialog, wxID_CANCEL);
        });
        OpenScan();
        close(other);
        ASSERT_TRUE(busy.ran);
        EXPECT_EQ(std::vector<std::string>{ErrorText(ERR_CONNECT)}, busy.boxes);
        EXPECT_TRUE(line_->Frames().empty());
    }
}

// Closing the program while a scan runs: the scan stops, the dialog ends,
// the window goes and the line is free.
TEST_F(ScanWindow, ClosingTheProgramStopsTheScan)
{
    SearchPorts();
    const int before = CountOpenDescriptors();
    {
        DialogScript quitting([&](ScanDialog* dialog) {
            Press(dialog, ScanDialog::ID_START);
            ASSERT_TRUE(PumpUntil([&] { return line_->Frames().size() >= 3; }, 5000));
            frame_->Close();
            EXPECT_FALSE(dialog->Scanning());
            EXPECT_FALSE(dialog->IsModal());
        });
        OpenScan();
        ASSERT_TRUE(quitting.ran);
    }
    guitest::Pump(50);
    EXPECT_FALSE(guitest::IsAlive(frame_));
    const size_t sent = line_->Frames().size();
    guitest::Pump(300);
    EXPECT_EQ(sent, line_->Frames().size());
    EXPECT_EQ(before, CountOpenDescriptors());
    LineHold hold;
    EXPECT_TRUE(hold.Take(device_.c_str()));
}

// Steady noise keeps the line from ever falling quiet: closing the program
// mid-scan still stops the scan within a probe, and the window does not
// freeze on it.
TEST_F(ScanWindow, ClosingOnALineThatNeverFallsQuietDoesNotFreezeTheWindow)
{
    line_->Stop();
    line_->SetNoise(2);
    line_->Start();
    SearchPorts();
    long ms = -1;
    {
        DialogScript quitting([&](ScanDialog* dialog) {
            Press(dialog, ScanDialog::ID_START);
            ASSERT_TRUE(PumpUntil([&] { return line_->Frames().size() >= 3; }, 5000));
            guitest::Pump(300);
            // Should the stop hang, the noise ends after a while, so that
            // the test fails instead of hanging with it.
            std::atomic<bool> closed{false};
            std::thread watchdog([&] {
                for (int i = 0; i < 300 && !closed; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!closed)
                    line_->Stop();
            });
            wxStopWatch watch;
            frame_->Close();
            ms = watch.Time();
            closed = true;
            watchdog.join();
            EXPECT_FALSE(dialog->Scanning());
        });
        OpenScan();
        ASSERT_TRUE(quitting.ran);
    }
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 500);
    guitest::Pump(50);
    EXPECT_FALSE(guitest::IsAlive(frame_));
    LineHold hold;
    EXPECT_TRUE(hold.Take(device_.c_str()));
}

// A double click on a detector found chooses it.
TEST_F(ScanWindow, DoubleClickChoosesADetector)
{
    SearchPorts();
    DialogScript script([&](ScanDialog* dialog) {
        auto* results = In<wxDataViewListCtrl>(dialog, ScanDialog::ID_RESULTS);
        In<wxSpinCtrl>(dialog, ScanDialog::ID_TO)->SetValue(1);
        OnlySpeed(dialog, 4);
        Press(dialog, ScanDialog::ID_START);
        ASSERT_TRUE(PumpUntil([&] { return !dialog->Scanning(); }, 5000));
        ASSERT_EQ(1, results->GetItemCount());
        guitest::ActivateRow(results, 0);
        EXPECT_FALSE(dialog->IsModal());
    });
    g_baudRate = 9600;  // the window elsewhere: the choice brings it back
    OpenScan();
    ASSERT_TRUE(script.ran);
    EXPECT_EQ(19200, g_baudRate);
    EXPECT_EQ(2, g_stopBits);
    EXPECT_EQ(1, g_slaveAddress);
    EXPECT_EQ(4, Find<wxChoice>(UlmarFrame::ID_CHOICE2)->GetSelection());
}

}  // namespace

// Three lines offered: COM1 and COM2 with an emulator behind each, COM3
// gone after the port search.
class ScanSeveralLines : public ScanWindow {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ScanWindow::SetUp());
        ASSERT_NO_FATAL_FAILURE(
            SearchThreeLinesOneGone({{3, 0x0800, 19200, 2}, {1, 0x0000, 19200, 1}}));
    }
};

std::vector<std::string> Column(wxDataViewListCtrl* list, unsigned column)
{
    std::vector<std::string> out;
    for (int row = 0; row < list->GetItemCount(); ++row)
        out.push_back(Utf8(list->GetTextValue(row, column)));
    return out;
}

bool Checked(wxDataViewListCtrl* lines, int row)
{
    return lines->GetToggleValue(row, 0);
}

TEST_F(ScanSeveralLines, EveryCheckedLineScansAtOnceAMissingOneSaysWhyAndStopEndsThemAll)
{
    DialogScript script([&](ScanDialog* dialog) {
        auto* lines = In<wxDataViewListCtrl>(dialog, ScanDialog::ID_LINES);
        auto* results = In<wxDataViewListCtrl>(dialog, ScanDialog::ID_RESULTS);
        auto* status = In<wxStaticText>(dialog, ScanDialog::ID_STATUS);
        auto* gauge = In<wxGauge>(dialog, ScanDialog::ID_GAUGE);
        ASSERT_NE(nullptr, lines);
        // Every port found is offered; the window's own line alone is checked.
        EXPECT_EQ((std::vector<std::string>{"COM1", "COM2", "COM3"}), Column(lines, 1));
        EXPECT_TRUE(Checked(lines, 0));
        EXPECT_FALSE(Checked(lines, 1));
        EXPECT_FALSE(Checked(lines, 2));
        lines->SetToggleValue(true, 1, 0);
        lines->SetToggleValue(true, 2, 0);

        // The whole space on all three: each line is probed from the start,
        // though one alone takes minutes.
        Press(dialog, ScanDialog::ID_START);
        EXPECT_EQ(3 * 2964, gauge->GetRange());
        ASSERT_TRUE(PumpUntil([&] {
            return line_->Frames().size() >= 3 && second_->Frames().size() >= 3;
        }, 5000));
        // Each line's own quick pass finds its own detector at its factory address.
        ASSERT_TRUE(PumpUntil([&] { return results->GetItemCount() >= 2; }, 5000));
        std::vector<std::string> found = Column(results, 0);
        std::sort(found.begin(), found.end());
        EXPECT_EQ((std::vector<std::string>{"COM1", "COM2"}), found);
        // The line that went away: once, with why, while the others go on.
        ASSERT_TRUE(PumpUntil([&] { return Utf8(lines->GetTextValue(2, 3)).find("Не выполнен") == 0; },
                              3000));
        EXPECT_EQ("Не выполнен: порт не найден", Utf8(lines->GetTextValue(2, 3)));
        EXPECT_TRUE(dialog->Scanning());
        EXPECT_EQ(0u, Utf8(lines->GetTextValue(0, 3)).find("Скорость"));

        // One stop ends every line within a probe or two.
        Press(dialog, ScanDialog::ID_START);
        ASSERT_TRUE(PumpUntil([&] { return !dialog->Scanning(); }, 3000));
        const size_t sentFirst = line_->Frames().size(), sentSecond = second_->Frames().size();
        EXPECT_EQ(0u, Utf8(lines->GetTextValue(0, 3)).find("Остановлен; найдено: "));
        EXPECT_EQ(0u, Utf8(lines->GetTextValue(1, 3)).find("Остановлен; найдено: "));
        EXPECT_EQ("Не выполнен: порт не найден", Utf8(lines->GetTextValue(2, 3)));
        EXPECT_EQ(0u, Utf8(status->GetLabel()).find("Поиск остановлен"));
        EXPECT_NE(std::string::npos, Utf8(status->GetLabel()).find("не выполнен на COM3"));
        guitest::Pump(300);
        EXPECT_EQ(sentFirst, line_->Frames().size());
        EXPECT_EQ(sentSecond, second_->Frames().size());
        for (const std::string& device : {device_, secondDevice_}) {
            LineHold hold;
            EXPECT_TRUE(hold.Take(device.c_str())) << device;
        }

        // Narrow and to the end: every finding names its line.
        In<wxSpinCtrl>(dialog, ScanDialog::ID_TO)->SetValue(5);
        OnlySpeed(dialog, 4);
        lines->SetToggleValue(false, 2, 0);
        Press(dialog, ScanDialog::ID_START);
        ASSERT_TRUE(PumpUntil([&] { return !dialog->Scanning(); }, 10000));
        EXPECT_EQ(0u, Utf8(status->GetLabel()).find("Поиск окончен; найдено: 3"));
        std::vector<std::vector<std::string>> rows;
        for (int row = 0; row < results->GetItemCount(); ++row)
            rows.push_back(Row(results, row));
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ((std::vector<std::vector<std::string>>{
                      {"COM1", "1", "19200", "2", "ИПП ИК/УФ", "Дежурный режим", ""},
                      {"COM2", "1", "19200", "1", "ИПП ИК/УФ", "Дежурный режим", ""},
                      {"COM2", "3", "19200", "2", "ИПП 3ИК", "Дежурный режим", ""}}),
                  rows);
        EXPECT_EQ(0u, Utf8(lines->GetTextValue(0, 3)).find("Окончен; найдено: 1"));
        EXPECT_EQ(0u, Utf8(lines->GetTextValue(1, 3)).find("Окончен; найдено: 2"));
        EXPECT_EQ("Не ищется", Utf8(lines->GetTextValue(2, 3)));
        // The findings carry their line's device, for the monitor.
        ASSERT_EQ(3u, dialog->Findings().size());
        for (int row = 0; row < results->GetItemCount(); ++row)
            EXPECT_EQ(Utf8(results->GetTextValue(row, 0)) == "COM1" ? device_ : secondDevice_,
                      dialog->Findings()[row].port);

        // Detector 3 is on COM2: choosing it takes the window there.
        for (int row = 0; row < results->GetItemCount(); ++row)
            if (Row(results, row)[1] == "3")
                guitest::SelectRow(results, row);
        PumpUntil([] { return false; }, 20);
        Press(dialog, ScanDialog::ID_CHOOSE);
    });
    OpenScan();
    ASSERT_TRUE(script.ran);
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_EQ(3u, frame_->LastScanFindings().size());
    EXPECT_EQ(1, Find<wxChoice>(UlmarFrame::ID_CHOICE1)->GetSelection());
    EXPECT_EQ(3, g_slaveAddress);

    // The next read goes out on COM2 and reaches it.
    guitest::DialogRecorder boxes;
    line_->ClearFrames();
    second_->ClearFrames();
    guitest::Choose(Find<wxChoice>(UlmarFrame::ID_CHOICE6), CMD_READ_STATE);
    guitest::Click(Find<wxButton>(UlmarFrame::ID_BUTTON2));
    guitest::Pump(20);
    EXPECT_TRUE(boxes.Records().empty());
    EXPECT_TRUE(line_->Frames().empty());
    ASSERT_EQ(1u, second_->Frames().size());
    EXPECT_EQ("03 04 00 01 00 01", emu::ToHex(second_->Frames()[0]).substr(0, 17));
}

// COM3's converter gone with its link left behind, pointing nowhere, and
// COM2 held by another program: the one is not found, the other busy, as
// the monitor's window and ulmar-cli say.
TEST_F(ScanSeveralLines, ALinkLeftByAConverterGoneIsNotFoundAndAHeldPortIsBusy)
{
    const std::string gone = dir_ + "/ttyUSB2";
    ASSERT_EQ(0, symlink((dir_ + "/pts-gone").c_str(), gone.c_str()));
    const int other = open(second_->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    DialogScript script([&](ScanDialog* dialog) {
        auto* lines = In<wxDataViewListCtrl>(dialog, ScanDialog::ID_LINES);
        ASSERT_NE(nullptr, lines);
        for (int row : {1, 2})
            lines->SetToggleValue(true, row, 0);
        In<wxSpinCtrl>(dialog, ScanDialog::ID_TO)->SetValue(1);
        OnlySpeed(dialog, 4);
        Press(dialog, ScanDialog::ID_START);
        ASSERT_TRUE(PumpUntil([&] { return !dialog->Scanning(); }, 10000));
        EXPECT_EQ((std::vector<std::string>{"Окончен; найдено: 1",
                                            "Не выполнен: порт занят другой программой или не открывается",
                                            "Не выполнен: порт не найден"}),
                  Column(lines, 3));
    });
    OpenScan();
    close(other);
    ASSERT_TRUE(script.ran);
    EXPECT_TRUE(script.boxes.empty());
}
