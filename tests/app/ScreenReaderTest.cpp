// The lines lists of the scan's dialog and of the monitor's window as a
// screen reader hears them: read over AT-SPI by another process
// (atspi_reader) on the test's own accessibility bus (with_reader_bus.sh),
// after a click on a check box and while the lines change, against what the
// list shows at that moment.
#include "app/MonitorWindow.h"
#include "app/ScanDialog.h"
#include "support/GuiTesting.h"
#include "support/LineWindowTest.h"
#include "support/ScanScript.h"
#include "support/Spawning.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dataview.h>
#include <wx/spinctrl.h>
#include <wx/uiaction.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using guitest::DialogScript;
using guitest::In;
using guitest::PumpUntil;
using guitest::Utf8;

using Rows = std::vector<std::vector<std::string>>;

// The cells of `columns` of every row, as the reader gives them: a check
// box as "[x]" or "[ ]", any other cell its text.
Rows Shown(wxDataViewListCtrl* list, const std::vector<unsigned>& columns)
{
    Rows rows;
    for (int r = 0; r < list->GetItemCount(); ++r) {
        std::vector<std::string> row;
        for (unsigned c : columns)
            row.push_back(list->GetColumn(c)->GetRenderer()->GetVariantType() == "bool"
                              ? (list->GetToggleValue(r, c) ? "[x]" : "[ ]")
                              : Utf8(list->GetTextValue(r, c)));
        rows.push_back(row);
    }
    return rows;
}

// What the reader says of the first table in the window titled `title`,
// `columns` of every row. The event loop runs meanwhile: the toolkit's
// bridge answers the reader from it.
Rows Heard(const std::string& title, const std::vector<unsigned>& columns)
{
    Rows rows;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return rows;
    }
    const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = proctest::Spawn({ULMAR_ATSPI_READER, std::to_string(getpid()), title},
                                      none, out[1], 2);
    close(none);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        ADD_FAILURE() << "the reader did not start: " << ULMAR_ATSPI_READER;
        return rows;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string text;
    auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while (text.size() < (1u << 20) && (n = read(out[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
    };
    int status = -1;
    bool reaped = false;
    const bool ended = PumpUntil([&] {
        drain();
        reaped = reaped || waitpid(pid, &status, WNOHANG) == pid;
        return reaped;
    }, 30000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    drain();
    close(out[0]);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the reader of «" << title << "» ended with status " << status << ":\n" << text;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream each(line);
        std::string cell;
        while (std::getline(each, cell, '\t'))
            cells.push_back(cell);
        if (!line.empty() && line.back() == '\t')
            cells.emplace_back();
        std::vector<std::string> row;
        for (unsigned c : columns)
            row.push_back(c < cells.size() ? cells[c] : "<no cell>");
        rows.push_back(row);
    }
    return rows;
}

// A click on the row's check box, as a user's: through the X server, the
// pointer on the cell.
void ClickCheckBox(wxDataViewListCtrl* list, int row)
{
    const wxRect cell = list->GetItemRect(list->RowToItem(row), list->GetColumn(0));
    ASSERT_FALSE(cell.IsEmpty()) << "row " << row;
    wxUIActionSimulator user;
    user.MouseMove(list->ClientToScreen(wxPoint(cell.x + cell.width / 2, cell.y + cell.height / 2)));
    guitest::Pump(50);
    user.MouseClick();
    guitest::Pump(100);
}

// The click that ticks the row's box.
void Tick(wxDataViewListCtrl* list, int row)
{
    ASSERT_FALSE(list->GetToggleValue(row, 0)) << "row " << row;
    ASSERT_NO_FATAL_FAILURE(ClickCheckBox(list, row));
    ASSERT_TRUE(PumpUntil([&] { return list->GetToggleValue(row, 0); }, 3000))
        << "the click on row " << row << " did not reach its check box";
}

// The list read as the window opens (the toolkit makes the reader's cells
// then), and again once rows 1 and 2 are ticked by clicks.
void HeardBeforeAndAfterTwoTicks(wxWindow* window, wxDataViewListCtrl* lines,
                                 const std::string& title, const std::vector<unsigned>& columns)
{
    ASSERT_TRUE(PumpUntil([&] { return window->IsShownOnScreen(); }, 3000));
    guitest::Pump(200);
    EXPECT_EQ(Shown(lines, columns), Heard(title, columns));
    ASSERT_NO_FATAL_FAILURE(Tick(lines, 1));
    ASSERT_NO_FATAL_FAILURE(Tick(lines, 2));
    EXPECT_EQ(Shown(lines, columns), Heard(title, columns));
}

class ScreenReader : public guitest::LineWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, std::getenv("AT_SPI_BUS_ADDRESS"))
            << "run through tests/app/with_reader_bus.sh";
        ASSERT_NO_FATAL_FAILURE(LineWindowTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(PlugInLine({{1, 0x0000, 19200, 2}}, true));
        frame_ = guitest::OpenFrame();
        ASSERT_NO_FATAL_FAILURE(SearchThreeLinesOneGone({{1, 0x0000, 19200, 2}}));
    }
};

TEST_F(ScreenReader, TheScanDialogsLinesReadAsShownAfterAClickAndAScan)
{
    const std::string title = "Поиск извещателей на линии";
    const std::vector<unsigned> columns{0, 1, 3};  // the check, the line, its state
    DialogScript script([&](ScanDialog* dialog) {
        auto* lines = In<wxDataViewListCtrl>(dialog, ScanDialog::ID_LINES);
        ASSERT_NE(nullptr, lines);
        ASSERT_NO_FATAL_FAILURE(HeardBeforeAndAfterTwoTicks(dialog, lines, title, columns));

        // A short scan on all three: each line's outcome, the one gone too.
        In<wxSpinCtrl>(dialog, ScanDialog::ID_TO)->SetValue(1);
        for (int i = 0; i < 6; ++i)
            In<wxCheckBox>(dialog, ScanDialog::ID_SPEED[i])->SetValue(i == 4);
        In<wxCheckBox>(dialog, ScanDialog::ID_STOP1)->SetValue(false);
        guitest::Click(In<wxButton>(dialog, ScanDialog::ID_START));
        ASSERT_TRUE(PumpUntil([&] { return !dialog->Scanning(); }, 10000));
        const Rows shown = Shown(lines, columns);
        ASSERT_EQ(3u, shown.size());
        EXPECT_EQ("Окончен; найдено: 1", shown[0][2]);
        EXPECT_EQ("Не выполнен: порт не найден", shown[2][2]);
        EXPECT_EQ(shown, Heard(title, columns));
    });
    wxCommandEvent open(wxEVT_MENU, UlmarFrame::ID_MENUITEM_SCAN);
    frame_->ProcessWindowEvent(open);
    ASSERT_TRUE(script.ran);
    EXPECT_TRUE(script.boxes.empty());
}

TEST_F(ScreenReader, TheMonitorsLinesReadAsShownAfterAClickAndWhileWatched)
{
    const std::string title = "Наблюдение за линией";
    const std::vector<unsigned> columns{0, 1, 2};  // the check, the line, its state
    wxCommandEvent open(wxEVT_MENU, UlmarFrame::ID_MENUITEM_MONITOR);
    frame_->ProcessWindowEvent(open);
    MonitorWindow* w = frame_->Monitor();
    ASSERT_NE(nullptr, w);
    auto* lines = In<wxDataViewListCtrl>(w, MonitorWindow::ID_LINES);
    ASSERT_NE(nullptr, lines);
    ASSERT_NO_FATAL_FAILURE(HeardBeforeAndAfterTwoTicks(w, lines, title, columns));

    In<wxSpinCtrl>(w, MonitorWindow::ID_FROM)->SetValue(1);
    In<wxSpinCtrl>(w, MonitorWindow::ID_TO)->SetValue(2);
    w->UseSource(MonitorWindow::Source::Range);
    guitest::Click(In<wxButton>(w, MonitorWindow::ID_START));
    ASSERT_TRUE(w->Watching());
    auto cycles = [](const std::string& state) {
        const std::string watched = "наблюдается, циклов: ";
        return state.compare(0, watched.size(), watched) == 0
                   ? std::atol(state.c_str() + watched.size())
                   : -1L;
    };
    auto shownCycles = [&](int row) { return cycles(Utf8(lines->GetTextValue(row, 2))); };
    ASSERT_TRUE(PumpUntil([&] { return shownCycles(0) >= 2 && shownCycles(1) >= 2; }, 10000));
    // The counts go on while the reader reads: heard, each is one its row
    // has shown, not the empty cell of the first reading.
    const long before[] = {shownCycles(0), shownCycles(1)};
    const Rows heard = Heard(title, columns);
    ASSERT_EQ(3u, heard.size());
    for (int r : {0, 1}) {
        EXPECT_GE(cycles(heard[r][2]), before[r]) << heard[r][2];
        EXPECT_LE(cycles(heard[r][2]), shownCycles(r)) << heard[r][2];
    }
    EXPECT_EQ("Порт COM3 не найден", heard[2][2]);

    // A click while watched is put back: the reader hears it put back.
    int clicked = 0;
    auto count = [&](wxDataViewEvent& event) {
        clicked += event.GetColumn() == 0 ? 1 : 0;
        event.Skip();
    };
    lines->Bind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, count);
    ClickCheckBox(lines, 0);
    EXPECT_TRUE(lines->Unbind(wxEVT_DATAVIEW_ITEM_VALUE_CHANGED, count));
    EXPECT_GE(clicked, 1) << "the click did not reach the check box";
    EXPECT_TRUE(lines->GetToggleValue(0, 0));
    const Rows checks = Heard(title, {0});
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ("[x]", checks[0][0]);

    guitest::Answering no(wxID_NO);
    guitest::Click(In<wxButton>(w, MonitorWindow::ID_START));
    ASSERT_FALSE(w->Watching());
    EXPECT_EQ("остановлена", Utf8(lines->GetTextValue(0, 2)));
    EXPECT_EQ(Shown(lines, columns), Heard(title, columns));
    w->Close();
    guitest::Pump(50);
}

}  // namespace
