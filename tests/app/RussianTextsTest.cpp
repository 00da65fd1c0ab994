// Every text a user reads in the windows added beside the main one (the
// monitor, the scan, the journal, the network port, commissioning), in their boxes and
// file dialogs, and in the walk-test report: Russian, stock buttons
// included. Only names (COM, Modbus, Wireshark, CSV...) stay as they are.
// The windows are walked child by child under the X server, as they are
// after some work on the emulator's line.
#include "app/AppJournal.h"
#include "app/CommissionWindow.h"
#include "app/FileDialogButtons.h"
#include "app/JournalWindow.h"
#include "app/MonitorWindow.h"
#include "app/NetworkLineDialog.h"
#include "app/ScanDialog.h"
#include "emulator/DetectorLine.h"
#include "serial/LinkSettings.h"
#include "serial/SerialGate.h"
#include "site/MonitorReport.h"
#include "support/EnglishWords.h"
#include "support/GuiTesting.h"
#include "support/LineWindowTest.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/ctrlsub.h>
#include <wx/dataview.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using guitest::In;
using guitest::PumpUntil;
using guitest::Utf8;

// A text and where it was read, for the failure's message.
struct Seen {
    // The path of class names down to the window, with what kind of text was read, shown beside
    // each English word found.
    std::string where;
    std::string text;
};

// Walks the window and all its children depth-first, one Seen per text. Empty texts are kept as
// well: a title for top-level windows, a label for other controls that are not text entries, and a
// hint for text entries. Every window adds its tip. Lists add their items and column titles, data
// lists add cells from at most 50 rows, and frames add their menus with each item's help.
void Collect(wxWindow* w, const std::string& where, std::vector<Seen>& out)
{
    const std::string name = where + "/" + Utf8(w->GetClassInfo()->GetClassName());
    // A top-level window is taken only for its title, so it never falls through to the control
    // branch.
    if (auto* top = dynamic_cast<wxTopLevelWindow*>(w))
        out.push_back({name + " title", Utf8(top->GetTitle())});
    else if (dynamic_cast<wxTextEntry*>(w) == nullptr && dynamic_cast<wxControl*>(w) != nullptr)
        out.push_back({name + " label", Utf8(static_cast<wxControl*>(w)->GetLabel())});
    if (auto* entry = dynamic_cast<wxTextEntry*>(w))
        out.push_back({name + " hint", Utf8(entry->GetHint())});
    out.push_back({name + " tip", Utf8(w->GetToolTipText())});
    if (auto* items = dynamic_cast<wxItemContainerImmutable*>(w))
        for (unsigned i = 0; i < items->GetCount(); ++i)
            out.push_back({name + " item", Utf8(items->GetString(i))});
    if (auto* view = dynamic_cast<wxDataViewCtrl*>(w))
        for (unsigned c = 0; c < view->GetColumnCount(); ++c)
            out.push_back({name + " column", Utf8(view->GetColumn(c)->GetTitle())});
    if (auto* list = dynamic_cast<wxDataViewListCtrl*>(w))
        for (int r = 0; r < list->GetItemCount() && r < 50; ++r)
            for (unsigned c = 0; c < list->GetColumnCount(); ++c)
                out.push_back({name + " cell", Utf8(list->GetTextValue(r, c))});
    // Separators have no text, so they are skipped; each other item is read as its label and its
    // help together.
    if (auto* frame = dynamic_cast<wxFrame*>(w); frame && frame->GetMenuBar()) {
        wxMenuBar* bar = frame->GetMenuBar();
        for (size_t m = 0; m < bar->GetMenuCount(); ++m) {
            out.push_back({name + " menu", Utf8(bar->GetMenuLabelText(m))});
            for (wxMenuItem* item : bar->GetMenu(m)->GetMenuItems())
                if (!item->IsSeparator())
                    out.push_back({name + " menu item", Utf8(item->GetItemLabelText()) + " " +
                                                            Utf8(item->GetHelp())});
        }
    }
    for (wxWindow* child : w->GetChildren())
        Collect(child, name, out);
}

// Records every box and file dialog the program opens with its texts and
// its buttons' labels, and answers it; `script` takes the dialogs it knows.
class Dialogs : public wxModalDialogHook
{
public:
    // Registered on construction and unregistered in the destructor, so an instance catches only
    // the dialogs shown during its scope.
    explicit Dialogs(int yesNoAnswer = wxID_NO) : answer(yesNoAnswer) { Register(); }
    ~Dialogs() override { Unregister(); }

    std::vector<Seen> texts;
    // Return true for a dialog the test drives itself; that dialog then runs modally for real.
    std::function<bool(wxDialog*)> script;
    // Counts message boxes only; file dialogs and other dialogs are not counted.
    int boxes = 0;

protected:
    int Enter(wxDialog* dialog) override
    {
        // wxID_NONE lets ShowModal go on, so the script's CallAfter work runs inside the dialog's
        // own modal loop.
        if (script && script(dialog))
            return wxID_NONE;
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            ++boxes;
            // The first 40 bytes of the message name the box in failure lines; the full message is
            // recorded as well.
            const std::string what = "box «" + Utf8(box->GetMessage()).substr(0, 40) + "»";
            texts.push_back({what + " message", Utf8(box->GetMessage())});
            texts.push_back({what + " caption", Utf8(dialog->GetTitle())});
            const long style = box->GetMessageDialogStyle();
            // Yes/No boxes record those two labels and get `answer` (No by default). Every other
            // box records its OK label and is answered OK, plus its Cancel label when it has one.
            if (style & wxYES_NO) {
                texts.push_back({what + " yes", Utf8(box->GetYesLabel())});
                texts.push_back({what + " no", Utf8(box->GetNoLabel())});
            } else {
                texts.push_back({what + " ok", Utf8(box->GetOKLabel())});
            }
            if (style & wxCANCEL)
                texts.push_back({what + " cancel", Utf8(box->GetCancelLabel())});
            return (style & wxYES_NO) ? answer : wxID_OK;
        }
        if (auto* files = dynamic_cast<wxFileDialog*>(dialog)) {
            texts.push_back({"file dialog title", Utf8(files->GetMessage())});
            texts.push_back({"file dialog types", Utf8(files->GetWildcard())});
            // Expects exactly two buttons. SettleFileDialog runs before the dialog is cancelled,
            // so nothing is chosen.
            const std::vector<wxString> buttons = FileDialogButtonLabels(*files);
            EXPECT_EQ(2u, buttons.size()) << "its cancel and its open or save";
            for (const wxString& button : buttons)
                texts.push_back({"file dialog button", Utf8(button)});
            guitest::SettleFileDialog(dialog);
            return wxID_CANCEL;
        }
        // Any other dialog is walked like a window and cancelled.
        Collect(dialog, "dialog", texts);
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}

private:
    int answer;
};

// Every English word found, with where it was read.
std::string English(const std::vector<Seen>& seen)
{
    std::string found;
    for (const Seen& s : seen) {
        const std::vector<std::string> words = texttest::EnglishWords(s.text);
        if (!words.empty())
            found += s.where + ": «" + s.text + "» -> " + texttest::Joined(words) + "\n";
    }
    return found;
}

// Clicks the button with this ID inside `window`, through the control's own event.
void Press(wxWindow* window, long id)
{
    guitest::Click(In<wxButton>(window, id));
}

// Sends the menu event straight to the frame, as choosing the item would. The pump then lets any
// window the handler opens get shown.
void Menu(UlmarFrame* frame, long id)
{
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame);
    frame->ProcessWindowEvent(event);
    guitest::Pump(50);
}

class RussianTexts : public guitest::LineWindowTest {
protected:
    // Two detectors on the line, 1 in state 0x0000 and 5 in 0x0801, both at 19200 with two stop
    // bits. The port search is clicked so that the windows opened later have a port.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LineWindowTest::SetUp());
        // 5 in fire: the monitor offers its reset on stopping.
        ASSERT_NO_FATAL_FAILURE(PlugInLine({{1, 0x0000, 19200, 2}, {5, 0x0801, 19200, 2}}, false));
        frame_ = guitest::OpenFrame();
        guitest::Click(guitest::Find<wxButton>(UlmarFrame::ID_BUTTON1));  // the port search
    }
};

TEST_F(RussianTexts, TheMonitorWindowItsBoxesAndItsFileDialogs)
{
    Menu(frame_, UlmarFrame::ID_MENUITEM_MONITOR);
    MonitorWindow* w = frame_->Monitor();
    ASSERT_NE(nullptr, w);
    std::vector<Seen> seen;
    Collect(w, "monitor before", seen);

    Dialogs dialogs;
    // A range of 1 to 5 gives rows 0..4. Row 4 is address 5, the detector in fire, and row 1 is
    // address 2, which has no detector and so gets no answer.
    In<wxSpinCtrl>(w, MonitorWindow::ID_FROM)->SetValue(1);
    In<wxSpinCtrl>(w, MonitorWindow::ID_TO)->SetValue(5);
    w->UseSource(MonitorWindow::Source::Range);
    Press(w, MonitorWindow::ID_START);
    auto* table = In<wxDataViewListCtrl>(w, MonitorWindow::ID_TABLE);
    ASSERT_TRUE(PumpUntil([&] { return table->GetTextValue(4, MonitorWindow::COL_MODE) ==
                                       wxString::FromUTF8("Пожар") &&
                                       table->GetTextValue(1, MonitorWindow::COL_MODE) ==
                                           wxString::FromUTF8("Нет ответа"); },
                          20000));
    guitest::SelectRow(table, 0);
    Collect(w, "monitor watching", seen);
    // Answered No by Dialogs' default answer, so every detector keeps its state and the stop that
    // follows still offers the reset.
    Press(w, MonitorWindow::ID_STANDBY_ALL);        // asks; answered no
    Press(w, MonitorWindow::ID_START);              // stops: offers the reset of 5; no
    ASSERT_FALSE(w->Watching());
    Collect(w, "monitor stopped", seen);
    Press(w, MonitorWindow::ID_LOAD);               // the file dialogs, cancelled
    Press(w, MonitorWindow::ID_SAVE_SITE);
    Press(w, MonitorWindow::ID_SAVE_LOG);
    Press(w, MonitorWindow::ID_SAVE_REPORT);
    // Address 300 in this CSV makes LoadTargets fail with a box, and a report path under a missing
    // directory makes SaveReport fail with another.
    std::ofstream(dir_ + "/bad.csv") << "address,speed,stop_bits,name\n300,19200,2,x\n";
    EXPECT_FALSE(w->LoadTargets(wxString::FromUTF8((dir_ + "/bad.csv").c_str())));
    EXPECT_FALSE(w->SaveReport(wxString::FromUTF8((dir_ + "/no/such/walk.html").c_str())));
    // Four boxes: the standby question, the reset offer, and the two failed file calls. The four
    // cancelled file dialogs are not counted.
    EXPECT_EQ(4, dialogs.boxes);
    // The boxes' and dialogs' texts are checked together with the windows' texts.
    seen.insert(seen.end(), dialogs.texts.begin(), dialogs.texts.end());
    EXPECT_EQ("", English(seen));
    w->Close();
    guitest::Pump(50);
}

TEST_F(RussianTexts, TheScanDialogAndItsBoxes)
{
    Dialogs dialogs;
    std::vector<Seen> seen;
    bool ran = false;
    // Only the scan dialog is taken. Its work is posted with CallAfter so that it runs once the
    // dialog's modal loop is running.
    dialogs.script = [&](wxDialog* dialog) {
        auto* scan = dynamic_cast<ScanDialog*>(dialog);
        if (scan == nullptr)
            return false;
        scan->CallAfter([&, scan] {
            ran = true;
            Collect(scan, "scan before", seen);
            In<wxSpinCtrl>(scan, ScanDialog::ID_FROM)->SetValue(1);
            In<wxSpinCtrl>(scan, ScanDialog::ID_TO)->SetValue(6);
            // Of the six speed boxes only index 4, 19200, stays ticked, which is the speed the two
            // plugged-in detectors use.
            for (int i = 0; i < 6; ++i)  // 19200 only
                In<wxCheckBox>(scan, ScanDialog::ID_SPEED[i])->SetValue(i == 4);
            Press(scan, ScanDialog::ID_START);
            auto* results = In<wxDataViewListCtrl>(scan, ScanDialog::ID_RESULTS);
            PumpUntil([&] { return results->GetItemCount() >= 2; }, 60000);
            Collect(scan, "scan running", seen);
            Press(scan, ScanDialog::ID_START);  // stops it
            PumpUntil([&] { return In<wxSpinCtrl>(scan, ScanDialog::ID_FROM)->IsEnabled(); }, 5000);
            Collect(scan, "scan stopped", seen);
            // If the stop already closed the dialog, it is left alone. Otherwise the scan is
            // stopped before EndModal so that nothing is still running.
            if (scan->IsModal()) {
                scan->StopNow();
                scan->EndModal(wxID_CANCEL);
            }
        });
        return true;
    };
    Menu(frame_, UlmarFrame::ID_MENUITEM_SCAN);
    // Menu returns only after the scan dialog has ended, so `ran` shows that the script's work
    // really took place.
    ASSERT_TRUE(ran);
    seen.insert(seen.end(), dialogs.texts.begin(), dialogs.texts.end());
    EXPECT_EQ("", English(seen));
}

TEST_F(RussianTexts, TheJournalWindowAndItsFileDialogs)
{
    Menu(frame_, UlmarFrame::ID_MENUITEM_JOURNAL);
    auto* journal = dynamic_cast<JournalWindow*>(wxWindow::FindWindowByName("JournalWindow", frame_));
    ASSERT_NE(nullptr, journal);
    // The monitor's reads for a moment: rows in the journal.
    Menu(frame_, UlmarFrame::ID_MENUITEM_MONITOR);
    MonitorWindow* monitor = frame_->Monitor();
    ASSERT_NE(nullptr, monitor);
    In<wxSpinCtrl>(monitor, MonitorWindow::ID_FROM)->SetValue(1);
    In<wxSpinCtrl>(monitor, MonitorWindow::ID_TO)->SetValue(2);
    monitor->UseSource(MonitorWindow::Source::Range);
    Press(monitor, MonitorWindow::ID_START);
    auto* list = In<wxDataViewListCtrl>(journal, JournalWindow::ID_LIST);
    // The monitor reads addresses 1 and 2 until the journal has at least six rows, then it is
    // stopped and closed before the journal is read.
    EXPECT_TRUE(PumpUntil([&] { return list->GetItemCount() >= 6; }, 10000));
    Press(monitor, MonitorWindow::ID_START);
    monitor->Close();
    guitest::Pump(50);
    std::vector<Seen> seen;
    Collect(journal, "journal", seen);
    Dialogs dialogs;
    Press(journal, JournalWindow::ID_SAVE_TEXT);
    Press(journal, JournalWindow::ID_SAVE_CAPTURE);
    // Of two lines: the capture's dialog offers a pcapng file.
    ExchangeRecord read;
    read.setting = {19200, 2};
    read.request = {1, 4, 0, 1, 0, 1, 0x60, 0x0A};
    // One read recorded from each of two device paths: with exchanges from two lines in the
    // journal, the capture's file dialog offers the pcapng type.
    AppJournalObserver("/dev/ttyUSB0")(read);
    AppJournalObserver("/dev/ttyUSB1")(read);
    Press(journal, JournalWindow::ID_SAVE_CAPTURE);
    std::string types;
    // Keeps the last file dialog's types, which come from the capture save made after the two
    // records.
    for (const Seen& s : dialogs.texts)
        if (s.where == "file dialog types")
            types = s.text;
    EXPECT_NE(std::string::npos, types.find("(*.pcapng)")) << types;
    EXPECT_FALSE(journal->SaveText(wxString::FromUTF8((dir_ + "/no/such/j.txt").c_str())));
    // The one box is from the failed SaveText; the three file dialogs are cancelled and not
    // counted.
    EXPECT_EQ(1, dialogs.boxes);
    seen.insert(seen.end(), dialogs.texts.begin(), dialogs.texts.end());
    EXPECT_EQ("", English(seen));
    journal->Close();
    guitest::Pump(50);
}

TEST_F(RussianTexts, TheNetworkPortDialogAndItsBox)
{
    Dialogs dialogs;
    std::vector<Seen> seen;
    // Only the network dialog is taken. Its texts are collected inside its modal loop before the
    // bad host is tried.
    dialogs.script = [&](wxDialog* dialog) {
        auto* net = dynamic_cast<NetworkLineDialog*>(dialog);
        if (net == nullptr)
            return false;
        net->CallAfter([&, net] {
            Collect(net, "network", seen);
            dynamic_cast<wxTextCtrl*>(net->FindWindow(NetworkLineDialog::ID_HOST))
                ->SetValue("tcp://");
            wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
            net->ProcessWindowEvent(ok);  // refused, with a box
            if (net->IsModal())
                net->EndModal(wxID_CANCEL);
        });
        return true;
    };
    Menu(frame_, UlmarFrame::ID_MENUITEM_NETWORK);
    EXPECT_EQ(1, dialogs.boxes);
    seen.insert(seen.end(), dialogs.texts.begin(), dialogs.texts.end());
    EXPECT_EQ("", English(seen));
}

// The commissioning window before, during and after a run, its step texts,
// its file dialogs and its boxes (a busy port, the question on closing with
// detectors not saved).
TEST_F(RussianTexts, TheCommissioningWindowItsStepsItsBoxesAndItsFileDialogs)
{
    Menu(frame_, UlmarFrame::ID_MENUITEM_COMMISSION);
    CommissionWindow* w = frame_->Commission();
    ASSERT_NE(nullptr, w);
    std::vector<Seen> seen;
    Collect(w, "commission before", seen);
    Dialogs dialogs;
    // The detector at 1 waits at the factory settings: it is given 2.
    In<wxRadioButton>(w, CommissionWindow::ID_COUNTED)->SetValue(true);
    In<wxSpinCtrl>(w, CommissionWindow::ID_COUNT)->SetValue(1);
    Press(w, CommissionWindow::ID_START);
    Collect(w, "commission running", seen);
    auto* step = In<wxStaticText>(w, CommissionWindow::ID_STEP);
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 15000)) << Utf8(step->GetLabel());
    ASSERT_EQ(1u, w->Commissioned().size());
    Collect(w, "commission done", seen);
    // Two at once, refused.
    line_->Join({1, 0x0800, 19200, 2}, 0);
    line_->Join({1, 0x0000, 19200, 2}, 0);
    In<wxRadioButton>(w, CommissionWindow::ID_UNTIL_STOPPED)->SetValue(true);
    Press(w, CommissionWindow::ID_START);
    ASSERT_TRUE(PumpUntil([&] { return Utf8(step->GetLabel()).find("несколько") != std::string::npos; },
                          10000))
        << Utf8(step->GetLabel());
    Collect(w, "commission refused", seen);
    Press(w, CommissionWindow::ID_START);  // stops
    ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 5000));
    Collect(w, "commission stopped", seen);
    {
        // LineHold keeps the port taken only inside this block, so the start fails with the
        // busy-port box and the hold is let go before the file dialogs.
        LineHold other;  // a busy port: its box
        ASSERT_TRUE(other.Take(device_.c_str()));
        Press(w, CommissionWindow::ID_START);
        ASSERT_TRUE(PumpUntil([&] { return !w->Running(); }, 5000));
    }
    Press(w, CommissionWindow::ID_SAVE_SITE);    // the file dialogs, cancelled
    Press(w, CommissionWindow::ID_CHOOSE_LOG);
    EXPECT_FALSE(w->SaveSiteList(wxString::FromUTF8((dir_ + "/no/such/site.csv").c_str())));
    // The commissioned detector is not saved, so closing asks first; the default No answer closes
    // the window without saving, and Commission() then returns null.
    w->Close();                                  // not saved: asked; «Не сохранять»
    guitest::Pump(50);
    EXPECT_EQ(nullptr, frame_->Commission());
    // Three boxes: the busy port, the failed SaveSiteList under a missing directory, and the
    // question on closing.
    EXPECT_EQ(3, dialogs.boxes);
    seen.insert(seen.end(), dialogs.texts.begin(), dialogs.texts.end());
    EXPECT_EQ("", English(seen));
}

// The main window's menu items that lead to the added windows, with their
// help texts.
TEST_F(RussianTexts, TheMenuItemsOfTheAddedWindows)
{
    std::vector<Seen> seen;
    wxMenuBar* bar = frame_->GetMenuBar();
    // The five menu items that open the added windows; each one's label and help are checked.
    for (long id : {UlmarFrame::ID_MENUITEM_SCAN, UlmarFrame::ID_MENUITEM_MONITOR,
                    UlmarFrame::ID_MENUITEM_COMMISSION, UlmarFrame::ID_MENUITEM_NETWORK,
                    UlmarFrame::ID_MENUITEM_JOURNAL}) {
        wxMenuItem* item = bar->FindItem(id);
        ASSERT_NE(nullptr, item);
        seen.push_back({"menu item", Utf8(item->GetItemLabelText())});
        seen.push_back({"menu help", Utf8(item->GetHelp())});
    }
    EXPECT_EQ("", English(seen));
}

// The report's headings and texts, HTML (its words, not its markup) and CSV.
TEST(RussianReport, HtmlAndCsv)
{
    // A snapshot with one detector seen in fire, with reply counts and times, and one lost, silent
    // detector with no name. The report then shows both kinds of rows.
    MonitorSnapshot s;
    s.cycles = 12;
    s.walkStartedAt = std::chrono::system_clock::now();
    s.detectors.resize(2);
    s.detectors[0].target = {1, {19200, 2}, "Насосная"};
    s.detectors[0].seen = true;
    s.detectors[0].state = 0x0801;
    s.detectors[0].walk.fireSeen = true;
    s.detectors[0].walk.fireAt = s.walkStartedAt;
    s.detectors[0].health.answers = 12;
    s.detectors[0].health.garbled = 1;
    s.detectors[0].health.minMicros = s.detectors[0].health.medianMicros = 3000;
    s.detectors[0].health.maxMicros = 9000;
    s.detectors[1].target = {17, {9600, 1}, ""};
    s.detectors[1].lost = true;
    s.detectors[1].health.silent = 4;
    const ReportInfo info{"/dev/ttyUSB0", s.walkStartedAt};
    std::string html = ReportHtml(s, info);
    // What a reader sees: no style sheet, no tags, no entities.
    html.erase(html.find("<style>"), html.find("</style>") + 8 - html.find("<style>"));
    std::string words;
    bool inTag = false;
    // Tags and entities each become one space, so words on either side never join. Only the text
    // outside tags is kept.
    for (size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<')
            inTag = true;
        else if (html[i] == '>')
            inTag = false, words += ' ';
        else if (html[i] == '&' && html.find(';', i) != std::string::npos)
            i = html.find(';', i), words += ' ';
        else if (!inTag)
            words += html[i];
    }
    // The stripped HTML text and the CSV are each checked as one text.
    EXPECT_EQ("", English({{"html", words}}));
    EXPECT_EQ("", English({{"csv", ReportCsv(s, info)}}));
}

}  // namespace
