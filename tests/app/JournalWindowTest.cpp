// The journal window from the real main window: its menu item, records that
// come from worker threads, pause, clear, saving, and the observer's life.
#include "app/AppJournal.h"
#include "app/JournalWindow.h"
#include "detector/DetectorLink.h"
#include "emulator/DetectorLine.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"
#include "site/ExchangeMeaning.h"
#include "site/Journal.h"
#include "support/GuiTesting.h"
#include "support/RemoveTree.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dataview.h>
#include <wx/menu.h>
#include <wx/tglbtn.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

namespace {

using Bytes = std::vector<uint8_t>;
using guitest::In;
using guitest::PumpUntil;
using guitest::Utf8;

// Appends the ModbusCrc low byte first, then the high byte, as Modbus RTU frames carry it, so a
// 6-byte read becomes the 8-byte frame a detector expects.
Bytes Frame(Bytes b)
{
    const uint16_t crc = ModbusCrc(b.data(), b.size());
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// Builds one state read as a worker would report it: function 4 for one register from 1 at
// 19200/2. Answered, it gets a reply that holds the state high byte then low, an Ok outcome and a
// 4000 µs response. Unanswered, the answer stays empty, the outcome keeps its defaults and
// answeredAt equals sentAt.
ExchangeRecord Read(int address, uint16_t state, bool answered)
{
    ExchangeRecord r;
    r.sentAt = std::chrono::system_clock::now();
    r.answeredAt = r.sentAt + std::chrono::milliseconds(answered ? 8 : 0);
    r.setting = {19200, 2};
    r.address = address;
    r.request = Frame({static_cast<uint8_t>(address), 4, 0, 1, 0, 1});
    if (answered) {
        r.answer = Frame({static_cast<uint8_t>(address), 4, 2, static_cast<uint8_t>(state >> 8),
                          static_cast<uint8_t>(state)});
        r.outcome.reply = Reply::Ok;
        r.outcome.value = state;
        r.outcome.responseMicros = 4000;
    }
    return r;
}

std::string Cell(wxDataViewListCtrl* list, unsigned row, unsigned column)
{
    return Utf8(list->GetTextValue(row, column));
}

class JournalWindowTest : public testing::Test {
protected:
    // Clears the journal the whole application shares, so rows and health counts left by an
    // earlier test do not show in this one.
    void SetUp() override
    {
        frame_ = guitest::OpenFrame();
        AppJournal()->Clear();
    }
    void TearDown() override { guitest::CloseFrame(frame_); }

    // Sends the menu command as a click would and pumps events so the window can appear. It then
    // finds the window by name under the main window, giving null when it is not there.
    JournalWindow* Open()
    {
        wxCommandEvent event(wxEVT_MENU, UlmarFrame::ID_MENUITEM_JOURNAL);
        event.SetEventObject(frame_);
        frame_->ProcessWindowEvent(event);
        guitest::Pump(50);
        return dynamic_cast<JournalWindow*>(wxWindow::FindWindowByName("JournalWindow", frame_));
    }

    UlmarFrame* frame_ = nullptr;
};

TEST_F(JournalWindowTest, RecordsFromWorkersShowLiveWithTheHealthAndStopWhenClosed)
{
    wxMenuItem* item = frame_->GetMenuBar()->FindItem(UlmarFrame::ID_MENUITEM_JOURNAL);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ("Журнал обмена...", Utf8(item->GetItemLabelText()));
    // Unlike the monitor's item, which waits for a port search, the journal item is usable at
    // once.
    EXPECT_TRUE(item->IsEnabled());  // before any port search
    // Closed: the observer is empty, nothing is recorded.
    EXPECT_FALSE(AppJournalObserver());

    // Opening the window is what gives the journal an observer, which was empty just above.
    JournalWindow* window = Open();
    ASSERT_NE(nullptr, window);
    EXPECT_TRUE(window->IsShown());
    EXPECT_TRUE(frame_->IsEnabled());  // not modal: the main window works on
    // The menu again raises the same window.
    EXPECT_EQ(window, Open());

    auto* list = In<wxDataViewListCtrl>(window, JournalWindow::ID_LIST);
    auto* health = In<wxDataViewListCtrl>(window, JournalWindow::ID_HEALTH);
    ASSERT_NE(nullptr, list);
    ASSERT_NE(nullptr, health);

    // Two workers, as the scan and a monitor would be.
    const ExchangeObserver observer = AppJournalObserver();
    ASSERT_TRUE(observer);
    // The number before the workers run, so the records that follow are counted from it.
    const uint64_t first = AppJournal()->LastNumber();
    // Two threads call the same observer at once: 20 answered reads at address 5 and 10 unanswered
    // reads at address 9.
    std::thread a([&] {
        for (int i = 0; i < 20; ++i)
            observer(Read(5, 0x0801, true));
    });
    std::thread b([&] {
        for (int i = 0; i < 10; ++i)
            observer(Read(9, 0, false));
    });
    a.join();
    b.join();
    // Each exchange takes two rows, a request and an answer, the unanswered ones too: 30 exchanges
    // give 60 rows.
    ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 60; }, 3000))
        << list->GetItemCount();
    // Request and answer rows; the newest last.
    const unsigned last = list->GetItemCount() - 1;
    EXPECT_EQ("→ запрос", Cell(list, 0, 2));
    EXPECT_EQ("19200/2", Cell(list, 0, 3));
    EXPECT_EQ("← ответ", Cell(list, 1, 2));
    // The newest entry's request sits on the second-to-last row, with its answer row below it.
    EXPECT_EQ(HexBytes(AppJournal()->After(0, 100).back().record.request),
              Cell(list, last - 1, 4));
    const std::string lastMeaning = AppJournal()->After(0, 100).back().answerText;
    // rfind at position 0 matches only at the start, so the cell must begin with the entry's
    // meaning.
    EXPECT_EQ(0u, Cell(list, last, 5).rfind(lastMeaning, 0));

    // Three health rows: the whole line, then address 5, then address 9.
    ASSERT_TRUE(PumpUntil([&] { return health->GetItemCount() == 3; }, 3000));
    EXPECT_EQ("вся линия", Cell(health, 0, 1));
    // 30 requests in all, of which 20 were answered and 10 got nothing.
    EXPECT_EQ("30", Cell(health, 0, 2));
    EXPECT_EQ("20", Cell(health, 0, 4));
    EXPECT_EQ("10", Cell(health, 0, 5));
    EXPECT_EQ("5", Cell(health, 1, 1));
    // Each of the 20 answers carried 4000 µs, so all three figures in this cell are 4.0.
    EXPECT_EQ("4.0 / 4.0 / 4.0", Cell(health, 1, 8));
    EXPECT_EQ("9", Cell(health, 2, 1));
    EXPECT_NE(std::string::npos, Cell(health, 2, 9).find("Ни одного байта в ответ"));

    // Pause: the list stands, the journal goes on.
    auto* pause = In<wxToggleButton>(window, JournalWindow::ID_PAUSE);
    ASSERT_NE(nullptr, pause);
    // SetValue raises no event, so the toggle event is sent by hand, as a click would send it.
    pause->SetValue(true);
    wxCommandEvent toggled(wxEVT_TOGGLEBUTTON, JournalWindow::ID_PAUSE);
    toggled.SetEventObject(pause);
    pause->ProcessWindowEvent(toggled);
    EXPECT_EQ("Продолжить", Utf8(pause->GetLabel()));
    // One exchange during the pause leaves the list at 60 rows, while the journal still moves on
    // to first + 31.
    observer(Read(5, 0x0801, true));
    guitest::Pump(300);
    EXPECT_EQ(60u, list->GetItemCount());
    EXPECT_EQ(first + 31, AppJournal()->LastNumber());
    pause->SetValue(false);
    pause->ProcessWindowEvent(toggled);
    // Once resumed, the exchange held back during the pause reaches the list, giving 62 rows.
    ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 62; }, 3000));

    // Saved as text and as a capture: what the journal holds.
    char pattern[] = "/tmp/uljwXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    ASSERT_TRUE(window->SaveText(dir + "/j.txt"));
    ASSERT_TRUE(window->SaveCapture(dir + "/j.pcap"));
    std::ifstream text(dir + "/j.txt");
    std::stringstream all;
    all << text.rdbuf();
    EXPECT_NE(std::string::npos, all.str().find("ответ 0x0801, через 4.0 мс"));
    EXPECT_NE(std::string::npos, all.str().find("# вся линия: запросов 31"));
    std::ifstream capture(dir + "/j.pcap", std::ios::binary | std::ios::ate);
    // 31 requests of 8 bytes, 21 answers of 7, each with 28 bytes of headers.
    EXPECT_EQ(24 + 31 * (28 + 8) + 21 * (28 + 7), static_cast<long>(capture.tellg()));
    {
        // Records message boxes instead of showing them, so the failed save can be checked without
        // a modal loop.
        guitest::DialogRecorder boxes;
        EXPECT_FALSE(window->SaveText(dir + "/none/j.txt"));
        ASSERT_EQ(1u, boxes.Records().size());
        EXPECT_NE(std::string::npos, Utf8(boxes.Records()[0].message).find("нет такой папки"));
    }
    serialtest::RemoveTree(dir);

    // Clear: list and health start over.
    guitest::Click(In<wxButton>(window, JournalWindow::ID_CLEAR));
    EXPECT_EQ(0u, list->GetItemCount());
    ASSERT_EQ(1u, health->GetItemCount());
    EXPECT_EQ("0", Cell(health, 0, 2));

    // Closed: work already going on stops recording, new work gets nothing.
    window->Close();
    guitest::Pump(50);
    EXPECT_EQ(nullptr, wxWindow::FindWindowByName("JournalWindow", frame_));
    EXPECT_FALSE(AppJournalObserver());
    const uint64_t before = AppJournal()->LastNumber();
    observer(Read(5, 0x0801, true));
    EXPECT_EQ(before, AppJournal()->LastNumber());
}

TEST_F(JournalWindowTest, TheViewIsCappedAndKeepsTheNewest)
{
    JournalWindow* window = Open();
    ASSERT_NE(nullptr, window);
    auto* list = In<wxDataViewListCtrl>(window, JournalWindow::ID_LIST);
    const ExchangeObserver observer = AppJournalObserver();
    const uint64_t before = AppJournal()->LastNumber();
    // 300 exchanges more than the view keeps. Addresses cycle through 1..200, and the state is the
    // index cut to 16 bits.
    const size_t total = JournalWindow::kViewExchanges + 300;
    for (size_t i = 0; i < total; ++i)
        observer(Read(1 + static_cast<int>(i % 200), static_cast<uint16_t>(i), true));
    // The journal keeps every exchange, as LastNumber shows; the cap applies to the view alone.
    ASSERT_TRUE(PumpUntil([&] { return AppJournal()->LastNumber() == before + total; }, 1000));
    guitest::Pump(300);
    // Drain moves the records still waiting into the list at once.
    window->Drain();
    // Two rows for each of the newest kViewExchanges exchanges; the oldest 300 have gone.
    EXPECT_EQ(2 * JournalWindow::kViewExchanges, list->GetItemCount());
    const JournalEntry newest = AppJournal()->After(0, 1).back();
    // The last row holds the newest entry's answer bytes, so the cut dropped rows from the old
    // end.
    EXPECT_EQ(HexBytes(newest.record.answer), Cell(list, list->GetItemCount() - 1, 4));
    window->Close();
    guitest::Pump(50);
}

// A gateway's read and a flood, as their rows show them: the Modbus TCP
// header and unit under «TCP», the flood's first bytes and what was cut.
TEST_F(JournalWindowTest, ModbusTcpRowsAndAFloodThatWasCut)
{
    JournalWindow* window = Open();
    ASSERT_NE(nullptr, window);
    auto* list = In<wxDataViewListCtrl>(window, JournalWindow::ID_LIST);
    const ExchangeObserver observer = AppJournalObserver();
    ExchangeRecord tcp = Read(5, 0x0801, true);
    // A Modbus TCP frame: a 7-byte header (transaction 0, protocol 0, length 6 or 5, unit 5) comes
    // before the same read PDU, with no CRC.
    tcp.framing = RecordFraming::ModbusTcp;
    tcp.request = {0, 0, 0, 0, 0, 6, 5, 0x04, 0x00, 0x01, 0x00, 0x01};
    tcp.answer = {0, 0, 0, 0, 0, 5, 5, 0x04, 0x02, 0x08, 0x01};
    observer(tcp);
    // Bytes that came with no request: 5000 of them, an empty request and a Garbled outcome.
    ExchangeRecord flood;
    flood.sentAt = flood.answeredAt = std::chrono::system_clock::now();
    flood.setting = {19200, 2};
    flood.answer.assign(5000, 0x55);
    flood.outcome.reply = Reply::Garbled;
    observer(flood);
    window->Drain();
    // Two rows for the TCP exchange, and for the flood only an answer row, since it has no
    // request.
    ASSERT_EQ(3u, list->GetItemCount());
    EXPECT_EQ("TCP", Cell(list, 0, 3));
    EXPECT_EQ("00 00 00 00 00 06 05 04 00 01 00 01", Cell(list, 0, 4));
    EXPECT_EQ("чтение состояния, адрес 5", Cell(list, 0, 5));
    EXPECT_EQ("ответ 0x0801, через 4.0 мс", Cell(list, 1, 5));
    EXPECT_EQ("19200/2", Cell(list, 2, 3));
    // The first 1024 bytes are shown as two hex digits each, with a space between: 1024 × 3 − 1 =
    // 3071 characters.
    EXPECT_EQ(1024u * 3 - 1, Cell(list, 2, 4).size());
    // 5000 − 1024 = 3976 bytes were dropped, and the meaning gives both counts.
    EXPECT_EQ("байты без запроса: 1024 байта; сохранены первые 1024 байта, отброшено ещё 3976 байт",
              Cell(list, 2, 5));
    window->Close();
    guitest::Pump(50);
}

// The send button's read, with the journal window open: its bytes are the
// line's, and the meaning is the window's result.
TEST_F(JournalWindowTest, TheWindowsReadIsJournalledByteForByte)
{
    // An emulated line with one detector at address 1 (0x0801, 19200/2). The symlink ttyUSB0 in a
    // private directory set through SetDeviceDirectory is where the port search finds it.
    emu::DetectorLine line({{1, 0x0801, 19200, 2}});
    line.Start();
    char pattern[] = "/tmp/uljrXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern, device = dir + "/ttyUSB0";
    ASSERT_EQ(0, symlink(line.SlavePath().c_str(), device.c_str()));
    serial_testing::SetDeviceDirectory(dir);
    // The port search first, then item 1 of the command choice, which the request text checked
    // below shows to be the state read.
    guitest::Click(guitest::Find<wxButton>(UlmarFrame::ID_BUTTON1));
    guitest::Choose(guitest::Find<wxChoice>(UlmarFrame::ID_CHOICE6), 1);

    JournalWindow* window = Open();
    ASSERT_NE(nullptr, window);
    const uint64_t before = AppJournal()->LastNumber();
    guitest::Click(guitest::Find<wxButton>(UlmarFrame::ID_BUTTON2));
    // One press gives one entry, whose bytes must equal what the emulator received and sent back.
    ASSERT_EQ(before + 1, AppJournal()->LastNumber());
    const JournalEntry e = AppJournal()->After(before, 1).at(0);
    ASSERT_EQ(1u, line.Frames().size());
    EXPECT_EQ(line.Frames()[0], e.record.request);
    ASSERT_EQ(1u, line.Answers().size());
    EXPECT_EQ(line.Answers()[0], e.record.answer);
    EXPECT_EQ("чтение состояния, адрес 1", e.requestText);
    EXPECT_EQ("ответ 0x0801", e.answerText);
    auto* list = In<wxDataViewListCtrl>(window, JournalWindow::ID_LIST);
    ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 2; }, 3000));
    EXPECT_EQ("01 04 00 01 00 01 60 0A", Cell(list, 0, 4));
    // Under the port the read went to.
    EXPECT_EQ(device, e.line);
    // The entry is filed under the symlink path the program opened, not under the emulator's slave
    // path.
    EXPECT_EQ(device, Cell(list, 0, 1));

    // Closed: the next read goes without a journal.
    window->Close();
    guitest::Pump(50);
    // After the close the read still goes out, as the second frame shows, but no entry is added.
    guitest::Click(guitest::Find<wxButton>(UlmarFrame::ID_BUTTON2));
    EXPECT_EQ(2u, line.Frames().size());
    EXPECT_EQ(before + 1, AppJournal()->LastNumber());
    line.Stop();
    unlink(device.c_str());
    rmdir(dir.c_str());
}

// Two lines at once, as the scan of two ports would be, each link on its
// own thread with its own observer: every row names its line, the health
// has a block for each under its name, and saved for Wireshark each line
// is an interface of its own.
TEST_F(JournalWindowTest, TwoLinesEachNamedInTheRowsAndAHealthBlockEach)
{
    emu::DetectorLine first({{5, 0x0801, 19200, 2}});
    emu::DetectorLine second({{9, 0x0800, 19200, 2}});
    first.Start();
    second.Start();
    JournalWindow* window = Open();
    ASSERT_NE(nullptr, window);
    auto* list = In<wxDataViewListCtrl>(window, JournalWindow::ID_LIST);
    auto* health = In<wxDataViewListCtrl>(window, JournalWindow::ID_HEALTH);
    const uint64_t before = AppJournal()->LastNumber();

    // Each worker holds its line through LineHold and opens a link whose observer is named after
    // the device. It makes three answered reads, then one read of an absent address with a 100 ms
    // first-byte wait so the silence ends quickly.
    auto work = [](const std::string& device, int address, int silent) {
        LineHold hold;
        ASSERT_TRUE(hold.Take(device.c_str()));
        DetectorLink link;
        ASSERT_TRUE(link.Open(hold, device.c_str(), {19200, 2}));
        link.SetObserver(AppJournalObserver(device));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Reply::Ok, link.ReadState(address).reply);
        ExchangeTiming quick;
        quick.firstByteMicros = 100000;
        link.SetTiming(quick);
        EXPECT_EQ(Reply::Silent, link.ReadState(silent).reply);
    };
    const std::string a = first.SlavePath(), b = second.SlavePath();
    // Addresses 30 and 31 are absent on both emulators, so each line gets three Ok reads and one
    // Silent read.
    std::thread one(work, a, 5, 30), two(work, b, 9, 31);
    one.join();
    two.join();
    // Eight exchanges, four per line, which gives 16 rows below.
    ASSERT_EQ(before + 8, AppJournal()->LastNumber());
    ASSERT_TRUE(PumpUntil([&] { return list->GetItemCount() == 16; }, 3000))
        << list->GetItemCount();
    // Each row's line is the one its bytes went on: 05 and 1E (30) on the
    // first, 09 and 1F (31) on the second.
    std::map<std::string, std::set<std::string>> addressesOn;
    // The first two hex characters of the bytes column are the address; answer rows of the silent
    // reads hold no bytes and show --.
    for (int row = 0; row < list->GetItemCount(); ++row)
        addressesOn[Cell(list, static_cast<unsigned>(row), 1)].insert(
            Cell(list, static_cast<unsigned>(row), 4).substr(0, 2));
    EXPECT_EQ((std::set<std::string>{"05", "1E", "--"}), addressesOn[a]);
    EXPECT_EQ((std::set<std::string>{"09", "1F", "--"}), addressesOn[b]);
    EXPECT_EQ(2u, addressesOn.size());

    // A block per line, in the order the lines came: its name on the row
    // of the whole line, then its detectors.
    ASSERT_TRUE(PumpUntil([&] { return health->GetItemCount() == 6; }, 3000))
        << health->GetItemCount();
    // Blocks follow the order in which the lines first reached the journal, which the two threads
    // leave open, so each block is found at row 0 or row 3.
    const bool firstCameFirst = Cell(health, 0, 0) == a;
    for (const auto& [device, at, address, silent] :
         {std::make_tuple(a, firstCameFirst ? 0u : 3u, "5", "30"),
          std::make_tuple(b, firstCameFirst ? 3u : 0u, "9", "31")}) {
        SCOPED_TRACE(device);
        EXPECT_EQ(device, Cell(health, at, 0));
        EXPECT_EQ("вся линия", Cell(health, at, 1));
        // Per line: 4 requests, 3 answered, 1 silent. The next row is the answering address, and
        // the one after it the silent one.
        EXPECT_EQ("4", Cell(health, at, 2));
        EXPECT_EQ("3", Cell(health, at, 4));
        EXPECT_EQ("1", Cell(health, at, 5));
        // Only a block's first row names its line; its detector rows leave that column empty.
        EXPECT_EQ("", Cell(health, at + 1, 0));
        EXPECT_EQ(address, Cell(health, at + 1, 1));
        EXPECT_EQ("3", Cell(health, at + 1, 4));
        EXPECT_EQ(silent, Cell(health, at + 2, 1));
        EXPECT_EQ("0", Cell(health, at + 2, 3));
    }

    char pattern[] = "/tmp/uljlXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    const std::string dir = pattern;
    ASSERT_TRUE(window->SaveCapture(dir + "/j.pcapng"));
    // tshark prints each packet's interface name, and sort with uniq -c counts the packets per
    // interface.
    std::FILE* p = popen(("tshark -r " + dir + "/j.pcapng -T fields -e frame.interface_name "
                          "2>/dev/null | sort | uniq -c").c_str(), "r");
    ASSERT_NE(nullptr, p);
    std::string counted;
    char buffer[512];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        counted.append(buffer, n);
    pclose(p);
    // Each line: 4 requests, 3 answers.
    EXPECT_NE(std::string::npos, counted.find("7 " + a + "\n")) << counted;
    EXPECT_NE(std::string::npos, counted.find("7 " + b + "\n")) << counted;
    ASSERT_TRUE(window->SaveText(dir + "/j.txt"));
    std::ifstream text(dir + "/j.txt");
    std::stringstream all;
    all << text.rdbuf();
    // The text names each line in a header, directly followed by that line's whole-line count.
    EXPECT_NE(std::string::npos, all.str().find("# Состояние линии " + a + "\n# вся линия: запросов 4"));
    EXPECT_NE(std::string::npos, all.str().find("# Состояние линии " + b + "\n# вся линия: запросов 4"));
    serialtest::RemoveTree(dir);

    // Cleared: one empty block again.
    guitest::Click(In<wxButton>(window, JournalWindow::ID_CLEAR));
    ASSERT_EQ(1u, health->GetItemCount());
    EXPECT_EQ("вся линия", Cell(health, 0, 1));
    EXPECT_EQ("0", Cell(health, 0, 2));
    window->Close();
    guitest::Pump(50);
}

}  // namespace
