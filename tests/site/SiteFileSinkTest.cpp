// The site file's writer: kept before shown and in order, a full queue that
// never holds up the monitor, a stop within its bound, and the file's
// faults while a run writes: removed, moved away and back, made read-only,
// an I/O error and a full disk (through a file system that fails on demand,
// support/FaultyVfs.h), each said once, the watch going on, nothing not
// kept shown as kept.
#include "site/SiteFile.h"
#include "site/SiteFileSink.h"
#include "support/FaultyVfs.h"
#include "support/SiteFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace sitetest;
using Clock = std::chrono::steady_clock;

// Every file of these tests goes through the file system that can be made
// to fail or to be slow; it passes everything on until told.
const bool kFaulty = [] {
    sitetest::FaultyVfs::Install();
    return true;
}();

// What the sink handed on and said, as a window would see it.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint64_t, bool>> events;  // seq, kept
    std::vector<SiteResult> troubles;

    SiteFileSink::Options Options()
    {
        SiteFileSink::Options o;
        o.shown = [this](const SiteRecord& r, bool kept) {
            if (r.kind != SiteRecordKind::Event)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back(r.seq, kept);
            changed.notify_all();
        };
        o.trouble = [this](const SiteResult& r) {
            std::lock_guard<std::mutex> lock(mutex);
            troubles.push_back(r);
            changed.notify_all();
        };
        return o;
    }
    bool WaitFor(size_t count, int seconds = 20)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds),
                                [&] { return events.size() >= count; });
    }
    std::set<uint64_t> Kept()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::set<uint64_t> kept;
        for (const auto& e : events)
            if (e.second)
                kept.insert(e.first);
        return kept;
    }
    std::vector<SiteFault> Faults()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<SiteFault> faults;
        for (const SiteResult& r : troubles)
            faults.push_back(r.fault);
        return faults;
    }
};

// A file with a run begun, and what the window would see of a sink on it.
class SinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = scratch.Path("s.ulmar");
        begun = BeginSmallSite(path);
        ASSERT_TRUE(begun.result.Ok()) << begun.result.message;
        run = begun.run;
        options = seen.Options();
    }
    // The keys of the events in the file, as another reader finds them.
    std::set<std::string> InFile() const { return EventKeys(path); }
    std::set<std::string> Kept() { return KeysOf(run, seen.Kept()); }

    Scratch scratch;
    std::string path;
    Begun begun;
    SiteRun run;
    Seen seen;
    SiteFileSink::Options options;
};

SiteRecord Event(const SiteRun& run, int i)
{
    return SiteRecord::Of(Change(run, static_cast<size_t>(i) % run.targets.size(), 0x0800,
                                 i % 2 ? 0x0801 : 0x0800, At(kDay + i)));
}

}  // namespace

TEST_F(SinkTest, KeptBeforeItIsShownAndInOrder)
{
    // At the moment it is shown, another program reads it from the file.
    std::vector<std::string> found;
    options.shown = [&, shown = options.shown](const SiteRecord& r, bool kept) {
        if (r.kind == SiteRecordKind::Event && kept && r.seq % 5 == 1)
            found.push_back(Sqlite(path, "SELECT count(*) FROM event WHERE seq = " + std::to_string(r.seq)));
        shown(r, kept);
    };
    SiteFileSink sink(std::move(begun.file), run, options);
    std::thread producer([&] {
        for (int i = 0; i < 40; ++i) {
            EXPECT_TRUE(sink.Add(Event(run, i)));
            if (i % 10 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    producer.join();
    ASSERT_TRUE(seen.WaitFor(40));
    sink.Stop();
    for (size_t i = 0; i < seen.events.size(); ++i) {
        EXPECT_EQ(seen.events[i].first, i + 1);
        EXPECT_TRUE(seen.events[i].second);
    }
    ASSERT_FALSE(found.empty());
    for (const std::string& f : found)
        EXPECT_EQ(f, "1\n");
    EXPECT_EQ(sink.Counts().kept, 40u);
    EXPECT_TRUE(seen.troubles.empty());
    EXPECT_EQ(sink.Run().nextSeq, 41u);
    sink.Release().reset();
    EXPECT_EQ(InFile(), Kept());
    EXPECT_EQ(InFile().size(), 40u);
}

TEST_F(SinkTest, FullQueueNeverHoldsUpTheMonitor)
{
    options.capacity = 8;
    options.batch = 1;
    // The writer is held inside its first hand-over, as a slow medium would hold it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    options.shown = [&, shown = options.shown](const SiteRecord& r, bool kept) {
        if (r.seq == 1) {
            holding.set_value();
            released.wait();
        }
        shown(r, kept);
    };
    SiteFileSink sink(std::move(begun.file), run, options);
    ASSERT_TRUE(sink.Add(Event(run, 0)));
    holding.get_future().wait();
    double slowest = 0;
    int taken = 0;
    for (int i = 1; i <= 100; ++i) {
        const Clock::time_point start = Clock::now();
        taken += sink.Add(Event(run, i)) ? 1 : 0;
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    EXPECT_EQ(taken, 8);
    EXPECT_LT(slowest, 50.0);  // never a wait on the writer
    EXPECT_EQ(sink.Counts().dropped, 92u);
    release.set_value();
    ASSERT_TRUE(seen.WaitFor(9));
    sink.Stop();
    EXPECT_EQ(seen.events.size(), 9u);
    for (const auto& e : seen.events)
        EXPECT_TRUE(e.second);
    const std::vector<SiteFault> faults = seen.Faults();
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0], SiteFault::QueueFull);
    EXPECT_NE(seen.troubles[0].message.find("не сохранено записей: 92"), std::string::npos)
        << seen.troubles[0].message;
    EXPECT_EQ(faults[1], SiteFault::None);
    EXPECT_NE(seen.troubles[1].message.find("снова идёт; не сохранено записей: 92"), std::string::npos)
        << seen.troubles[1].message;
    EXPECT_FALSE(sink.Add(Event(run, 200)));  // stopped
}

TEST_F(SinkTest, StopWritesWhatItCanWithinItsBound)
{
    options.batch = 1;
    options.stopWithin = std::chrono::milliseconds(300);
    // A medium whose every commit takes 20 ms more: 200 records would take 4 s.
    FaultyVfs::SlowSync(20);
    SiteFileSink sink(std::move(begun.file), run, options);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(sink.Add(Event(run, i)));
    const Clock::time_point start = Clock::now();
    sink.Stop();
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    FaultyVfs::SlowSync(0);
    // The bound and the commit under way when it passed.
    EXPECT_LT(took, 300 + 1000);
    EXPECT_EQ(seen.events.size(), 200u);
    const SiteFileSink::Tally t = sink.Counts();
    EXPECT_EQ(t.kept + t.failed, 200u);
    EXPECT_GE(t.kept, 1u);
    EXPECT_GE(t.failed, 100u);
    EXPECT_TRUE(seen.troubles.empty());  // a stop's leftovers are no fault of the file
    sink.Release().reset();
    EXPECT_EQ(InFile(), Kept());
}

// Records written through a sink in steps, with something done to the
// file between them.
class SteppedTest : public SinkTest {
protected:
    void SetUp() override
    {
        SinkTest::SetUp();
        if (HasFatalFailure())
            return;
        sink.reset(new SiteFileSink(std::move(begun.file), run, options));
    }
    // n records, each written before the next.
    void Write(int n)
    {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(sink->Add(Event(run, static_cast<int>(added))));
            ++added;
            ASSERT_TRUE(seen.WaitFor(added));
        }
    }
    std::vector<bool> KeptOf(size_t from, size_t to)
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        std::vector<bool> kept;
        for (size_t i = from; i < to && i < seen.events.size(); ++i)
            kept.push_back(seen.events[i].second);
        return kept;
    }
    void TearDown() override { sink.reset(); }

    std::unique_ptr<SiteFileSink> sink;
    size_t added = 0;
};

TEST_F(SteppedTest, FileRemovedMidRunIsSaidOnceAndNothingAfterShownKept)
{
    Write(3);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    Write(4);
    EXPECT_EQ(KeptOf(0, 3), std::vector<bool>(3, true));
    EXPECT_EQ(KeptOf(3, 7), std::vector<bool>(4, false));
    ASSERT_EQ(seen.Faults(), std::vector<SiteFault>{SiteFault::Removed});
    EXPECT_NE(seen.troubles[0].message.find("удалён или перемещён"), std::string::npos);
    EXPECT_NE(seen.troubles[0].message.find("Наблюдение продолжается"), std::string::npos);
    sink->Stop();
    EXPECT_EQ(sink->Counts().failed, 4u);
}

TEST_F(SteppedTest, FileMovedAwayAndBackKeepsAgain)
{
    Write(2);
    ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
    Write(2);
    ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
    Write(2);
    EXPECT_EQ(KeptOf(0, 6), (std::vector<bool>{true, true, false, false, true, true}));
    ASSERT_EQ(seen.Faults(), (std::vector<SiteFault>{SiteFault::Removed, SiteFault::None}));
    EXPECT_NE(seen.troubles[1].message.find("не сохранено записей: 2"), std::string::npos)
        << seen.troubles[1].message;
    sink.reset();
    // Those said not kept may be in the file (they were written to it while
    // it was away); those said kept are.
    const std::set<std::string> inFile = InFile();
    for (const std::string& key : Kept())
        EXPECT_EQ(inFile.count(key), 1u) << key;
}

TEST_F(SteppedTest, FileMadeReadOnlyMidRunStillKeepsThroughItsOpenHandle)
{
    Write(2);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    Write(3);
    EXPECT_EQ(KeptOf(0, 5), std::vector<bool>(5, true));
    EXPECT_TRUE(seen.troubles.empty());
    sink.reset();
    EXPECT_EQ(InFile(), Kept());
    SiteOpening again = SiteFile::Open(path, SiteAccess::Write, kProgram);
    EXPECT_EQ(again.result.fault, SiteFault::ReadOnly);
}

struct MediumFault {
    int error;
    SiteFault fault;
    const char* words;
};

class MediumFailing : public SteppedTest, public ::testing::WithParamInterface<MediumFault> {};

TEST_P(MediumFailing, IsSaidOnceAndTheWatchGoesOn)
{
    const MediumFault& c = GetParam();
    Write(2);
    FaultyVfs::Fail(c.error);
    Write(3);
    FaultyVfs::Fail(0);
    Write(2);
    EXPECT_EQ(KeptOf(0, 7), (std::vector<bool>{true, true, false, false, false, true, true}));
    ASSERT_EQ(seen.Faults(), (std::vector<SiteFault>{c.fault, SiteFault::None}))
        << (seen.troubles.empty() ? std::string() : seen.troubles[0].message);
    EXPECT_NE(seen.troubles[0].message.find(c.words), std::string::npos) << seen.troubles[0].message;
    EXPECT_NE(seen.troubles[1].message.find("не сохранено записей: 3"), std::string::npos);
    sink.reset();
    EXPECT_EQ(InFile(), Kept());
}

// A USB stick pulled out, a full disk.
INSTANTIATE_TEST_SUITE_P(SiteFileSink, MediumFailing,
                         ::testing::Values(MediumFault{EIO, SiteFault::IoError, "Ошибка ввода-вывода"},
                                           MediumFault{ENOSPC, SiteFault::DiskFull, "Диск заполнен"}));
