// The line monitor against the emulator (wire timing on) on a
// pseudo-terminal: events, health, the walk test, resets, a busy port, a
// converter pulled out and put back, and stopping.
#include "support/Descriptors.h"
#include "support/PtyDir.h"
#include "detector/Protocol.h"
#include "emulator/DetectorLine.h"
#include "emulator/Options.h"
#include "serial/SerialGate.h"
#include "site/Monitor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using K = MonitorEventKind;

struct Heard {
    std::vector<emu::Bytes> frames;
    std::vector<emu::LineSettings> settings;
};

class LineMonitorTest : public ::testing::Test {
protected:
    // talkEveryMs: a second master's frame every so many ms.
    void StartLine(std::vector<emu::DetectorConfig> detectors, int noiseGapMs = 0,
                   int talkEveryMs = 0)
    {
        line.reset(new emu::DetectorLine(std::move(detectors)));
        line->SetWireTiming(true);
        if (noiseGapMs > 0)
            line->SetNoise(noiseGapMs, 7);
        if (talkEveryMs > 0) {
            emu::Bytes read{200, 0x04, 0x00, 0x01, 0x00, 0x01};  // its poll of another detector
            emu::AppendCrc(read);
            line->SetTalker(talkEveryMs, read);
        }
        line->SetMonitor([this](const emu::Traffic& t) {
            if (t.sent)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            heard.frames.push_back(t.bytes);
            heard.settings.push_back(t.settings);
        });
        line->Start();
    }

    MonitorOptions Options(std::vector<MonitorTarget> targets)
    {
        MonitorOptions o;
        o.device = line->SlavePath();
        o.targets = std::move(targets);
        return o;
    }

    // Detectors 1 and 5 at 19200/2, watched through a by-id link to the line.
    MonitorOptions OneAndFiveThroughALink(serialtest::PtyDir& dir)
    {
        dir.Link(kByIdName, line->SlavePath());
        MonitorOptions o = Options({{1, {19200, 2}, ""}, {5, {19200, 2}, ""}});
        o.device = dir.At(kByIdName);
        return o;
    }
    static constexpr const char* kByIdName = "usb-Ulmar_RS485-if00-port0";

    // Collects events until one satisfies want, or the time is up.
    bool WaitFor(LineMonitor& m, const std::function<bool(const MonitorEvent&)>& want,
                 int timeoutMs = 5000)
    {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            bool found = false;
            for (const MonitorEvent& e : m.TakeEvents()) {
                events.push_back(e);
                found = found || want(e);
            }
            if (found)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    static std::function<bool(const MonitorEvent&)> Is(K kind, int address)
    {
        return [kind, address](const MonitorEvent& e) {
            return e.kind == kind && e.address == address;
        };
    }

    size_t CountEvents(K kind, int address) const
    {
        size_t n = 0;
        for (const MonitorEvent& e : events)
            n += e.kind == kind && e.address == address;
        return n;
    }

    Heard Heard_()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }

    std::mutex mutex;
    Heard heard;
    std::vector<MonitorEvent> events;
    // Last, so that it dies first: its thread fills `heard` until it is joined.
    std::unique_ptr<emu::DetectorLine> line;
};

bool IsStateRead(const emu::Bytes& f)
{
    return f.size() == 8 && f[1] == 0x04 && f[2] == 0 && f[3] == 1 && f[4] == 0 && f[5] == 1 &&
           emu::HasValidCrc(f);
}

}  // namespace

// The whole path: first answers, a lamp test, a detector that goes off the
// line and comes back, the resets asked for, and nothing written besides.
TEST_F(LineMonitorTest, ChangesLostBackAndOnlyTheAskedResetsAreWritten)
{
    StartLine(emu::DefaultLine());  // 1 standby, 5 fire, 17 fault
    LineMonitor m(Options({{1, {19200, 2}, "Резервуар 3, север"},
                           {5, {19200, 2}, ""},
                           {17, {19200, 2}, ""},
                           {30, {19200, 2}, "нет такого"}}));
    std::atomic<int> notified{0};
    m.SetNotify([&notified] { ++notified; });
    ASSERT_EQ(ERR_NONE, m.Start());
    EXPECT_TRUE(m.Running());
    ASSERT_TRUE(WaitFor(m, Is(K::First, 17)));
    WaitFor(m, Is(K::First, 5), 1000);
    WaitFor(m, Is(K::First, 1), 1000);
    for (int a : {1, 5, 17})
        EXPECT_EQ(1u, CountEvents(K::First, a)) << a;
    EXPECT_GT(notified.load(), 0);
    for (const MonitorEvent& e : events) {
        if (e.kind == K::First && e.address == 5) {
            EXPECT_EQ(0x0801, e.state);
        }
    }

    // The test lamp on detector 1: a change with the old and the new value.
    line->Lamp({emu::LampAction::Fire, 1});
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 1)));
    const MonitorEvent& change = events.back();
    EXPECT_EQ(0x0000, change.oldState);
    EXPECT_EQ(0x0001, change.state);
    EXPECT_EQ(0u, change.target);
    EXPECT_EQ("Изменение: Дежурный режим → Режим Пожар", EventText(change));

    // Off the line: lost after three failed polls, then back.
    line->Lamp({emu::LampAction::Off, 17});
    ASSERT_TRUE(WaitFor(m, Is(K::Lost, 17)));
    EXPECT_EQ(DetectorMode::Lost, m.Snapshot().detectors[2].Mode());
    line->Lamp({emu::LampAction::On, 17});
    ASSERT_TRUE(WaitFor(m, Is(K::Back, 17), 8000));  // polled every few cycles now
    EXPECT_EQ(0x0C04, events.back().state);

    // Latched at the end of the walk: the core names them.
    MonitorSnapshot s = m.Snapshot();
    EXPECT_EQ((std::vector<size_t>{0, 1, 2}), LatchedTargets(s));
    EXPECT_EQ("проверено 1 из 4", WalkSummaryText(s.Summary()));

    m.RequestStandby(1);
    ASSERT_TRUE(WaitFor(m, Is(K::Reset, 5)));
    EXPECT_TRUE(events.back().resetOk);
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 5)));
    EXPECT_EQ(0x0800, events.back().state);
    m.RequestStandbyAll();
    ASSERT_TRUE(WaitFor(m, Is(K::Reset, 0)));
    EXPECT_TRUE(events.back().resetOk);
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 17)));
    WaitFor(m, Is(K::Change, 1), 2000);
    EXPECT_TRUE(m.ResetsDone());

    s = m.Snapshot();
    EXPECT_TRUE(LatchedTargets(s).empty());
    const DetectorStatus& d1 = s.detectors[0];
    EXPECT_TRUE(d1.walk.fireSeen);
    EXPECT_TRUE(d1.walk.resetSeen);
    EXPECT_FALSE(s.detectors[1].walk.fireSeen);  // in fire before the test began
    EXPECT_TRUE(s.detectors[2].walk.faultSeen);
    EXPECT_TRUE(s.detectors[2].walk.resetSeen);
    EXPECT_GT(d1.health.answers, 10u);
    EXPECT_LE(d1.health.Failures(), 1u) << d1.health.silent << " silent, " << d1.health.garbled
                                         << " garbled, " << d1.health.exceptions << " exceptions";
    EXPECT_TRUE(d1.health.answered);
    // The emulator answers 3 ms after the request's end.
    EXPECT_GE(d1.health.minMicros, 2500);
    EXPECT_LE(d1.health.minMicros, d1.health.medianMicros);
    EXPECT_LE(d1.health.medianMicros, d1.health.maxMicros);
    EXPECT_GE(s.detectors[2].health.silent, 3u);
    EXPECT_GT(s.cycles, 5u);
    EXPECT_GT(s.medianCycleMicros, 0);

    // Detector 30 never answered: no event, marked, polled seldom.
    const DetectorStatus& d30 = s.detectors[3];
    EXPECT_FALSE(d30.seen);
    EXPECT_TRUE(d30.lost);
    EXPECT_EQ(0u, d30.health.answers);
    EXPECT_EQ(0u, CountEvents(K::Lost, 30) + CountEvents(K::First, 30));
    m.Stop();
    EXPECT_FALSE(m.Running());

    size_t reads1 = 0, reads30 = 0, writes = 0;
    for (const emu::Bytes& f : Heard_().frames) {
        if (IsStateRead(f)) {
            reads1 += f[0] == 1;
            reads30 += f[0] == 30;
            continue;
        }
        ++writes;
        const bool one = f == emu::Bytes{0x05, 0x06, 0x00, 0x02, 0x05, 0x05, 0xEA, 0xDD};
        const bool all = f == emu::Bytes{0x00, 0x06, 0x00, 0x02, 0x00, 0x05, 0xE9, 0xD8};
        EXPECT_TRUE(one || all) << emu::ToHex(f);
    }
    EXPECT_EQ(2u, writes);
    EXPECT_LT(reads30 * 3, reads1);
}

// Noise on the line, and answers whose CRC is wrong, are never a change:
// while the CRC is bad the detector's new state is not believed, it is lost,
// and it is back with that state once its answers are whole again.
TEST_F(LineMonitorTest, NoiseAndBadAnswersAreNeverAChange)
{
    StartLine(emu::DefaultLine(), 60);
    LineMonitor m(Options({{1, {19200, 2}, ""}, {5, {19200, 2}, ""}, {17, {19200, 2}, ""}}));
    ASSERT_EQ(ERR_NONE, m.Start());
    auto collect = [&](int ms) {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            for (const MonitorEvent& e : m.TakeEvents())
                events.push_back(e);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    collect(3000);
    EXPECT_GT(line->NoiseBursts(), 20u);
    MonitorSnapshot s = m.Snapshot();
    EXPECT_EQ(0x0000, s.detectors[0].state);
    EXPECT_EQ(0x0801, s.detectors[1].state);
    EXPECT_EQ(0x0C04, s.detectors[2].state);

    // Noise may have lost detector 1 already (three polls in a row garbled
    // by it): what counts is that it is lost, its bad answers counted, and
    // never believed.
    const unsigned long long garbledBefore = s.detectors[0].health.garbled;
    line->SetBadCrc(true);
    line->SetState(0, 0x0001);
    const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
        s = m.Snapshot();
        if (s.detectors[0].lost && s.detectors[0].health.garbled >= garbledBefore + 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const MonitorEvent& e : m.TakeEvents())
        events.push_back(e);
    ASSERT_TRUE(s.detectors[0].lost);
    EXPECT_GE(CountEvents(K::Lost, 1), 1u);
    EXPECT_EQ(0x0000, s.detectors[0].state);
    EXPECT_GE(s.detectors[0].health.garbled, garbledBefore + 3);
    line->SetBadCrc(false);
    ASSERT_TRUE(WaitFor(m, Is(K::Back, 1), 8000));
    EXPECT_EQ(0x0001, events.back().state);
    m.Stop();
    for (const MonitorEvent& e : m.TakeEvents())
        events.push_back(e);
    for (const MonitorEvent& e : events)
        EXPECT_NE(K::Change, e.kind) << e.address << " " << EventText(e);
}

// Targets at two settings: each group polled together, so the line is set
// up again only twice a cycle.
TEST_F(LineMonitorTest, GroupsBySettingToResetTheLineSeldom)
{
    StartLine({{1, 0x0000, 19200, 2}, {2, 0x0800, 9600, 1}, {3, 0x0000, 19200, 2},
               {4, 0x0800, 9600, 1}});
    LineMonitor m(Options({{1, {19200, 2}, ""}, {2, {9600, 1}, ""}, {3, {19200, 2}, ""},
                           {4, {9600, 1}, ""}}));
    ASSERT_EQ(ERR_NONE, m.Start());
    const Clock::time_point end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end && m.Snapshot().cycles < 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const MonitorSnapshot s = m.Snapshot();
    m.Stop();
    ASSERT_GE(s.cycles, 5u);
    for (const DetectorStatus& d : s.detectors) {
        EXPECT_TRUE(d.seen) << d.target.address;
        // A busy machine may keep one early answer past the short wait.
        EXPECT_LE(d.health.Failures(), 1u) << d.target.address;
    }
    const Heard h = Heard_();
    size_t switches = 0;
    for (size_t i = 1; i < h.settings.size(); ++i)
        switches += h.settings[i] != h.settings[i - 1];
    // Two a cycle at most (one more for the cycle cut short by the stop).
    EXPECT_LE(switches, 2 * (s.cycles + 1));
    EXPECT_GE(h.frames.size(), 4 * s.cycles);
}

TEST_F(LineMonitorTest, BusyPortIsRefusedBeforeAnyByte)
{
    StartLine(emu::DefaultLine());
    const int other = open(line->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    LineMonitor m(Options({{1, {19200, 2}, ""}}));
    EXPECT_EQ(ERR_CONNECT, m.Start());
    EXPECT_FALSE(m.Running());
    EXPECT_TRUE(m.TakeEvents().empty());
    EXPECT_FALSE(line->WaitForFrames(1, 200));
    close(other);

    LineMonitor none(Options({}));
    EXPECT_EQ(ERR_CREATE, none.Start());
}

// While it runs, the monitor holds the line: nobody else gets it. Stop
// returns within one exchange and frees it.
TEST_F(LineMonitorTest, HoldsTheLineAndStopsWithinOneExchange)
{
    StartLine(emu::DefaultLine());
    const int before = CountOpenDescriptors();
    {
        LineMonitor m(Options({{1, {19200, 2}, ""}, {99, {19200, 2}, ""}}));
        ASSERT_EQ(ERR_NONE, m.Start());
        ASSERT_TRUE(WaitFor(m, Is(K::First, 1)));
        LineHold other;
        EXPECT_FALSE(other.Take(line->SlavePath().c_str()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const Clock::time_point asked = Clock::now();
        m.Stop();
        // One exchange waits at most about 110 ms here.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked)
                      .count(),
                  300);
        EXPECT_FALSE(m.Running());
        LineHold after;
        EXPECT_TRUE(after.Take(line->SlavePath().c_str()));
        // Again, on the same object: a fresh run.
        after.Release();
        ASSERT_EQ(ERR_NONE, m.Start());
        events.clear();
        ASSERT_TRUE(WaitFor(m, Is(K::First, 1)));
    }  // the destructor stops it
    EXPECT_EQ(before, CountOpenDescriptors());
    LineHold again;
    EXPECT_TRUE(again.Take(line->SlavePath().c_str()));
}

// A second master on the line, or steady noise: the line never falls quiet,
// yet the monitor stops within one exchange (a few hundred ms here), not
// when the other talker lets it.
TEST_F(LineMonitorTest, StopIsNeverHeldUpByTraffic)
{
    struct Case {
        const char* what;
        int noiseGapMs;
        int talkEveryMs;
    };
    for (const Case& c : {Case{"a second master", 0, 10}, Case{"steady noise", 2, 0}}) {
        SCOPED_TRACE(c.what);
        StartLine(emu::DefaultLine(), c.noiseGapMs, c.talkEveryMs);
        LineMonitor m(Options({{1, {19200, 2}, ""}, {99, {19200, 2}, ""}}));
        ASSERT_EQ(ERR_NONE, m.Start());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_GT(m.Snapshot().detectors[0].health.Failures(), 0u);  // the traffic was there
        const Clock::time_point asked = Clock::now();
        std::future<void> stopped = std::async(std::launch::async, [&m] { m.Stop(); });
        if (stopped.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
            line->Stop();  // let it go, so that the test fails instead of hanging
        stopped.get();
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked)
                      .count(),
                  500);
        EXPECT_FALSE(m.Running());
        LineHold after;
        EXPECT_TRUE(after.Take(line->SlavePath().c_str()));
    }
}

// The converter pulled out mid-run: the run goes on, the line is away and
// every detector that answered is lost at once; Stop still ends it within one
// exchange, the port's descriptors are let go, and the line is still away.
// A pseudo-terminal's own name is never taken again: the next terminal made
// gets its number, and that is another line.
TEST_F(LineMonitorTest, UnpluggedConverterLosesEveryDetectorAndStopStillEnds)
{
    StartLine(emu::DefaultLine());
    const int before = CountOpenDescriptors();
    LineMonitor m(Options({{1, {19200, 2}, ""}, {5, {19200, 2}, ""}, {30, {19200, 2}, ""}}));
    std::atomic<int> notified{0};
    m.SetNotify([&notified] { ++notified; });
    ASSERT_EQ(ERR_NONE, m.Start());
    ASSERT_TRUE(WaitFor(m, Is(K::First, 5)));
    WaitFor(m, Is(K::First, 1), 1000);
    EXPECT_FALSE(m.Snapshot().lineAway);
    const int notifiedBefore = notified.load();
    line->Unplug();
    ASSERT_TRUE(WaitFor(m, Is(K::Lost, 1), 2000));
    WaitFor(m, Is(K::Lost, 5), 500);
    EXPECT_EQ(1u, CountEvents(K::Lost, 1));
    EXPECT_EQ(1u, CountEvents(K::Lost, 5));
    EXPECT_EQ(0u, CountEvents(K::Lost, 30));  // never there to lose
    EXPECT_GT(notified.load(), notifiedBefore);
    const std::string gone = line->SlavePath();
    const int withoutIntruder = CountOpenDescriptors();
    EXPECT_LE(withoutIntruder, before);  // the gone port is not kept open
    // New terminals take the lowest free numbers: a few reach the old one.
    std::vector<std::unique_ptr<emu::DetectorLine>> others;
    emu::DetectorLine* intruder = nullptr;
    while (intruder == nullptr && others.size() < 16) {
        others.emplace_back(new emu::DetectorLine(emu::DefaultLine()));
        if (others.back()->SlavePath() == gone)
            intruder = others.back().get();
    }
    const int intruders = CountOpenDescriptors() - withoutIntruder;
    // Some tries' worth of time: still away, still running, and the new
    // terminal under the old name heard nothing (unless another program
    // made it first: then there is only the time).
    if (intruder != nullptr) {
        intruder->Start();
        EXPECT_FALSE(intruder->WaitForFrames(1, 1200)) << gone;
    } else {
        std::printf("%s went to another program\n", gone.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    // A reset asked for meanwhile fails at once, and is not kept for later.
    m.RequestStandby(1);
    ASSERT_TRUE(WaitFor(m, [](const MonitorEvent& e) { return e.kind == K::Reset; }, 1500));
    const MonitorEvent& reset = events.back();
    EXPECT_FALSE(reset.resetOk);
    EXPECT_EQ(5, reset.address);
    EXPECT_NE(std::string::npos, reset.text.find("Невозможно соединиться с ведомым")) << reset.text;
    EXPECT_TRUE(m.ResetsDone());
    for (const MonitorEvent& e : events)
        EXPECT_NE(K::Ended, e.kind);
    MonitorSnapshot s = m.Snapshot();
    EXPECT_TRUE(s.running);
    EXPECT_TRUE(s.lineAway);
    EXPECT_EQ(ERR_NONE, s.error);
    for (const DetectorStatus& d : s.detectors)
        EXPECT_TRUE(d.lost) << d.target.address;
    EXPECT_LE(CountOpenDescriptors(), before + intruders);

    const Clock::time_point asked = Clock::now();
    m.Stop();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count(),
              300);
    EXPECT_FALSE(m.Running());
    s = m.Snapshot();
    EXPECT_TRUE(s.lineAway);  // what a summary says
    EXPECT_EQ(ERR_NONE, s.error);
    EXPECT_LE(CountOpenDescriptors(), before + intruders);
}

// Pulled out and put back under the same name (a by-id link to a new
// terminal): the port is opened again, only once nobody else holds it, and
// every detector is back; one tested before the unplug is still tested.
TEST_F(LineMonitorTest, ConverterPutBackUnderTheSameNameBringsTheDetectorsBack)
{
    serialtest::PtyDir dir;
    StartLine(emu::DefaultLine());  // 1 standby, 5 fire, 17 fault
    const std::string name = kByIdName;
    const MonitorOptions o = OneAndFiveThroughALink(dir);
    LineMonitor m(o);
    ASSERT_EQ(ERR_NONE, m.Start());
    ASSERT_TRUE(WaitFor(m, Is(K::First, 1)));
    line->SetState(0, ST_FIRE);  // the walk test reaches detector 1
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 1)));
    ASSERT_TRUE(m.Snapshot().detectors[0].walk.Tested());
    WaitFor(m, Is(K::First, 5), 1000);
    ASSERT_EQ(1u, CountEvents(K::First, 5));

    line->Unplug();
    dir.Unlink(name);
    ASSERT_TRUE(WaitFor(m, Is(K::Lost, 1), 2000));
    WaitFor(m, Is(K::Lost, 5), 500);
    EXPECT_EQ(1u, CountEvents(K::Lost, 5));
    EXPECT_TRUE(m.Snapshot().lineAway);

    // Back under its name, but another program has it first: still away,
    // and nothing is sent to it.
    line->Replug();
    line->ClearFrames();
    const int other = open(line->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    dir.Link(name, line->SlavePath());
    EXPECT_FALSE(line->WaitForFrames(1, 1200));
    EXPECT_TRUE(m.Snapshot().lineAway);
    EXPECT_EQ(0u, CountEvents(K::Back, 1));
    close(other);

    // Let go: reopened within a try or two and a few cycles' polls of the lost.
    ASSERT_TRUE(WaitFor(m, Is(K::Back, 1), 3000));
    WaitFor(m, Is(K::Back, 5), 1000);
    EXPECT_EQ(1u, CountEvents(K::Back, 1));
    EXPECT_EQ(1u, CountEvents(K::Back, 5));
    EXPECT_EQ(1u, CountEvents(K::First, 1));  // known, not met anew
    for (const MonitorEvent& e : events)
        EXPECT_NE(K::Ended, e.kind);
    const MonitorSnapshot s = m.Snapshot();
    EXPECT_TRUE(s.running);
    EXPECT_FALSE(s.lineAway);
    EXPECT_FALSE(s.detectors[0].lost);
    EXPECT_FALSE(s.detectors[1].lost);
    EXPECT_TRUE(s.detectors[0].walk.Tested());
    EXPECT_EQ(1u, s.Summary().tested);
    // Held again: nobody else gets it.
    LineHold again;
    EXPECT_FALSE(again.Take(o.device.c_str()));
    m.Stop();
    EXPECT_TRUE(again.Take(o.device.c_str()));
}

// Another line put behind the same name, with another detector at address
// 1 (ИПП 3ИК where ИПП ИК/УФ was, tested in fire): that is no detector back
// but another one, untested; the one before keeps its test. Detector 5 is
// of the same type on both: back, its test kept.
TEST_F(LineMonitorTest, AnotherDetectorBehindTheSameNameIsReplacedAndUntested)
{
    serialtest::PtyDir dir;
    StartLine({{1, 0x0000, 19200, 2, 3, 0}, {5, 0x0800, 19200, 2, 3, 0}});
    emu::DetectorLine other({{1, 0x0800, 19200, 2, 3, 0}, {5, 0x0800, 19200, 2, 3, 0}});
    other.Start();
    const std::string name = kByIdName;
    LineMonitor m(OneAndFiveThroughALink(dir));
    ASSERT_EQ(ERR_NONE, m.Start());
    ASSERT_TRUE(WaitFor(m, Is(K::First, 1)));
    line->SetState(0, ST_FIRE);
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 1)));
    line->SetState(1, 0x0801);
    ASSERT_TRUE(WaitFor(m, Is(K::Change, 5)));
    ASSERT_EQ(2u, m.Snapshot().Summary().tested);

    line->Unplug();
    dir.Unlink(name);
    ASSERT_TRUE(WaitFor(m, Is(K::Lost, 1), 2000));
    dir.Link(name, other.SlavePath());
    ASSERT_TRUE(WaitFor(m, Is(K::Replaced, 1), 3000));
    WaitFor(m, Is(K::Back, 5), 2000);
    EXPECT_EQ(0u, CountEvents(K::Back, 1));
    EXPECT_EQ(1u, CountEvents(K::Back, 5));
    EXPECT_EQ(0u, CountEvents(K::Replaced, 5));
    for (const MonitorEvent& e : events) {
        if (e.kind != K::Replaced)
            continue;
        EXPECT_EQ(e.oldState, ST_FIRE);
        EXPECT_EQ(e.state, 0x0800);
        EXPECT_EQ(EventText(e).rfind("Другой извещатель: ИПП ИК/УФ → ИПП 3ИК, ", 0), 0u)
            << EventText(e);
    }
    const MonitorSnapshot s = m.Snapshot();
    const DetectorStatus& now = s.detectors[0];
    EXPECT_FALSE(now.lost);
    EXPECT_EQ(now.state, 0x0800);
    EXPECT_FALSE(now.walk.Tested());
    EXPECT_GE(now.health.answers, 1u);
    EXPECT_EQ(now.health.silent, 0u);  // the polls while away were the other one's
    ASSERT_EQ(now.replaced.size(), 1u);
    EXPECT_EQ(now.replaced[0].state, ST_FIRE);
    EXPECT_TRUE(now.replaced[0].walk.Tested());
    EXPECT_GE(now.replaced[0].health.answers, 2u);
    EXPECT_GE(now.replaced[0].health.medianMicros, 0);
    EXPECT_TRUE(s.detectors[1].walk.Tested());
    EXPECT_TRUE(s.detectors[1].replaced.empty());
    EXPECT_EQ(1u, s.Summary().tested);

    // A new walk test forgets the one before, and what it found replaced.
    m.RestartWalkTest();
    EXPECT_TRUE(m.Snapshot().detectors[0].replaced.empty());
    m.Stop();
}
