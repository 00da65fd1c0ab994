// The line scan: its plan and timing model as tables, and whole scans
// against the emulator (wire timing on) on a pseudo-terminal.
#include "support/Descriptors.h"
#include "detector/LineScan.h"
#include "detector/Protocol.h"
#include "detector/ScanTiming.h"
#include "emulator/DetectorLine.h"
#include "serial/SerialGate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace {

using Clock = std::chrono::steady_clock;
using Probe = std::tuple<int, int, int>;  // address, speed, stop bits

long MsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ---------------------------------------------------------------- timing

TEST(ScanTiming, WireTable)
{
    struct Row {
        int baud, stopBits;
        double character;
        long silence, firstByte20, byteTimeout;
    };
    const Row rows[] = {
        // A character is 1 + 8 + stop bits; the first-byte wait is the
        // request (8 characters), the budget and the first answer byte.
        {1200, 2, 9166.67, 32084, 102500, 27500},
        {1200, 1, 8333.33, 29167, 95000, 25000},
        {9600, 1, 1041.67, 3646, 29375, 3125},
        {19200, 2, 572.92, 2006, 25157, 2000},
        {38400, 2, 286.46, 1750, 22579, 2000},   // silence fixed above 19200
        {38400, 1, 260.42, 1750, 22344, 2000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.baud) + "/" + std::to_string(r.stopBits));
        EXPECT_NEAR(r.character, CharacterMicros(r.baud, r.stopBits), 0.01);
        EXPECT_EQ(r.silence, SilenceMicros(r.baud, r.stopBits));
        EXPECT_EQ(r.firstByte20, FirstByteWaitMicros(r.baud, r.stopBits, 20));
        EXPECT_EQ(r.byteTimeout, ByteTimeoutMicros(r.baud, r.stopBits));
        EXPECT_EQ(std::max(20000L, 4 * r.byteTimeout), RetryByteTimeoutMicros(r.baud, r.stopBits));
        EXPECT_EQ(r.firstByte20 + 980000, FirstByteWaitMicros(r.baud, r.stopBits, 1000));
        EXPECT_EQ(r.firstByte20 + r.silence, ProbeFloorMicros(r.baud, r.stopBits, 20));
    }
}

TEST(ScanTiming, WholeSpaceFloorAndFixedWaitScanner)
{
    const std::vector<ScanVisit> plan = PlanScan(ScanOptions{});
    ASSERT_EQ(2964u, PlannedProbes(plan));
    // About 166 s with the 20 ms budget, 64 s of it at 1200 bit/s.
    const long long floor = PlanFloorMicros(plan, 20);
    EXPECT_GT(floor, 163000000LL);
    EXPECT_LT(floor, 169000000LL);
    long long at1200 = 0;
    for (const ScanVisit& v : plan)
        if (v.setting.baudRate == 1200)
            at1200 += static_cast<long long>(v.addresses.size()) *
                      ProbeFloorMicros(1200, v.setting.stopBits, 20);
    EXPECT_NEAR(64.0, at1200 / 1e6, 1.0);
    // Waiting a second per silent probe: about 49 minutes.
    EXPECT_NEAR(49.0, FixedWaitMicros(plan) / 60e6, 1.0);
}

// ------------------------------------------------------------------ plan

std::vector<LinkSetting> SettingsOf(const std::vector<ScanVisit>& plan, bool quick)
{
    std::vector<LinkSetting> out;
    for (const ScanVisit& v : plan)
        if (v.quickPass == quick)
            out.push_back(v.setting);
    return out;
}

TEST(ScanPlan, Table)
{
    using S = std::vector<LinkSetting>;
    const S factoryOrder = ScanSettingOrder();
    S from9600_1{{9600, 1}};
    for (const LinkSetting& s : factoryOrder)
        if (s != LinkSetting{9600, 1})
            from9600_1.push_back(s);

    struct Row {
        const char* name;
        ScanOptions options;
        std::vector<int> quickAddresses;  // of every quick visit
        S settings;                       // of the sweep, in order
        size_t sweepAddresses;            // per sweep visit
    };
    auto options = [](int first, int last, LinkSetting current, int address,
                      std::vector<int> speeds, std::vector<int> stops) {
        ScanOptions o;
        o.firstAddress = first;
        o.lastAddress = last;
        o.current = current;
        o.currentAddress = address;
        o.baudRates = std::move(speeds);
        o.stopBits = std::move(stops);
        return o;
    };
    const std::vector<int> all{1200, 2400, 4800, 9600, 19200, 38400};
    const Row rows[] = {
        {"defaults", ScanOptions{}, {1}, factoryOrder, 246},
        {"current first", options(1, 247, {9600, 1}, 17, all, {1, 2}), {1, 17}, from9600_1, 245},
        {"current address outside the range", options(1, 10, {19200, 2}, 99, all, {1, 2}), {1},
         factoryOrder, 9},
        {"neither in the range", options(10, 20, {19200, 2}, 5, all, {2, 1}), {}, factoryOrder,
         11},
        {"chosen speeds and stop bits only, current not chosen",
         options(200, 247, {19200, 2}, 247, {1200, 38400}, {1}), {247}, S{{38400, 1}, {1200, 1}},
         47},
        {"one address", options(247, 247, {19200, 2}, 247, all, {1, 2}), {247}, factoryOrder, 0},
        {"empty range", options(20, 10, {19200, 2}, 1, all, {1, 2}), {}, S{}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<ScanVisit> plan = PlanScan(r.options);
        // The quick pass comes first, then the sweep; no visit is empty.
        bool sweepSeen = false;
        for (const ScanVisit& v : plan) {
            EXPECT_FALSE(v.addresses.empty());
            if (!v.quickPass)
                sweepSeen = true;
            EXPECT_FALSE(sweepSeen && v.quickPass);
            EXPECT_TRUE(std::is_sorted(v.addresses.begin(), v.addresses.end()));
            if (v.quickPass)
                EXPECT_EQ(r.quickAddresses, v.addresses);
            else
                EXPECT_EQ(r.sweepAddresses, v.addresses.size());
        }
        EXPECT_EQ(r.quickAddresses.empty() ? S{} : r.settings, SettingsOf(plan, true));
        EXPECT_EQ(r.sweepAddresses == 0 ? S{} : r.settings, SettingsOf(plan, false));
        // Every (address, setting) of the chosen space once, no probe twice.
        std::set<Probe> seen;
        for (const ScanVisit& v : plan)
            for (int a : v.addresses)
                EXPECT_TRUE(seen.insert({a, v.setting.baudRate, v.setting.stopBits}).second)
                    << a << " at " << v.setting.baudRate << "/" << v.setting.stopBits;
        const int first = std::max(1, r.options.firstAddress);
        const int last = std::min(247, r.options.lastAddress);
        const size_t space = last >= first ? static_cast<size_t>(last - first + 1) : 0;
        EXPECT_EQ(space * r.settings.size(), seen.size());
        EXPECT_EQ(seen.size(), PlannedProbes(plan));
    }
    // The quick pass is at most 24 probes.
    const std::vector<ScanVisit> plan = PlanScan(options(1, 247, {1200, 1}, 100, all, {1, 2}));
    size_t quick = 0;
    for (const ScanVisit& v : plan)
        quick += v.quickPass ? v.addresses.size() : 0;
    EXPECT_EQ(24u, quick);
    EXPECT_EQ((LinkSetting{1200, 1}), plan.front().setting);
}

// --------------------------------------------------------- against a line

struct Heard {
    std::vector<emu::Bytes> frames;
    std::set<Probe> probes;
};

class LineScanTest : public testing::Test {
protected:
    void StartLine(std::vector<emu::DetectorConfig> detectors, bool tolerant = false,
                   int noiseMs = 0)
    {
        line.reset(new emu::DetectorLine(std::move(detectors)));
        line->SetWireTiming(true);
        line->SetTolerantStopBits(tolerant);
        line->SetNoise(noiseMs);
        line->SetMonitor([this](const emu::Traffic& t) {
            if (t.sent)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            heard.frames.push_back(t.bytes);
            if (!t.bytes.empty())
                heard.probes.insert({t.bytes[0], t.settings.baud, t.settings.stopBits});
        });
        line->Start();
    }

    ScanOptions Options(int first, int last, std::vector<int> speeds = {19200},
                        std::vector<int> stops = {2, 1})
    {
        ScanOptions o;
        o.device = line->SlavePath();
        o.firstAddress = first;
        o.lastAddress = last;
        o.baudRates = std::move(speeds);
        o.stopBits = std::move(stops);
        // Well above the emulator's 3 ms, so that a busy machine's delays
        // do not turn answers into late ones.
        o.turnaroundMs = 40;
        return o;
    }

    Heard Heard_()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }

    // A scan never writes: every frame that reached the line is the state read.
    void ExpectOnlyStateReads()
    {
        for (const emu::Bytes& f : Heard_().frames) {
            ASSERT_EQ(8u, f.size()) << emu::ToHex(f);
            EXPECT_EQ(0x04, f[1]) << emu::ToHex(f);
            EXPECT_EQ("00 01 00 01", emu::ToHex(emu::Bytes(f.begin() + 2, f.begin() + 6)));
            EXPECT_TRUE(emu::HasValidCrc(f));
        }
    }

    std::mutex mutex;
    Heard heard;
    // Last, so that it goes first: its serving thread, which calls the
    // monitor above, is joined before the set the monitor fills dies.
    std::unique_ptr<emu::DetectorLine> line;
};

std::vector<const ScanFinding*> WithStatus(const ScanOutcome& o, ProbeStatus status)
{
    std::vector<const ScanFinding*> out;
    for (const ScanFinding& f : o.findings)
        if (f.status == status)
            out.push_back(&f);
    return out;
}

TEST_F(LineScanTest, FindsDetectorsSpreadOverSettingsEachOnceWithSettingsAndState)
{
    StartLine({{1, 0x0000, 38400, 2}, {2, 0x0801, 1200, 1}, {3, 0x0C04, 9600, 2},
               {245, 0x0800, 2400, 1}, {246, 0x0001, 38400, 1}, {247, 0x0201, 1200, 2}});
    const std::vector<int> all{1200, 2400, 4800, 9600, 19200, 38400};
    struct Want {
        int address, baud, stopBits;
        uint16_t state;
    };
    struct Pass {
        int first, last;
        std::vector<Want> want;  // in the order found
    };
    const Pass passes[] = {
        // Address 1 in the quick pass, the rest in the sweep.
        {1, 3, {{1, 38400, 2, 0x0000}, {3, 9600, 2, 0x0C04}, {2, 1200, 1, 0x0801}}},
        // The current address (247) in the quick pass.
        {245, 247, {{247, 1200, 2, 0x0201}, {246, 38400, 1, 0x0001}, {245, 2400, 1, 0x0800}}},
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.first);
        ScanOptions o = Options(pass.first, pass.last, all);
        o.currentAddress = 247;
        std::vector<ScanProgress> progress;
        std::vector<size_t> reported;
        std::vector<Probe> announced;
        ScanCallbacks callbacks;
        callbacks.progress = [&](const ScanProgress& p) {
            progress.push_back(p);
            announced.push_back({p.address, p.setting.baudRate, p.setting.stopBits});
        };
        callbacks.finding = [&](size_t index, const ScanFinding&) { reported.push_back(index); };
        const ScanOutcome out = RunScan(o, callbacks, nullptr);
        // The whole chosen space, nothing twice.
        std::set<Probe> planned;
        for (const ScanVisit& v : PlanScan(o))
            for (int a : v.addresses)
                planned.insert({a, v.setting.baudRate, v.setting.stopBits});
        EXPECT_EQ(3u * 12, planned.size());
        EXPECT_EQ(planned, std::set<Probe>(announced.begin(), announced.end()));
        EXPECT_EQ(planned.size(), announced.size());
        EXPECT_GE(out.probes, planned.size());  // retries only on a busy machine
        EXPECT_EQ(ERR_NONE, out.error);
        EXPECT_FALSE(out.cancelled);
        ASSERT_EQ(pass.want.size(), out.findings.size());
        for (size_t i = 0; i < pass.want.size(); ++i) {
            const ScanFinding& f = out.findings[i];
            EXPECT_EQ(pass.want[i].address, f.address);
            EXPECT_EQ(ProbeStatus::Ok, f.status);
            EXPECT_EQ(pass.want[i].baud, f.setting.baudRate);
            EXPECT_EQ(pass.want[i].stopBits, f.setting.stopBits);
            EXPECT_EQ(pass.want[i].state, f.state);
            EXPECT_FALSE(f.bothStopBits);
        }
        EXPECT_EQ((std::vector<size_t>{0, 1, 2}), reported);
        // Progress before every planned probe, counting up to the plan, the
        // time left going down to the last visit's listen.
        ASSERT_EQ(planned.size(), progress.size());
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(i, progress[i].done);
            EXPECT_EQ(planned.size(), progress[i].planned);
            if (i > 0) {
                EXPECT_LE(progress[i].microsLeft, progress[i - 1].microsLeft);
            }
        }
    }
    // The whole chosen space was probed, nothing twice, and nothing but reads.
    // What reached the line: as many frames as the scan sent, all reads.
    EXPECT_GE(Heard_().frames.size(), 2u * 3 * 12);
    ExpectOnlyStateReads();
}

TEST_F(LineScanTest, NoisyLineGivesNoDetectorThatIsNotThere)
{
    StartLine({{2, 0x0801, 19200, 2}, {5, 0x0000, 19200, 1}}, false, 15);
    const ScanOutcome out = RunScan(Options(1, 6), {}, nullptr);
    EXPECT_EQ(ERR_NONE, out.error);
    EXPECT_GT(line->NoiseBursts(), 3u);
    std::set<Probe> ok;
    for (const ScanFinding* f : WithStatus(out, ProbeStatus::Ok))
        ok.insert({f->address, f->setting.baudRate, f->setting.stopBits});
    // Noise may garble a probe; it never makes a detector out of nothing.
    for (const Probe& p : ok)
        EXPECT_TRUE(p == Probe(2, 19200, 2) || p == Probe(5, 19200, 1))
            << std::get<0>(p) << " at " << std::get<1>(p) << "/" << std::get<2>(p);
    for (const ScanFinding* f : WithStatus(out, ProbeStatus::Ok))
        EXPECT_EQ(f->address == 2 ? 0x0801 : 0x0000, f->state);
    EXPECT_TRUE(WithStatus(out, ProbeStatus::Exception).empty());
    ExpectOnlyStateReads();
}

TEST_F(LineScanTest, SlowDetectorsAreFoundByTheSecondTryEvenAtTheLastAddress)
{
    // 70 ms and 90 ms: above the 40 ms budget, well within four times it.
    StartLine({{3, 0x0801, 19200, 2, 70}, {6, 0x0C04, 19200, 2, 90}});
    const ScanOutcome out = RunScan(Options(1, 6, {19200}, {2}), {}, nullptr);
    EXPECT_EQ(ERR_NONE, out.error);
    ASSERT_EQ(2u, out.findings.size());
    EXPECT_EQ(3, out.findings[0].address);
    EXPECT_EQ(0x0801, out.findings[0].state);
    EXPECT_EQ(ProbeStatus::Ok, out.findings[0].status);
    EXPECT_EQ(6, out.findings[1].address);
    EXPECT_EQ(ProbeStatus::Ok, out.findings[1].status);
    EXPECT_GT(out.probes, PlannedProbes(PlanScan(Options(1, 6, {19200}, {2}))));
    ExpectOnlyStateReads();
}

TEST_F(LineScanTest, TwoOnOneAddressAreGarbledAndAnExceptionIsListed)
{
    emu::DetectorConfig refusing{7, 0, 19200, 2};
    refusing.refuseWith = 0x01;
    StartLine({{4, 0x0801, 19200, 2}, {4, 0x0801, 19200, 2}, {5, 0x0000, 19200, 2}, refusing});
    const ScanOutcome out = RunScan(Options(3, 8, {19200}, {2}), {}, nullptr);
    EXPECT_EQ(ERR_NONE, out.error);
    ASSERT_EQ(3u, out.findings.size());
    EXPECT_EQ(4, out.findings[0].address);
    EXPECT_EQ(ProbeStatus::Garbled, out.findings[0].status);
    EXPECT_EQ(5, out.findings[1].address);
    EXPECT_EQ(ProbeStatus::Ok, out.findings[1].status);
    EXPECT_EQ(7, out.findings[2].address);
    EXPECT_EQ(ProbeStatus::Exception, out.findings[2].status);
    EXPECT_EQ(0x01, out.findings[2].exceptionCode);
}

TEST_F(LineScanTest, TolerantStopBitsListADetectorOnceMarkedAsAnsweringBoth)
{
    StartLine({{3, 0x0801, 19200, 1}}, true);
    std::vector<std::pair<size_t, bool>> reports;
    ScanCallbacks callbacks;
    callbacks.finding = [&](size_t i, const ScanFinding& f) { reports.push_back({i, f.bothStopBits}); };
    const ScanOutcome out = RunScan(Options(2, 4), callbacks, nullptr);
    ASSERT_EQ(1u, out.findings.size());
    EXPECT_EQ(ProbeStatus::Ok, out.findings[0].status);
    EXPECT_EQ((LinkSetting{19200, 2}), out.findings[0].setting);  // tried first
    EXPECT_TRUE(out.findings[0].bothStopBits);
    EXPECT_EQ((std::vector<std::pair<size_t, bool>>{{0, false}, {0, true}}), reports);
}

TEST_F(LineScanTest, StopAtFirstStopsAtTheFirstProperAnswer)
{
    emu::DetectorConfig refusing{1, 0, 19200, 2};
    refusing.refuseWith = 0x01;
    StartLine({refusing, {1, 0x0800, 9600, 1}, {3, 0x0801, 19200, 2}});
    ScanOptions o = Options(1, 5, {19200, 38400, 9600});
    o.stopAtFirst = true;
    const ScanOutcome out = RunScan(o, {}, nullptr);
    EXPECT_TRUE(out.stoppedAtFirst);
    EXPECT_FALSE(out.cancelled);
    // The exception is listed and the scan goes on; the quick pass finds 1
    // at 9600/1 (its sixth probe) before the sweep would reach 3.
    ASSERT_EQ(2u, out.findings.size());
    EXPECT_EQ(ProbeStatus::Exception, out.findings[0].status);
    EXPECT_EQ(ProbeStatus::Ok, out.findings[1].status);
    EXPECT_EQ((LinkSetting{9600, 1}), out.findings[1].setting);
    // Six probes, one more if a busy machine garbled an answer once; none
    // after the answer, and none of the sweep.
    EXPECT_GE(out.probes, 6u);
    EXPECT_LE(out.probes, 7u);
    const Heard h = Heard_();
    EXPECT_EQ(out.probes, h.frames.size());
    for (const emu::Bytes& f : h.frames)
        EXPECT_EQ(1, f[0]);
}

TEST_F(LineScanTest, CancelStopsWithinOneProbeAndLeavesNoDescriptor)
{
    StartLine({});
    const int before = CountOpenDescriptors();
    std::atomic<bool> cancel{false};
    ScanOptions o = Options(1, 247, {1200}, {2});
    o.turnaroundMs = 20;
    std::atomic<size_t> done{0};
    ScanCallbacks callbacks;
    callbacks.progress = [&](const ScanProgress& p) { done = p.done; };
    ScanOutcome out;
    Clock::time_point returned;
    std::thread scan([&] {
        out = RunScan(o, callbacks, &cancel);
        returned = Clock::now();
    });
    while (done < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Clock::time_point asked = Clock::now();
    cancel = true;
    scan.join();
    // One probe at 1200/2 is about 135 ms.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - asked).count(), 250);
    EXPECT_TRUE(out.cancelled);
    EXPECT_EQ(ERR_NONE, out.error);
    EXPECT_LT(out.probes, 10u);
    EXPECT_EQ(before, CountOpenDescriptors());

    // The line is free again.
    LineHold hold;
    EXPECT_TRUE(hold.Take(line->SlavePath().c_str()));
}

// A second master on the line, or steady noise, never lets the line fall
// quiet: the scan still stops within about one probe and its retry.
TEST_F(LineScanTest, CancelIsNeverHeldUpByTraffic)
{
    struct Case {
        const char* what;
        int noiseGapMs;
        int talkEveryMs;
    };
    for (const Case& c : {Case{"a second master", 0, 10}, Case{"steady noise", 2, 0}}) {
        SCOPED_TRACE(c.what);
        line.reset(new emu::DetectorLine({{30, 0x0800, 19200, 2}}));
        line->SetWireTiming(true);
        line->SetNoise(c.noiseGapMs);
        emu::Bytes read{200, 0x04, 0x00, 0x01, 0x00, 0x01};  // its poll of another detector
        emu::AppendCrc(read);
        line->SetTalker(c.talkEveryMs, read);
        line->Start();
        std::atomic<bool> cancel{false};
        ScanOptions o = Options(1, 247, {19200}, {2});
        o.turnaroundMs = 20;
        std::atomic<size_t> done{0};
        ScanCallbacks callbacks;
        callbacks.progress = [&](const ScanProgress& p) { done = p.done; };
        ScanOutcome out;
        std::atomic<bool> returned{false};
        Clock::time_point returnedAt;
        std::thread scan([&] {
            out = RunScan(o, callbacks, &cancel);
            returnedAt = Clock::now();
            returned = true;
        });
        const Clock::time_point started = Clock::now();
        while (done < 8 && MsSince(started) < 5000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(done.load(), 8u);
        const Clock::time_point asked = Clock::now();
        cancel = true;
        while (!returned && MsSince(asked) < 3000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!returned)
            line->Stop();  // let it go, so that the test fails instead of hanging
        scan.join();
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - asked).count(),
                  400);
        EXPECT_TRUE(out.cancelled);
        EXPECT_EQ(ERR_NONE, out.error);
    }
}

TEST_F(LineScanTest, ConverterPulledOutMidScanEndsItAsAPortFailure)
{
    StartLine({{30, 0x0800, 19200, 2}});
    const int before = CountOpenDescriptors();
    ScanOptions o = Options(1, 247, {19200}, {2});
    std::atomic<size_t> done{0};
    ScanCallbacks callbacks;
    callbacks.progress = [&](const ScanProgress& p) { done = p.done; };
    ScanOutcome out;
    std::thread scan([&] { out = RunScan(o, callbacks, nullptr); });
    while (done < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    line->Unplug();
    scan.join();
    EXPECT_EQ(ERR_CONNECT, out.error);
    EXPECT_FALSE(out.cancelled);
    EXPECT_LT(out.probes, 100u) << "the scan went on after the port was gone";
    EXPECT_TRUE(out.findings.empty());
    // The emulator's own two ends of the line went with the converter.
    EXPECT_EQ(before - 2, CountOpenDescriptors());
}

TEST_F(LineScanTest, PortHeldByAnotherProgramIsRefusedBeforeAnyByte)
{
    StartLine({{1, 0, 19200, 2}});
    const int other = open(line->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    const Clock::time_point start = Clock::now();
    size_t progress = 0;
    ScanCallbacks callbacks;
    callbacks.progress = [&](const ScanProgress&) { ++progress; };
    const ScanOutcome out = RunScan(Options(1, 247), callbacks, nullptr);
    EXPECT_LT(MsSince(start), 100);
    EXPECT_EQ(ERR_CONNECT, out.error);
    EXPECT_TRUE(out.findings.empty());
    EXPECT_EQ(0u, out.probes);
    EXPECT_EQ(0u, progress);
    EXPECT_FALSE(line->WaitForFrames(1, 100));
    close(other);
}

// The window's field and the command line offer kMin..kMaxTurnaroundMs: the
// scan takes exactly those and refuses the rest before anything is sent,
// rather than scan with another budget than the one asked for.
TEST_F(LineScanTest, TurnaroundOutOfRangeIsRefusedNotClamped)
{
    StartLine({{1, 0, 19200, 2}});
    for (const int ms : {kMinTurnaroundMs - 1, kMaxTurnaroundMs + 1, 0, -20}) {
        SCOPED_TRACE(ms);
        ScanOptions o = Options(1, 1);
        o.turnaroundMs = ms;
        const ScanOutcome out = RunScan(o, ScanCallbacks(), nullptr);
        EXPECT_EQ(ERR_CREATE, out.error);
        EXPECT_EQ(0u, out.probes);
        LineHold hold;
        ASSERT_TRUE(hold.Take(line->SlavePath().c_str()));
        LineProbe probe;
        EXPECT_FALSE(probe.Open(hold, line->SlavePath().c_str(), {19200, 2}, ms));
    }
    EXPECT_FALSE(line->WaitForFrames(1, 50));
    LineHold hold;
    ASSERT_TRUE(hold.Take(line->SlavePath().c_str()));
    for (const int ms : {kMinTurnaroundMs, kMaxTurnaroundMs}) {
        LineProbe probe;
        EXPECT_TRUE(probe.Open(hold, line->SlavePath().c_str(), {19200, 2}, ms)) << ms;
    }
    ScanOptions o = Options(1, 1);
    o.turnaroundMs = kMinTurnaroundMs;
    o.baudRates = {19200};
    o.stopBits = {2};
    hold.Release();
    const ScanOutcome out = RunScan(o, ScanCallbacks(), nullptr);
    EXPECT_EQ(ERR_NONE, out.error);
    ASSERT_EQ(1u, out.findings.size());
}

// The repeated probe of one address a commissioning program makes: silent
// until a factory-fresh detector joins the line, then its state. As there,
// a garbled probe is asked again with the longer wait: a first try's short
// byte time-out may cut an answer that a starved machine hands over late.
TEST_F(LineScanTest, LineProbeSeesADetectorJoin)
{
    StartLine({});
    line->Join({1, 0x0800, 19200, 2}, 300);
    LineHold hold;
    LineProbe probe;
    EXPECT_FALSE(probe.Open(hold, line->SlavePath().c_str(), {19200, 2}, 20));  // not held
    ASSERT_TRUE(hold.Take(line->SlavePath().c_str()));
    ASSERT_TRUE(probe.Open(hold, line->SlavePath().c_str(), {19200, 2}, 20));
    EXPECT_EQ((LinkSetting{19200, 2}), probe.Setting());
    const Clock::time_point start = Clock::now();
    ProbeResult r;
    int silent = 0;
    int garbled = 0;
    while (MsSince(start) < 2000) {
        r = probe.Probe(1);
        if (r.status == ProbeStatus::Garbled) {
            ++garbled;
            r = probe.Probe(1, kRetryBudgetFactor);
        }
        if (r.status != ProbeStatus::Silent)
            break;
        ++silent;
    }
    EXPECT_EQ(ProbeStatus::Ok, r.status);
    EXPECT_LE(garbled, 1);
    EXPECT_EQ(0x0800, r.state);
    EXPECT_GE(silent, 5);  // about 27 ms each until 300 ms
    EXPECT_EQ(ProbeStatus::LineError, probe.Probe(0).status);  // never a broadcast
    probe.Close();
    EXPECT_FALSE(probe.IsOpen());
}

}  // namespace
