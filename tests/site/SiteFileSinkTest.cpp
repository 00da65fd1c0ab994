// The site file's writer: kept before shown and in order, a full queue that
// never holds up the monitor, a stop within its bound, and the file's
// faults while a run writes: removed, moved away and back, made read-only,
// an I/O error and a full disk (through a file system
// that fails on demand, support/FaultyVfs.h), each said once, the watch
// going on, nothing not kept shown as kept.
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

using sitetest::At;
using sitetest::Change;
using sitetest::kDay;
using sitetest::Scratch;
using sitetest::SmallSite;
using sitetest::Sqlite;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "ulmar-test 1.0";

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

struct Opened {
    std::unique_ptr<SiteFile> file;
    SiteRun run;
};

Opened Start(const std::string& path)
{
    Opened o;
    SiteOpening opening = SiteFile::Open(path, SiteAccess::Write, kProgram);
    EXPECT_TRUE(opening.result.Ok()) << opening.result.message;
    if (!opening.file)
        return o;
    o.file = std::move(opening.file);
    const SiteResult r = o.file->BeginRun(SmallSite(), At(kDay), false, o.run);
    EXPECT_TRUE(r.Ok()) << r.message;
    return o;
}

// The seqs of the file's one run, as another reader finds them.
std::set<uint64_t> InFile(const std::string& path)
{
    std::set<uint64_t> seqs;
    SiteOpening o = SiteFile::Open(path, SiteAccess::Read, kProgram);
    EXPECT_TRUE(o.result.Ok()) << o.result.message;
    if (!o.file)
        return seqs;
    std::vector<SiteRunInfo> runs;
    EXPECT_TRUE(o.file->Runs(runs).Ok());
    for (const SiteRunInfo& r : runs)
        EXPECT_TRUE(o.file->Events(r.id, [&](const MonitorEvent&, uint64_t seq) {
                              seqs.insert(seq);
                              return true;
                          }).Ok());
    return seqs;
}

SiteRecord Event(const SiteRun& run, int i)
{
    return SiteRecord::Of(Change(run, static_cast<size_t>(i) % run.targets.size(), 0x0800,
                                 i % 2 ? 0x0801 : 0x0800, At(kDay + i)));
}

}  // namespace

TEST(SiteFileSink, KeptBeforeItIsShownAndInOrder)
{
    Scratch scratch;
    const std::string path = scratch.Path("s.ulmar");
    Opened o = Start(path);
    ASSERT_TRUE(o.file);
    Seen seen;
    SiteFileSink::Options options = seen.Options();
    // At the moment it is shown, another program reads it from the file.
    std::vector<std::string> found;
    options.shown = [&, shown = options.shown](const SiteRecord& r, bool kept) {
        if (r.kind == SiteRecordKind::Event && kept && r.seq % 5 == 1)
            found.push_back(Sqlite(path, "SELECT count(*) FROM event WHERE seq = " + std::to_string(r.seq)));
        shown(r, kept);
    };
    const SiteRun run = o.run;
    SiteFileSink sink(std::move(o.file), o.run, options);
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
    EXPECT_EQ(InFile(path).size(), 40u);
}

TEST(SiteFileSink, FullQueueNeverHoldsUpTheMonitor)
{
    Scratch scratch;
    const std::string path = scratch.Path("s.ulmar");
    Opened o = Start(path);
    ASSERT_TRUE(o.file);
    Seen seen;
    SiteFileSink::Options options = seen.Options();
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
    const SiteRun run = o.run;
    SiteFileSink sink(std::move(o.file), o.run, options);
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

TEST(SiteFileSink, StopWritesWhatItCanWithinItsBound)
{
    Scratch scratch;
    const std::string path = scratch.Path("s.ulmar");
    Opened o = Start(path);
    ASSERT_TRUE(o.file);
    Seen seen;
    SiteFileSink::Options options = seen.Options();
    options.batch = 1;
    options.stopWithin = std::chrono::milliseconds(300);
    const SiteRun run = o.run;
    // A medium whose every commit takes 20 ms more: 200 records would take 4 s.
    sitetest::FaultyVfs::SlowSync(20);
    SiteFileSink sink(std::move(o.file), o.run, options);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(sink.Add(Event(run, i)));
    const Clock::time_point start = Clock::now();
    sink.Stop();
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    sitetest::FaultyVfs::SlowSync(0);
    // The bound and the commit under way when it passed.
    EXPECT_LT(took, 300 + 1000);
    EXPECT_EQ(seen.events.size(), 200u);
    const SiteFileSink::Tally t = sink.Counts();
    EXPECT_EQ(t.kept + t.failed, 200u);
    EXPECT_GE(t.kept, 1u);
    EXPECT_GE(t.failed, 100u);
    EXPECT_TRUE(seen.troubles.empty());  // a stop's leftovers are no fault of the file
    const std::set<uint64_t> kept = seen.Kept();
    sink.Release().reset();
    EXPECT_EQ(InFile(path), kept);
}

namespace {

// Records written through a sink in steps, with something done to the
// file between them; what the window saw and what the file holds.
struct Stepped {
    Seen seen;
    std::string path;
    std::unique_ptr<SiteFileSink> sink;
    SiteRun run;
    size_t added = 0;

    explicit Stepped(const std::string& p) : path(p)
    {
        Opened o = Start(path);
        if (!o.file)
            return;
        run = o.run;
        sink.reset(new SiteFileSink(std::move(o.file), o.run, seen.Options()));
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
};

}  // namespace

TEST(SiteFileSink, FileRemovedMidRunIsSaidOnceAndNothingAfterShownKept)
{
    Scratch scratch;
    Stepped s(scratch.Path("s.ulmar"));
    ASSERT_TRUE(s.sink);
    s.Write(3);
    ASSERT_EQ(::unlink(s.path.c_str()), 0);
    s.Write(4);
    EXPECT_EQ(s.KeptOf(0, 3), std::vector<bool>(3, true));
    EXPECT_EQ(s.KeptOf(3, 7), std::vector<bool>(4, false));
    ASSERT_EQ(s.seen.Faults(), std::vector<SiteFault>{SiteFault::Removed});
    EXPECT_NE(s.seen.troubles[0].message.find("удалён или перемещён"), std::string::npos);
    EXPECT_NE(s.seen.troubles[0].message.find("Наблюдение продолжается"), std::string::npos);
    s.sink->Stop();
    EXPECT_EQ(s.sink->Counts().failed, 4u);
}

TEST(SiteFileSink, FileMovedAwayAndBackKeepsAgain)
{
    Scratch scratch;
    Stepped s(scratch.Path("s.ulmar"));
    ASSERT_TRUE(s.sink);
    s.Write(2);
    ASSERT_EQ(::rename(s.path.c_str(), (s.path + ".away").c_str()), 0);
    s.Write(2);
    ASSERT_EQ(::rename((s.path + ".away").c_str(), s.path.c_str()), 0);
    s.Write(2);
    EXPECT_EQ(s.KeptOf(0, 6), (std::vector<bool>{true, true, false, false, true, true}));
    ASSERT_EQ(s.seen.Faults(), (std::vector<SiteFault>{SiteFault::Removed, SiteFault::None}));
    EXPECT_NE(s.seen.troubles[1].message.find("не сохранено записей: 2"), std::string::npos)
        << s.seen.troubles[1].message;
    s.sink.reset();
    // Those said not kept may be in the file (they were written to it while
    // it was away); those said kept are.
    const std::set<uint64_t> inFile = InFile(s.path);
    for (uint64_t seq : s.seen.Kept())
        EXPECT_EQ(inFile.count(seq), 1u) << seq;
}

TEST(SiteFileSink, FileMadeReadOnlyMidRunStillKeepsThroughItsOpenHandle)
{
    Scratch scratch;
    Stepped s(scratch.Path("s.ulmar"));
    ASSERT_TRUE(s.sink);
    s.Write(2);
    ASSERT_EQ(::chmod(s.path.c_str(), 0444), 0);
    s.Write(3);
    EXPECT_EQ(s.KeptOf(0, 5), std::vector<bool>(5, true));
    EXPECT_TRUE(s.seen.troubles.empty());
    s.sink.reset();
    EXPECT_EQ(InFile(s.path), s.seen.Kept());
    SiteOpening again = SiteFile::Open(s.path, SiteAccess::Write, kProgram);
    EXPECT_EQ(again.result.fault, SiteFault::ReadOnly);
}

TEST(SiteFileSink, MediumFailingMidRunIsSaidOnceAndTheWatchGoesOn)
{
    const struct {
        int error;
        SiteFault fault;
        const char* words;
    } cases[] = {
        {EIO, SiteFault::IoError, "Ошибка ввода-вывода"},
        {ENOSPC, SiteFault::DiskFull, "Диск заполнен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        Scratch scratch;
        Stepped s(scratch.Path("s.ulmar"));
        ASSERT_TRUE(s.sink);
        s.Write(2);
        sitetest::FaultyVfs::Fail(c.error);
        s.Write(3);
        sitetest::FaultyVfs::Fail(0);
        s.Write(2);
        EXPECT_EQ(s.KeptOf(0, 7), (std::vector<bool>{true, true, false, false, false, true, true}));
        ASSERT_EQ(s.seen.Faults(), (std::vector<SiteFault>{c.fault, SiteFault::None}))
            << (s.seen.troubles.empty() ? std::string() : s.seen.troubles[0].message);
        EXPECT_NE(s.seen.troubles[0].message.find(c.words), std::string::npos)
            << s.seen.troubles[0].message;
        EXPECT_NE(s.seen.troubles[1].message.find("не сохранено записей: 3"), std::string::npos);
        s.sink.reset();
        EXPECT_EQ(InFile(s.path), s.seen.Kept());
    }
}
