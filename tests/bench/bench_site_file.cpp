// The site file's figures on this machine's disk: one event committed (the
// file's own setting, synchronous=FULL, beside NORMAL, and through the
// writer thread from the hand-in to the hand-over), the file's bytes per
// event, and a file of a million events: opened and continued, and the
// data of its report read.
//   bench_site_file DIR      (a folder on the disk to measure)
#include "site/MonitorReport.h"
#include "site/SiteFile.h"
#include "site/SiteFileInner.h"
#include "site/SiteFileSink.h"
#include "support/BenchFigures.h"
#include "support/RemoveTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

const char* Verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// Eight lines of 30 detectors, as the monitor's benchmark watches them.
std::vector<MonitorTarget> Site()
{
    // Builds 240 targets: addresses 1 to 30 repeat on each of 8 lines, all at 19200/2, and each
    // line has its own device path.
    std::vector<MonitorTarget> site;
    for (int line = 0; line < 8; ++line)
        for (int a = 1; a <= 30; ++a)
            site.push_back({a, {19200, 2}, "Линия " + std::to_string(line + 1) + ", извещатель " + std::to_string(a),
                            "/dev/ttyUSB" + std::to_string(line)});
    return site;
}

// The events of a watch: fire and back, now and then a lost one and its return.
MonitorEvent EventOf(const SiteRun& run, uint64_t i, WallTime at)
{
    MonitorEvent e;
    e.time = at;
    // Multiplying by 7919 spreads events over the targets; with 240 targets 7919 mod 240 is 239,
    // so i=1 gives target 239, i=2 gives 238 and so on, and every target is reached.
    e.target = static_cast<size_t>(i * 7919 % run.targets.size());
    e.line = run.lineOf[e.target];
    e.address = run.targets[e.target].address;
    e.setting = run.targets[e.target].setting;
    // Of every ten events, the one at i%10 == 7 is Lost, the one at 8 is Back in state 0x0800, and
    // the other eight are Changes.
    switch (i % 10) {
    case 7: e.kind = MonitorEventKind::Lost; break;
    case 8: e.kind = MonitorEventKind::Back; e.state = 0x0800; break;
    default:
        e.kind = MonitorEventKind::Change;
        // Odd i goes from 0x0800 to 0x0801 and even i goes back the other way.
        e.oldState = i % 2 ? 0x0800 : 0x0801;
        e.state = i % 2 ? 0x0801 : 0x0800;
        break;
    }
    return e;
}

std::unique_ptr<SiteFile> Fresh(const std::string& path)
{
    // The file and its -wal, -shm and -lock companions are unlinked first, so each measurement
    // starts from a new file; failures, such as a file that does not exist, are ignored.
    for (const char* end : {"", "-wal", "-shm", "-lock"})
        ::unlink((path + end).c_str());
    SiteOpening o = SiteFile::Open(path, SiteAccess::Write, "bench");
    // On failure the message is printed and whatever o.file holds is returned; callers take a null
    // file as failure.
    if (!o.result.Ok())
        std::fprintf(stderr, "bench_site_file: %s\n", o.result.message.c_str());
    return std::move(o.file);
}

// Commits of one event each, in ms; the connection at `synchronous`.
std::vector<double> Commits(const std::string& path, const char* synchronous, int n)
{
    std::vector<double> times;
    auto file = Fresh(path);
    if (!file)
        return times;
    const std::string pragma = std::string("PRAGMA synchronous = ") + synchronous;
    siteinner::Exec(file->Connection().db, pragma.c_str());
    SiteRun run;
    // BeginRun fills run with the targets and lineOf that EventOf indexes.
    file->BeginRun(Site(), std::chrono::system_clock::now(), false, run);
    for (int i = 0; i < n; ++i) {
        // Each batch holds one record, built before the clock starts, so each time covers just one
        // Write.
        std::vector<SiteRecord> one{SiteRecord::Of(EventOf(run, static_cast<uint64_t>(i),
                                                           std::chrono::system_clock::now()))};
        const Clock::time_point start = Clock::now();
        // A failed Write throws away every time taken so far, and main takes the empty result as
        // failure.
        if (!file->Write(run, one).Ok())
            return {};
        times.push_back(Ms(Clock::now() - start));
    }
    return times;
}

double P90(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // The index is size*9/10: for 400 times that is v[360].
    return v.empty() ? 0 : v[v.size() * 9 / 10];
}

// From the hand-in to the hand-over, one event at a time, in ms.
std::vector<double> ThroughTheWriter(const std::string& path, int n)
{
    std::vector<double> times;
    auto file = Fresh(path);
    if (!file)
        return times;
    SiteRun run;
    file->BeginRun(Site(), std::chrono::system_clock::now(), false, run);
    std::mutex mutex;
    std::condition_variable shown;
    bool done = false;
    SiteFileSink::Options options;
    // The callback and the waiting loop share done and are joined through the mutex and the
    // condition variable.
    options.shown = [&](const SiteRecord&, bool) {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        shown.notify_all();
    };
    // The file is moved into the sink; from here on, writes go only through sink.Add.
    SiteFileSink sink(std::move(file), run, options);
    for (int i = 0; i < n; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = false;
        }
        const Clock::time_point start = Clock::now();
        sink.Add(SiteRecord::Of(EventOf(run, static_cast<uint64_t>(i), std::chrono::system_clock::now())));
        std::unique_lock<std::mutex> lock(mutex);
        // The wait uses a predicate, so a callback that runs before the wait begins, or a spurious
        // wakeup, is handled.
        shown.wait(lock, [&] { return done; });
        times.push_back(Ms(Clock::now() - start));
    }
    return times;
}

// The disk's own floor under a commit: a page appended and synced, in ms.
std::vector<double> SyncFloor(const std::string& path, int n)
{
    std::vector<double> times;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return times;
    // The page is a zeroed 4096-byte static buffer, so each write appends one page.
    static const char page[4096] = {};
    for (int i = 0; i < n; ++i) {
        const Clock::time_point start = Clock::now();
        // A short write or a failed fdatasync stops the loop, and the times so far are returned.
        if (::write(fd, page, sizeof page) != static_cast<ssize_t>(sizeof page) || ::fdatasync(fd) != 0)
            break;
        times.push_back(Ms(Clock::now() - start));
    }
    ::close(fd);
    ::unlink(path.c_str());
    return times;
}

uint64_t SizeOf(const std::string& path)
{
    struct stat st;
    // Gives 0 if stat fails.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A file of `runs` runs of `each` events, none of them ended (each run as
// a killed program left it: its report reads its events), walk marks of
// half the site.
bool Fill(const std::string& path, int runs, uint64_t each)
{
    auto file = Fresh(path);
    if (!file)
        return false;
    const std::vector<MonitorTarget> site = Site();
    // Timestamps start a week back and step 150 ms per event, so 100,000 events cover 15,000 s.
    WallTime at = std::chrono::system_clock::now() - std::chrono::hours(24 * 7);
    for (int r = 0; r < runs; ++r) {
        SiteRun run;
        if (!file->BeginRun(site, at, false, run).Ok())
            return false;
        std::vector<SiteRecord> batch;
        for (uint64_t i = 0; i < each; ++i) {
            at += std::chrono::milliseconds(150);
            batch.push_back(SiteRecord::Of(EventOf(run, i, at)));
            // Walk marks are made only in the first run, for its first 120 events (half of the 240
            // targets), each marking target i as fire seen at that event's time.
            if (r == 0 && i < site.size() / 2) {
                WalkRecord w;
                w.fireSeen = true;
                w.fireAt = at;
                batch.push_back(SiteRecord::WalkOf(static_cast<size_t>(i), w));
            }
            // Records go out in batches of 20,000, walk records included; run 0 of 100,000 events
            // writes 100,120 records in all.
            if (batch.size() >= 20000) {
                if (!file->Write(run, batch).Ok())
                    return false;
                batch.clear();
            }
        }
        // The records left after the last full batch are written here.
        if (!batch.empty() && !file->Write(run, batch).Ok())
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string parent = argc > 1 ? argv[1] : "/tmp";
    const std::string dir = parent + "/bench-site-file";
    // Any leftover tree is removed first, so old files do not count toward the sizes.
    serialtest::RemoveTree(dir);
    ::mkdir(dir.c_str(), 0755);
    benchtest::PrintLoad();

    const int n = 400;
    const std::vector<double> full = Commits(dir + "/full.ulmar", "FULL", n);
    const std::vector<double> normal = Commits(dir + "/normal.ulmar", "NORMAL", n);
    const std::vector<double> writer = ThroughTheWriter(dir + "/writer.ulmar", n);
    const std::vector<double> floor = SyncFloor(dir + "/floor", n);
    if (full.empty() || normal.empty() || writer.empty() || floor.empty())
        return 1;
    const double fullMedian = benchtest::Median(full);
    std::printf("  commit of one event, synchronous=FULL (the file's): median %.2f ms, p90 %.2f ms "
                "(goal: median at most 2 ms) %s\n",
                fullMedian, P90(full), Verdict(fullMedian <= 2.0));
    std::printf("  commit of one event, synchronous=NORMAL:            median %.2f ms, p90 %.2f ms\n",
                benchtest::Median(normal), P90(normal));
    std::printf("  one event through the writer thread, hand-in to hand-over: median %.2f ms, p90 %.2f ms\n",
                benchtest::Median(writer), P90(writer));
    std::printf("  the disk's floor, a 4 KB page appended and fdatasync'ed:   median %.2f ms, p90 %.2f ms\n",
                benchtest::Median(floor), P90(floor));
    std::fflush(stdout);

    // Bytes a event: the file of 100,000 events beside the same file empty.
    const std::string sized = dir + "/sized.ulmar";
    // A file with one run and no events gives the baseline; the second Fill goes through Fresh
    // again, so it rebuilds the file from nothing.
    if (!Fill(sized, 1, 0))
        return 1;
    const uint64_t empty = SizeOf(sized);
    if (!Fill(sized, 1, 100000))
        return 1;
    // Bytes per event come from the growth over the empty file: 9,100,000 bytes against 100,000
    // gives 9,000,000 / 100,000 = 90 bytes; the 120 walk records are counted in too.
    const double perEvent = static_cast<double>(SizeOf(sized) - empty) / 100000.0;
    std::printf("  file per event: %.1f bytes (100,000 events: %llu bytes, empty %llu) "
                "(goal: at most 100) %s\n",
                perEvent, static_cast<unsigned long long>(SizeOf(sized)),
                static_cast<unsigned long long>(empty), Verdict(perEvent <= 100));
    std::fflush(stdout);

    // A million events in ten runs, each left as a killed program leaves it.
    const std::string big = dir + "/million.ulmar";
    const Clock::time_point filling = Clock::now();
    // Ten runs of 100,000 events give the million, each run begun and never ended.
    if (!Fill(big, 10, 100000))
        return 1;
    std::printf("  (a file of 1,000,000 events, %.1f MB, made in %.1f s)\n", SizeOf(big) / 1e6,
                Ms(Clock::now() - filling) / 1000);
    std::vector<double> opens;
    std::vector<double> reports;
    std::vector<double> logs;
    std::vector<double> reads;
    size_t tested = 0;
    size_t total = 0;
    std::string walkText;
    // Three rounds are made, and each figure printed below is the median of its three.
    for (int round = 0; round < 3; ++round) {
        // Open and continue: the checks, the site, the walk so far, a new run.
        Clock::time_point start = Clock::now();
        {
            // Continuing is timed as a new writer would do it: open for writing, read back the
            // targets, begin a new run, and turn the walk into text.
            SiteOpening o = SiteFile::Open(big, SiteAccess::Write, "bench");
            if (!o.result.Ok()) {
                std::fprintf(stderr, "bench_site_file: %s\n", o.result.message.c_str());
                return 1;
            }
            std::vector<MonitorTarget> targets;
            SiteRun run;
            if (!o.file->Targets(targets).Ok() ||
                !o.file->BeginRun(targets, std::chrono::system_clock::now(), false, run).Ok())
                return 1;
            walkText = ContinuedWalkText(run.walk);
            opens.push_back(Ms(Clock::now() - start));
        }
        // The report of the walk without a line, from a file opened for reading.
        start = Clock::now();
        {
            SiteOpening o = SiteFile::Open(big, SiteAccess::Read, "bench");
            MonitorSnapshot s;
            if (!o.result.Ok() || !o.file->WalkSnapshot(0, s).Ok())
                return 1;
            // Both reports are built within the timed span; they are checked for being empty only
            // after the clock stops.
            const std::string csv = ReportCsv(s, ReportInfo{"", std::chrono::system_clock::now()});
            const std::string html = ReportHtml(s, ReportInfo{"", std::chrono::system_clock::now()});
            tested = s.Summary().tested;
            total = s.Summary().total;
            reports.push_back(Ms(Clock::now() - start));
            if (csv.empty() || html.empty())
                return 1;
            std::vector<SiteRunInfo> runs;
            o.file->Runs(runs);
            // Every event of the file read back, then as the event log's lines.
            start = Clock::now();
            size_t events = 0;
            // Every run's events are counted through the callback; fewer than a million ends the
            // benchmark with status 1.
            for (const SiteRunInfo& r : runs)
                o.file->Events(r.id, [&](const MonitorEvent&, uint64_t) {
                    ++events;
                    return true;
                });
            reads.push_back(Ms(Clock::now() - start));
            if (events < 1000000)
                return 1;
            start = Clock::now();
            size_t bytes = 0;
            for (const SiteRunInfo& r : runs) {
                MonitorSnapshot rs;
                // The run's snapshot supplies detector names by target index; an index past its
                // detectors gives an empty name.
                o.file->RunSnapshot(r.id, rs);
                o.file->Events(r.id, [&](const MonitorEvent& e, uint64_t) {
                    const std::string& name = e.target < rs.detectors.size() ? rs.detectors[e.target].target.name
                                                                             : std::string();
                    bytes += EventLogLine(e, name).size();
                    return true;
                });
            }
            logs.push_back(Ms(Clock::now() - start));
        }
    }
    // Each is the median of the three rounds' times.
    const double open = benchtest::Median(opens);
    const double report = benchtest::Median(reports);
    std::printf("  1,000,000 events: opened and continued in %.0f ms (median of 3; goal: under 1 s) %s;"
                " it says «%s»\n",
                open, Verdict(open < 1000), walkText.c_str());
    std::printf("  1,000,000 events: the walk's report (CSV and HTML, %zu of %zu tested) in %.0f ms "
                "(goal: under 3 s) %s\n",
                tested, total, report, Verdict(report < 3000));
    std::printf("  1,000,000 events: every event read back in %.0f ms, and as the event log's lines"
                " (EventLogLine) in %.0f ms\n",
                benchtest::Median(reads), benchtest::Median(logs));
    // The tree is removed only on this path; the early returns leave it behind until the next
    // start removes it.
    serialtest::RemoveTree(dir);
    return 0;
}
