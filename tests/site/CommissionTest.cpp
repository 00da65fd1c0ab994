// Commissioning on a pseudo-terminal with the emulator behind: new detectors
// joining one after another, a lost echo, two at once, a stop in the middle,
// a record that cannot be kept, a busy port; and what reaches the line.
#include "site/Commission.h"

#include "emulator/DetectorLine.h"
#include "support/PtyDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <string>
#include <vector>

namespace {

// Every write that reached the line, as (address, function).
std::vector<std::pair<int, int>> Writes(const emu::DetectorLine& line)
{
    std::vector<std::pair<int, int>> writes;
    // Frames of one byte or none, and frames whose second byte is 0x04, are left out; the rest
    // count as writes.
    for (const emu::Bytes& f : line.Frames())
        if (f.size() > 1 && f[1] != 0x04)
            writes.push_back({f[0], f[1]});
    return writes;
}

// Runs one commissioning on its own, recording every step and record.
struct Recorded {
    std::vector<CommissionEvent> steps;
    std::vector<CommissionedDetector> kept;
    // Atomic because the stop may be set from another thread, as the stopper thread and the line
    // monitor do.
    std::atomic<bool> stop{false};
    // Called after each step is recorded, so a test can act on it, for instance by joining the
    // next detector.
    std::function<void(const CommissionEvent&)> also;
    // Accepts every record unless a test replaces it; its answer is what Run gets back from the
    // record callback.
    std::function<bool(const CommissionedDetector&)> keep = [](const CommissionedDetector&) {
        return true;
    };
    // Overwritten by Begin; if Begin fails, end and done keep their start values because Run is
    // never reached.
    CommissionBegin begun = CommissionBegin::PortFailure;
    CommissionEnd end = CommissionEnd::Done;
    int done = 0;

    void Go(const CommissionOptions& o)
    {
        Commissioning c(o);
        begun = c.Begin();
        if (begun != CommissionBegin::Ok)
            return;
        end = c.Run([this] { return stop.load(); },
                    [this](const CommissionEvent& e) {
                        steps.push_back(e);
                        if (also)
                            also(e);
                    },
                    [this](const CommissionedDetector& d) {
                        // Every record offered is kept here, even one that keep turns down.
                        kept.push_back(d);
                        return keep(d);
                    });
        // Read after Run returns, so it counts what the run finished, including after a stop.
        done = c.Done();
    }

    size_t Count(CommissionStep step) const
    {
        size_t n = 0;
        for (const CommissionEvent& e : steps)
            n += e.step == step;
        return n;
    }
};

CommissionOptions Options(const emu::DetectorLine& line, int first, int count)
{
    CommissionOptions o;
    o.device = line.SlavePath();
    o.firstAddress = first;
    o.count = count;
    return o;
}

TEST(Commission, DetectorsJoiningOneAfterAnotherGetTheFreeAddressesInTurn)
{
    // 3 answers already at the target settings: it is skipped, not given twice.
    emu::DetectorLine line({{3, 0x0800, 9600, 1}});
    line.SetWireTiming(true);
    line.Start();
    const uint16_t states[] = {0x0800, 0x0000, 0x0200};
    // New detectors join at address 1 with 19200 baud and setting 2, which the run must change to
    // the target.
    line.Join({1, states[0], 19200, 2}, 100);
    Recorded run;
    int joined = 1;
    // The next one is connected once the one before has its address.
    run.also = [&](const CommissionEvent& e) {
        if (e.step == CommissionStep::Written && joined < 3)
            line.Join({1, states[joined++], 19200, 2}, 100);
    };
    // Addresses run from 2 for three detectors: 2 is free, 3 answers already and is reported
    // Taken, so the next two get 4 and 5.
    CommissionOptions o = Options(line, 2, 3);
    o.target = {9600, 1};
    run.Go(o);
    ASSERT_EQ(CommissionBegin::Ok, run.begun);
    EXPECT_EQ(CommissionEnd::Done, run.end);
    EXPECT_EQ(3, run.done);

    ASSERT_EQ(4u, line.DetectorCount());
    const int given[] = {2, 4, 5};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((emu::DetectorConfig{given[i], states[i], 9600, 1}), line.Detector(i + 1));
        ASSERT_LT(i, run.kept.size());
        EXPECT_EQ(given[i], run.kept[i].address);
        EXPECT_EQ((LinkSetting{9600, 1}), run.kept[i].setting);
        EXPECT_EQ(states[i], run.kept[i].state);
        EXPECT_TRUE(run.kept[i].byEcho);
    }
    // The detector that already had address 3 is left as it was.
    EXPECT_EQ((emu::DetectorConfig{3, 0x0800, 9600, 1}), line.Detector(0));

    // Each step in order: waiting, found, written; 3 said taken once.
    ASSERT_FALSE(run.steps.empty());
    EXPECT_EQ(CommissionStep::Waiting, run.steps[0].step);
    std::vector<std::pair<CommissionStep, int>> seen;
    for (const CommissionEvent& e : run.steps)
        if (e.step != CommissionStep::Waiting)
            seen.push_back({e.step, e.step == CommissionStep::Found ? e.state : e.address});
    const std::vector<std::pair<CommissionStep, int>> expected = {
        {CommissionStep::Found, 0x0800}, {CommissionStep::Written, 2},
        {CommissionStep::Found, 0x0000}, {CommissionStep::Taken, 3},
        {CommissionStep::Written, 4},    {CommissionStep::Found, 0x0200},
        {CommissionStep::Written, 5}};
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(3, run.steps.back().done);

    // The only frames written: one link write a detector, each to the
    // factory address.
    const std::vector<std::pair<int, int>> writes = Writes(line);
    ASSERT_EQ(3u, writes.size());
    for (const auto& w : writes)
        EXPECT_EQ(kFactoryAddress, w.first);
}

TEST(Commission, ALostEchoIsProvenByTheReadAndLosesNoAddress)
{
    emu::DetectorLine line({});
    line.Start();
    // With the echo dropped, the run must confirm the write by reading the detector back, so
    // byEcho is false for the first one.
    line.InjectFault(emu::LineFault::DropEcho);
    line.Join({1, 0x0800, 19200, 2}, 100);
    Recorded run;
    run.also = [&](const CommissionEvent& e) {
        // The second joins only after the first has its address, so the two never answer at once.
        if (e.step == CommissionStep::Written && e.done == 1)
            line.Join({1, 0x0000, 19200, 2}, 100);
    };
    run.Go(Options(line, 2, 2));
    EXPECT_EQ(CommissionEnd::Done, run.end);
    ASSERT_EQ(2u, run.kept.size());
    EXPECT_FALSE(run.kept[0].byEcho);
    EXPECT_EQ(2, run.kept[0].address);
    EXPECT_TRUE(run.kept[1].byEcho);
    EXPECT_EQ(3, run.kept[1].address);
    EXPECT_EQ((emu::DetectorConfig{2, 0x0800, 19200, 2}), line.Detector(0));
    EXPECT_EQ((emu::DetectorConfig{3, 0x0000, 19200, 2}), line.Detector(1));
    EXPECT_EQ(0u, run.Count(CommissionStep::Taken));
    // The first record's log line holds its fields in order, with the state 0x0800 shown as 2048
    // and the read method, since byEcho is false.
    EXPECT_EQ("t,p,2,19200,2,ИПП 3ИК,2048,read_only\n",
              LogLine({"t", "p", 2, 19200, 2, 0x0800, run.kept[0].byEcho ? kLogByEcho : kLogByRead}));
}

TEST(Commission, TwoNewDetectorsAtOnceAreRefusedUntilOneIsLeft)
{
    emu::DetectorLine line({{1, 0x0800, 19200, 2}, {1, 0x0000, 19200, 2}});
    line.SetWireTiming(true);
    line.Start();
    Recorded run;
    // A few polls, then a stop.
    std::thread stopper([&] {
        // Stops once 8 frames have passed or the wait runs out, so the run polls a few times
        // first.
        line.WaitForFrames(8, 10000);
        run.stop = true;
    });
    run.Go(Options(line, 2, 0));
    stopper.join();
    EXPECT_EQ(CommissionEnd::Stopped, run.end);
    EXPECT_EQ(0, run.done);
    EXPECT_TRUE(run.kept.empty());
    EXPECT_TRUE(Writes(line).empty());
    // Said once, not at every poll; never found.
    EXPECT_EQ(1u, run.Count(CommissionStep::Garbled));
    EXPECT_EQ(0u, run.Count(CommissionStep::Found));
    EXPECT_EQ((emu::DetectorConfig{1, 0x0800, 19200, 2}), line.Detector(0));
    EXPECT_EQ((emu::DetectorConfig{1, 0x0000, 19200, 2}), line.Detector(1));
}

TEST(Commission, AStopFinishesTheDetectorInHandAndEndsThere)
{
    emu::DetectorLine line({});
    // The atomic pointer lets the monitor reach run only while Go runs; before and after, it sees
    // null and does nothing.
    std::atomic<Recorded*> current{nullptr};
    // The stop comes the moment the write reaches the detector.
    line.SetMonitor([&current](const emu::Traffic& t) {
        Recorded* run = current;
        // A received frame longer than one byte whose second byte is not 0x04 is the write to the
        // detector.
        if (!t.sent && t.bytes.size() > 1 && t.bytes[1] != 0x04 && run)
            run->stop = true;
    });
    line.Start();
    line.Join({1, 0x0800, 19200, 2}, 100);
    Recorded run;
    current = &run;
    run.Go(Options(line, 10, 0));
    current = nullptr;
    EXPECT_EQ(CommissionEnd::Stopped, run.end);
    // The detector being written when the stop came is still finished and counted.
    EXPECT_EQ(1, run.done);
    ASSERT_EQ(1u, run.kept.size());
    EXPECT_EQ(10, run.kept[0].address);
    EXPECT_EQ(CommissionStep::Written, run.steps.back().step);
    EXPECT_EQ((emu::DetectorConfig{10, 0x0800, 19200, 2}), line.Detector(0));
    // The line is let go: another can take it at once.
    LineHold other;
    EXPECT_TRUE(other.Take(line.SlavePath().c_str()));
}

TEST(Commission, AStopWhileLookingForAFreeAddressWritesNothing)
{
    // 2 to 6 answer already: the stop comes as 3 is found taken.
    std::vector<emu::DetectorConfig> taken;
    for (int a = 2; a <= 6; ++a)
        taken.push_back({a, 0x0000, 19200, 2});
    emu::DetectorLine line(taken);
    line.Start();
    line.Join({1, 0x0800, 19200, 2}, 100);
    Recorded run;
    run.also = [&run](const CommissionEvent& e) {
        if (e.step == CommissionStep::Taken && e.address == 3)
            run.stop = true;
    };
    run.Go(Options(line, 2, 0));
    EXPECT_EQ(CommissionEnd::Stopped, run.end);
    // 2 and 3 are reported Taken, then the stop ends the search before any write.
    EXPECT_EQ(2u, run.Count(CommissionStep::Taken));
    EXPECT_TRUE(Writes(line).empty());
    // The new detector, sixth on the line, keeps address 1 and its settings.
    EXPECT_EQ((emu::DetectorConfig{1, 0x0800, 19200, 2}), line.Detector(5));
}

TEST(Commission, ARecordNotKeptEndsTheRunWithTheDetectorAddressed)
{
    emu::DetectorLine line({});
    line.Start();
    line.Join({1, 0x0800, 19200, 2}, 100);
    Recorded run;
    // Refusing the record ends the run with NotKept, after the detector has already taken address
    // 7.
    run.keep = [](const CommissionedDetector&) { return false; };
    run.Go(Options(line, 7, 0));
    EXPECT_EQ(CommissionEnd::NotKept, run.end);
    EXPECT_EQ(1u, run.kept.size());
    EXPECT_EQ(0u, run.Count(CommissionStep::Written));  // not shown as done
    EXPECT_EQ((emu::DetectorConfig{7, 0x0800, 19200, 2}), line.Detector(0));
}

TEST(Commission, ABusyPortSendsNothing)
{
    emu::DetectorLine line({{1, 0x0800, 19200, 2}});
    line.Start();
    serialtest::PtyDir dir;
    // A lock held on the port makes Begin fail before any frame reaches the line.
    const int held = dir.Hold(line.SlavePath(), true);
    Recorded run;
    run.Go(Options(line, 2, 1));
    EXPECT_EQ(CommissionBegin::PortFailure, run.begun);
    EXPECT_TRUE(line.Frames().empty());
    dir.Release(held);
}

}  // namespace
