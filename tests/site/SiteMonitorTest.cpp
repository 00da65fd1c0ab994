// The site monitor over two emulated lines on pseudo-terminals: both
// watched at once under one flat list, a line that cannot be taken while
// the other goes on, a line pulled out and put back, resets sent on the
// right line, each line's exchanges to its own observer, and a quick stop.
#include "support/PtyDir.h"
#include "detector/Protocol.h"
#include "emulator/DetectorLine.h"
#include "serial/SerialGate.h"
#include "site/SiteMonitor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using K = MonitorEventKind;

class SiteMonitorTest : public ::testing::Test {
protected:
    emu::DetectorLine& AddLine(std::vector<emu::DetectorConfig> detectors)
    {
        lines.emplace_back(new emu::DetectorLine(std::move(detectors)));
        lines.back()->SetWireTiming(true);
        lines.back()->Start();
        return *lines.back();
    }

    static MonitorTarget At(const std::string& port, int address, std::string name = "")
    {
        MonitorTarget t;
        t.address = address;
        t.name = std::move(name);
        t.port = port;
        return t;
    }

    // Collects events until one since the last Mark satisfies want (kept
    // in `found`), or the time is up. Two lines' events come woven: the one
    // waited for may be in the batch of an earlier wait.
    bool WaitFor(SiteMonitor& m, const std::function<bool(const MonitorEvent&)>& want,
                 int timeoutMs = 5000)
    {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (const MonitorEvent& e : m.TakeEvents())
                events.push_back(e);
            for (size_t i = mark; i < events.size(); ++i)
                if (want(events[i])) {
                    found = events[i];
                    return true;
                }
            if (Clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // What comes after this is what the next waits look for.
    void Mark(SiteMonitor& m)
    {
        for (const MonitorEvent& e : m.TakeEvents())
            events.push_back(e);
        mark = events.size();
    }

    static std::function<bool(const MonitorEvent&)> Is(K kind, size_t line, int address = 0)
    {
        return [kind, line, address](const MonitorEvent& e) {
            return e.kind == kind && e.line == line && e.address == address;
        };
    }

    size_t Count(K kind, size_t line, int address = 0) const
    {
        size_t n = 0;
        for (const MonitorEvent& e : events)
            n += e.kind == kind && e.line == line && e.address == address;
        return n;
    }

    std::string Dump() const
    {
        std::string text;
        for (const MonitorEvent& e : events)
            text += "line " + std::to_string(e.line) + " address " + std::to_string(e.address) +
                    " target " + std::to_string(e.target) + ": " + EventText(e) + "\n";
        return text;
    }

    std::vector<MonitorEvent> events;
    size_t mark = 0;  // the waits look at events[mark...]
    MonitorEvent found;
    std::vector<std::unique_ptr<emu::DetectorLine>> lines;
};

bool IsStandbyWrite(const emu::Bytes& f)
{
    return f.size() == 8 && f[1] == 0x06 && f[2] == 0 && f[3] == 2;
}

size_t StandbyWrites(const emu::DetectorLine& line)
{
    size_t n = 0;
    for (const emu::Bytes& f : line.Frames())
        n += IsStandbyWrite(f);
    return n;
}

}  // namespace

// Two lines, the same address on both: each answer is told apart by its
// line, the flat indexes follow the list (lines interleaved), the walk
// count covers the site and each line, and the stop is quick on both.
TEST_F(SiteMonitorTest, WatchesTwoLinesAtOnceUnderOneList)
{
    emu::DetectorLine& a = AddLine({{1, 0x0000}, {2, 0x0000}});
    emu::DetectorLine& b = AddLine({{1, 0x0800}, {3, 0x0000}});
    SiteMonitorOptions o;
    o.targets = {At(a.SlavePath(), 1, "А1"), At(b.SlavePath(), 1, "Б1"), At(a.SlavePath(), 2),
                 At(b.SlavePath(), 3)};
    SiteMonitor m(o);
    std::atomic<int> notified{0};
    m.SetNotify([&notified] { ++notified; });
    ASSERT_EQ(ERR_NONE, m.Start());
    EXPECT_TRUE(m.Running());
    EXPECT_EQ((std::vector<std::string>{a.SlavePath(), b.SlavePath()}), m.Ports());
    ASSERT_TRUE(WaitFor(m, Is(K::First, 0, 1)));
    ASSERT_TRUE(WaitFor(m, Is(K::First, 1, 1)));
    WaitFor(m, Is(K::First, 0, 2), 1000);
    WaitFor(m, Is(K::First, 1, 3), 1000);
    EXPECT_GT(notified.load(), 0);
    // Which line answered shows in the state and the flat index.
    for (const MonitorEvent& e : events) {
        ASSERT_EQ(K::First, e.kind) << EventText(e);
        const size_t want = e.line == 0 ? (e.address == 1 ? 0 : 2) : (e.address == 1 ? 1 : 3);
        EXPECT_EQ(want, e.target) << e.line << " " << e.address;
        if (e.address == 1) {
            EXPECT_EQ(e.line == 0 ? 0x0000 : 0x0800, e.state) << e.line;
        }
    }
    for (size_t t = 0; t < 4; ++t)
        EXPECT_EQ(1u, std::count_if(events.begin(), events.end(), [t](const MonitorEvent& e) {
                      return e.kind == K::First && e.target == t;
                  })) << t;

    // The walk reaches detector 1 of line A and detector 3 of line B.
    a.SetState(0, ST_FIRE);
    b.SetState(1, ST_FIRE);
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 0, 1)));
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 1, 3))) << Dump();
    const MonitorSnapshot s = m.Snapshot();
    ASSERT_EQ(4u, s.detectors.size());
    ASSERT_EQ(2u, s.lines.size());
    EXPECT_EQ((std::vector<size_t>{0, 1, 0, 1}),
              (std::vector<size_t>{s.detectors[0].line, s.detectors[1].line, s.detectors[2].line,
                                   s.detectors[3].line}));
    EXPECT_EQ("А1", s.detectors[0].target.name);
    EXPECT_EQ("Б1", s.detectors[1].target.name);
    EXPECT_TRUE(s.detectors[0].walk.Tested());
    EXPECT_FALSE(s.detectors[1].walk.Tested());
    EXPECT_FALSE(s.detectors[2].walk.Tested());
    EXPECT_TRUE(s.detectors[3].walk.Tested());
    EXPECT_EQ("проверено 2 из 4", WalkSummaryText(s.Summary()));
    EXPECT_EQ(1u, s.SummaryOf(0).tested);
    EXPECT_EQ(2u, s.SummaryOf(0).total);
    EXPECT_EQ(1u, s.SummaryOf(1).tested);
    EXPECT_EQ(2u, s.SummaryOf(1).total);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(s.lines[i].running) << i;
        EXPECT_EQ(ERR_NONE, s.lines[i].error) << i;
        EXPECT_GT(s.lines[i].cycles, 0u) << i;
        EXPECT_GT(s.lines[i].medianCycleMicros, 0) << i;
        EXPECT_EQ(s.lines[i].port, s.lines[i].identity) << i;  // no by-id name links to a pty
    }
    EXPECT_EQ(lines[0]->SlavePath(), s.lines[0].port);
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.lineAway);
    EXPECT_EQ(std::min(s.lines[0].cycles, s.lines[1].cycles), s.cycles);
    EXPECT_EQ(std::max(s.lines[0].medianCycleMicros, s.lines[1].medianCycleMicros),
              s.medianCycleMicros);

    // The walk starts again on every line.
    m.RestartWalkTest();
    const MonitorSnapshot again = m.Snapshot();
    EXPECT_EQ(0u, again.Summary().tested);
    EXPECT_EQ(4u, again.Summary().total);
    EXPECT_GT(again.walkStartedAt, s.walkStartedAt);

    // Both held while it runs; both free within one exchange of the stop.
    LineHold other;
    EXPECT_FALSE(other.Take(a.SlavePath().c_str()));
    EXPECT_FALSE(other.Take(b.SlavePath().c_str()));
    const Clock::time_point asked = Clock::now();
    m.Stop();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count(),
              300);
    EXPECT_FALSE(m.Running());
    LineHold freeA, freeB;
    EXPECT_TRUE(freeA.Take(a.SlavePath().c_str()));
    EXPECT_TRUE(freeB.Take(b.SlavePath().c_str()));
}

// A line whose port is missing or busy is reported once, with its reason,
// and the other line is watched all the same; with no line to take the
// start fails.
TEST_F(SiteMonitorTest, LineThatCannotBeTakenIsReportedOnceAndTheOthersGoOn)
{
    serialtest::PtyDir dir;
    emu::DetectorLine& good = AddLine({{1, 0x0000}});
    emu::DetectorLine& busy = AddLine({{1, 0x0000}});
    const int holder = open(busy.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(0, flock(holder, LOCK_EX | LOCK_NB));
    const std::string missing = dir.At("ttyUSB7");

    SiteMonitorOptions o;
    o.targets = {At(missing, 4), At(good.SlavePath(), 1), At(busy.SlavePath(), 1),
                 At(missing, 5)};
    SiteMonitor m(o);
    ASSERT_EQ(ERR_NONE, m.Start());
    ASSERT_TRUE(WaitFor(m, Is(K::First, 1, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WaitFor(m, [](const MonitorEvent&) { return false; }, 100);
    EXPECT_EQ(1u, Count(K::LineFailed, 0));
    EXPECT_EQ(1u, Count(K::LineFailed, 2));
    EXPECT_EQ(0u, Count(K::LineFailed, 1));
    for (const MonitorEvent& e : events) {
        if (e.kind != K::LineFailed)
            continue;
        EXPECT_EQ(MonitorEvent::npos, e.target);
        EXPECT_EQ(ERR_CONNECT, e.error);
        EXPECT_EQ(e.text, EventText(e));
        if (e.line == 0) {
            EXPECT_EQ("Порт " + missing + " не найден", e.text);
        } else {
            EXPECT_EQ("Порт " + busy.SlavePath() + " занят другой программой или не открывается",
                      e.text);
        }
    }
    EXPECT_FALSE(busy.WaitForFrames(1, 100));  // nothing sent to a port someone holds

    const MonitorSnapshot s = m.Snapshot();
    ASSERT_EQ(3u, s.lines.size());
    EXPECT_TRUE(s.running);
    EXPECT_EQ(ERR_NONE, s.error);  // a line runs
    EXPECT_FALSE(s.lines[0].running);
    EXPECT_EQ(ERR_CONNECT, s.lines[0].error);
    EXPECT_EQ("Порт " + missing + " не найден", s.lines[0].errorText);
    EXPECT_TRUE(s.lines[1].running);
    EXPECT_FALSE(s.lines[2].running);
    EXPECT_EQ(ERR_CONNECT, s.lines[2].error);
    EXPECT_TRUE(s.detectors[1].seen);
    for (size_t i : {0u, 2u, 3u}) {
        EXPECT_FALSE(s.detectors[i].seen) << i;
        EXPECT_EQ(0u, s.detectors[i].health.answers) << i;
    }
    EXPECT_EQ(0u, s.detectors[3].line);
    m.Stop();
    close(holder);

    // Nothing to take at all: refused, and still says why.
    SiteMonitorOptions none;
    none.targets = {At(missing, 1)};
    SiteMonitor n(none);
    EXPECT_EQ(ERR_CONNECT, n.Start());
    EXPECT_FALSE(n.Running());
    const std::vector<MonitorEvent> why = n.TakeEvents();
    ASSERT_EQ(1u, why.size());
    EXPECT_EQ(K::LineFailed, why[0].kind);
    EXPECT_EQ(ERR_CONNECT, n.Snapshot().error);

    // A port the caller could not find at all (deviceOf gives nothing).
    SiteMonitorOptions unknown;
    unknown.targets = {At("COM9", 1), At(good.SlavePath(), 1)};
    unknown.deviceOf = [](const std::string& port) {
        return port == "COM9" ? std::string() : port;
    };
    SiteMonitor u(unknown);
    ASSERT_EQ(ERR_NONE, u.Start());
    events.clear();
    mark = 0;
    ASSERT_TRUE(WaitFor(u, Is(K::First, 1, 1)));
    EXPECT_EQ(1u, Count(K::LineFailed, 0));
    EXPECT_EQ("Порт COM9 не найден", u.Snapshot().lines[0].errorText);
    u.Stop();

    // The same converter under two names: one line, the second name refused
    // as such (not as busy), and nothing polled twice.
    serialtest::PtyDir names;
    names.Link("usb-Ulmar_RS485-if00-port0", good.SlavePath());
    SiteMonitorOptions twice;
    twice.targets = {At(good.SlavePath(), 1), At(names.At("usb-Ulmar_RS485-if00-port0"), 1)};
    SiteMonitor t(twice);
    ASSERT_EQ(ERR_NONE, t.Start());
    events.clear();
    mark = 0;
    ASSERT_TRUE(WaitFor(t, Is(K::LineFailed, 1)));
    EXPECT_EQ("Порт " + names.At("usb-Ulmar_RS485-if00-port0") + " - та же линия, что " +
                  good.SlavePath(),
              found.text);
    ASSERT_TRUE(WaitFor(t, Is(K::First, 0, 1)));
    EXPECT_TRUE(t.Snapshot().lines[0].running);
    t.Stop();

    SiteMonitor empty(SiteMonitorOptions{});
    EXPECT_EQ(ERR_CREATE, empty.Start());
}

// A line this program holds already (another window's request, say) is
// refused as the program's own, not blamed on another program; freed,
// the same port is taken.
TEST_F(SiteMonitorTest, ALineThisProgramHoldsIsNamedAsItsOwn)
{
    emu::DetectorLine& good = AddLine({{1, 0x0000}});
    emu::DetectorLine& held = AddLine({{1, 0x0000}});
    LineHold holder;
    ASSERT_TRUE(holder.Take(held.SlavePath().c_str()));
    SiteMonitorOptions o;
    o.targets = {At(good.SlavePath(), 1), At(held.SlavePath(), 1)};
    {
        SiteMonitor m(o);
        ASSERT_EQ(ERR_NONE, m.Start());
        ASSERT_TRUE(WaitFor(m, Is(K::LineFailed, 1))) << Dump();
        EXPECT_EQ("Порт " + held.SlavePath() + " уже открыт этой программой", found.text);
        EXPECT_EQ(found.text, m.Snapshot().lines[1].errorText);
        m.Stop();
    }
    EXPECT_FALSE(held.WaitForFrames(1, 100));
    holder.Release();
    events.clear();
    mark = 0;
    SiteMonitor m(o);
    ASSERT_EQ(ERR_NONE, m.Start());
    EXPECT_TRUE(WaitFor(m, Is(K::First, 1, 1))) << Dump();
    m.Stop();
}

// One converter pulled out and put back under its by-id name: its line is
// away and back (one event each, naming it), its detectors lost and back,
// while the other line answers throughout; the report names that line by
// its by-id link.
TEST_F(SiteMonitorTest, LinePulledOutAndPutBackWhileTheOtherGoesOn)
{
    serialtest::PtyDir dir;
    emu::DetectorLine& stays = AddLine({{1, 0x0000}});
    emu::DetectorLine& pulled = AddLine({{2, 0x0000}});
    const std::string name = "usb-Ulmar_RS485-if00-port0";
    dir.Link(name, pulled.SlavePath());
    const std::string port = dir.At(name);

    SiteMonitorOptions o;
    o.targets = {At(stays.SlavePath(), 1), At(port, 2)};
    SiteMonitor m(o);
    ASSERT_EQ(ERR_NONE, m.Start());
    ASSERT_TRUE(WaitFor(m, Is(K::First, 1, 2)));
    WaitFor(m, Is(K::First, 0, 1), 1000);

    pulled.Unplug();
    dir.Unlink(name);
    ASSERT_TRUE(WaitFor(m, Is(K::LineAway, 1), 2000));
    ASSERT_TRUE(WaitFor(m, Is(K::Lost, 1, 2), 1000));
    MonitorSnapshot s = m.Snapshot();
    EXPECT_TRUE(s.lineAway);
    EXPECT_TRUE(s.lines[1].lineAway);
    EXPECT_FALSE(s.lines[0].lineAway);
    const unsigned long long answers = s.detectors[0].health.answers;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(m.Snapshot().detectors[0].health.answers, answers + 3);  // the other goes on

    Mark(m);
    pulled.Replug();
    dir.Link(name, pulled.SlavePath());
    ASSERT_TRUE(WaitFor(m, Is(K::LineBack, 1), 3000));
    ASSERT_TRUE(WaitFor(m, Is(K::Back, 1, 2), 3000));
    EXPECT_EQ(1u, Count(K::LineAway, 1));
    EXPECT_EQ(1u, Count(K::LineBack, 1));
    EXPECT_EQ(0u, Count(K::LineAway, 0));
    EXPECT_EQ(0u, Count(K::Lost, 0, 1));
    for (const MonitorEvent& e : events)
        EXPECT_NE(K::Ended, e.kind);
    s = m.Snapshot();
    EXPECT_FALSE(s.lineAway);
    EXPECT_EQ(port, s.lines[1].port);
    m.Stop();
}

// A reset asked for by flat index goes out on that detector's line only;
// the broadcast goes out on every line. Each line's exchanges reach the
// observer made for its port, and only that one.
TEST_F(SiteMonitorTest, ResetsAndExchangesStayOnTheirLine)
{
    emu::DetectorLine& a = AddLine({{5, 0x0801}, {7, 0x0000}});
    emu::DetectorLine& b = AddLine({{5, 0x0801}, {8, 0x0000}});
    SiteMonitorOptions o;
    o.targets = {At(a.SlavePath(), 5), At(b.SlavePath(), 5), At(a.SlavePath(), 7),
                 At(b.SlavePath(), 8)};
    std::mutex mutex;
    std::vector<std::string> made;                     // ports the factory was asked for
    std::map<std::string, std::set<int>> addressesOf;  // port -> addresses its observer saw
    SiteMonitor m(o);  // after what its observers fill
    m.SetObserverFactory([&](const std::string& port) -> ExchangeObserver {
        made.push_back(port);
        return [&mutex, &addressesOf, port](const ExchangeRecord& r) {
            std::lock_guard<std::mutex> lock(mutex);
            addressesOf[port].insert(r.address);
        };
    });
    ASSERT_EQ(ERR_NONE, m.Start());
    EXPECT_EQ((std::vector<std::string>{a.SlavePath(), b.SlavePath()}), made);
    ASSERT_TRUE(WaitFor(m, Is(K::First, 0, 5)));
    ASSERT_TRUE(WaitFor(m, Is(K::First, 1, 5)));
    WaitFor(m, Is(K::First, 0, 7), 1000);
    WaitFor(m, Is(K::First, 1, 8), 1000);
    Mark(m);
    m.RequestStandby(1);
    ASSERT_TRUE(WaitFor(m, Is(K::Reset, 1, 5)));
    EXPECT_TRUE(found.resetOk);
    EXPECT_EQ(1u, found.target);
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 1, 5)));
    EXPECT_EQ(0u, StandbyWrites(a));
    EXPECT_EQ(1u, StandbyWrites(b));
    EXPECT_EQ(0u, Count(K::Change, 0, 5));

    Mark(m);
    m.RequestStandbyAll();
    ASSERT_TRUE(WaitFor(m, Is(K::Reset, 0)));
    ASSERT_TRUE(WaitFor(m, Is(K::Reset, 1)));
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 0, 5)));
    const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    while (!m.ResetsDone() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(m.ResetsDone());
    m.Stop();
    EXPECT_EQ(1u, StandbyWrites(a));
    EXPECT_EQ(2u, StandbyWrites(b));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ((std::set<int>{0, 5, 7}), addressesOf[a.SlavePath()]);
    EXPECT_EQ((std::set<int>{0, 5, 8}), addressesOf[b.SlavePath()]);
}

// One line under the site monitor: the snapshot's single-line fields are
// that line's, as a line monitor's are, so the code of one line reads it
// as before.
TEST_F(SiteMonitorTest, OneLineSnapshotIsThatLinesOwn)
{
    emu::DetectorLine& a = AddLine({{1, 0x0000}});
    SiteMonitorOptions o;
    o.targets = {At(a.SlavePath(), 1)};
    SiteMonitor m(o);
    ASSERT_EQ(ERR_NONE, m.Start());
    ASSERT_TRUE(WaitFor(m, Is(K::First, 0, 1)));
    const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
    while (m.Snapshot().cycles < 3 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const MonitorSnapshot s = m.Snapshot();
    ASSERT_EQ(1u, s.lines.size());
    EXPECT_EQ(a.SlavePath(), s.device);
    EXPECT_TRUE(s.running);
    EXPECT_GE(s.cycles, 3u);
    EXPECT_LE(s.lines[0].cycles, s.cycles);  // read a moment before
    EXPECT_GT(s.medianCycleMicros, 0);
    EXPECT_NE(WallTime{}, s.startedAt);
    m.Stop();
    const MonitorSnapshot after = m.Snapshot();
    EXPECT_FALSE(after.running);
    EXPECT_FALSE(after.lines[0].running);
    EXPECT_EQ(ERR_NONE, after.error);
    EXPECT_EQ(after.cycles, after.lines[0].cycles);
}

// What opens but is no serial line is refused at the start, once, with its
// reason, and never counts as back; a converter whose name comes back as
// such a thing is still away, and back once it is a line again.
TEST_F(SiteMonitorTest, WhatIsNoSerialLineIsRefusedAndNeverBack)
{
    serialtest::PtyDir dir;
    emu::DetectorLine& good = AddLine({{1, 0x0000}});
    emu::DetectorLine& pulled = AddLine({{2, 0x0000}});
    dir.PlainFile("plain");
    ASSERT_EQ(0, mkfifo(dir.At("fifo").c_str(), 0600));
    const std::string name = "usb-Ulmar_RS485-if00-port0";
    dir.Link(name, pulled.SlavePath());
    const std::vector<std::string> none = {"/dev/null", dir.At("plain"), dir.At("fifo")};

    SiteMonitorOptions o;
    o.targets = {At(good.SlavePath(), 1), At(none[0], 1), At(none[1], 1), At(none[2], 1),
                 At(dir.At(name), 2)};
    SiteMonitor m(o);
    ASSERT_EQ(ERR_NONE, m.Start());
    ASSERT_TRUE(WaitFor(m, Is(K::First, 4, 2)));
    // Past two of the reconnect's half-second turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    Mark(m);
    MonitorSnapshot s = m.Snapshot();
    for (size_t line = 1; line <= 3; ++line) {
        SCOPED_TRACE(none[line - 1]);
        EXPECT_EQ(1u, Count(K::LineFailed, line));
        EXPECT_EQ(0u, Count(K::LineAway, line));
        EXPECT_EQ(0u, Count(K::LineBack, line));
        EXPECT_FALSE(s.lines[line].running);
        EXPECT_EQ(ERR_CONNECT, s.lines[line].error);
        EXPECT_EQ("Порт " + none[line - 1] + " - не последовательный порт", s.lines[line].errorText);
    }
    EXPECT_TRUE(s.lines[0].running);

    pulled.Unplug();
    dir.Unlink(name);
    ASSERT_TRUE(WaitFor(m, Is(K::LineAway, 4), 2000));
    dir.Link(name, dir.At("plain"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    WaitFor(m, [](const MonitorEvent&) { return false; }, 10);
    EXPECT_EQ(0u, Count(K::LineBack, 4)) << Dump();
    EXPECT_TRUE(m.Snapshot().lines[4].lineAway);

    dir.Unlink(name);
    pulled.Replug();
    dir.Link(name, pulled.SlavePath());
    ASSERT_TRUE(WaitFor(m, Is(K::LineBack, 4), 3000));
    ASSERT_TRUE(WaitFor(m, Is(K::Back, 4, 2), 3000));
    EXPECT_EQ(1u, Count(K::LineAway, 4));
    EXPECT_EQ(1u, Count(K::LineBack, 4));
    m.Stop();
}

// Of the names of one device the most lasting stays (a link before the
// device itself, else the first); each device is looked at once, and a
// name of nothing stays as itself. The targets of the other names go.
TEST(SiteLineNames, OneNamePerLineKeepsItsLink)
{
    serialtest::PtyDir dir;
    const std::string one = dir.NewPty();
    const std::string two = dir.NewPty();
    dir.Link("usb-A-if00-port0", one);
    dir.Link("ttyUSB0", dir.At("usb-A-if00-port0"));  // a link to a link
    const std::string byId = dir.At("usb-A-if00-port0");
    const struct {
        const char* what;
        std::vector<std::string> devices;
        std::vector<size_t> kept;
    } cases[] = {
        {"the device, then its link", {one, byId}, {1, 1}},
        {"the link, then the device", {byId, one}, {0, 0}},
        {"two links: the first", {dir.At("ttyUSB0"), two, byId, one}, {0, 1, 0, 0}},
        {"two devices", {one, two}, {0, 1}},
        {"names of nothing", {dir.At("gone"), dir.At("gone"), ""}, {0, 1, 2}},
        {"network lines", {"tcp://127.0.0.1:1502", "tcp://127.0.0.1:1503", "tcp://127.0.0.1:1502"},
         {0, 1, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.kept, LineNamesKept(c.devices)) << c.what;

    auto at = [](const std::string& port, int address) {
        MonitorTarget t;
        t.port = port;
        t.address = address;
        return t;
    };
    std::vector<MonitorTarget> targets = {at(one, 1), at(byId, 1), at(two, 1), at(one, 5),
                                          at(byId, 5)};
    const std::vector<SameLineName> same = OneNamePerLine(targets, nullptr);
    ASSERT_EQ(1u, same.size());
    EXPECT_EQ(one, same[0].port);
    EXPECT_EQ(byId, same[0].kept);
    EXPECT_EQ("Порт " + one + " - та же линия, что " + byId, SameLineText(same[0]));
    ASSERT_EQ(3u, targets.size());
    EXPECT_EQ(byId, targets[0].port);
    EXPECT_EQ(two, targets[1].port);
    EXPECT_EQ(byId, targets[2].port);
    EXPECT_EQ(5, targets[2].address);
}

// Ten thousand lines that are not there start (refused each, once) in a
// time that grows with their number; a stop set while they start ends the
// start where it is: nothing taken, nothing reported, no device looked up
// after it.
TEST_F(SiteMonitorTest, ManyLinesStartAtOnceAndAStopEndsTheStart)
{
    serialtest::PtyDir dir;
    emu::DetectorLine& good = AddLine({{1, 0x0000}});
    SiteMonitorOptions o;
    o.targets.push_back(At(good.SlavePath(), 1));
    for (int i = 0; i < 10000; ++i)
        o.targets.push_back(At(dir.At("ttyNONE" + std::to_string(i)), 1));
    {
        SiteMonitor m(o);
        const Clock::time_point begun = Clock::now();
        ASSERT_EQ(ERR_NONE, m.Start());
        std::vector<MonitorEvent> refused = m.TakeEvents();
        // Every pair of lines compared would take minutes.
        EXPECT_LT(Clock::now() - begun, std::chrono::seconds(10));
        refused.erase(std::remove_if(refused.begin(), refused.end(),
                                     [](const MonitorEvent& e) { return e.kind != K::LineFailed; }),
                      refused.end());
        ASSERT_EQ(10000u, refused.size());
        EXPECT_EQ(K::LineFailed, refused.back().kind);
        EXPECT_EQ("Порт " + dir.At("ttyNONE9999") + " не найден", refused.back().text);
        EXPECT_TRUE(m.Snapshot().lines[0].running);
        m.Stop();
    }
    std::atomic<bool> stop{false};
    size_t asked = 0;
    o.stop = &stop;
    o.deviceOf = [&](const std::string& port) {
        if (++asked == 5000)
            stop = true;
        return port;
    };
    SiteMonitor m(o);
    EXPECT_EQ(ERR_CONNECT, m.Start());
    EXPECT_EQ(5000u, asked);
    EXPECT_FALSE(m.Running());
    EXPECT_TRUE(m.TakeEvents().empty());
    LineHold free;
    EXPECT_TRUE(free.Take(good.SlavePath().c_str()));
}
