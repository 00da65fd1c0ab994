// Several lines at once against one ulmar-emulator process serving a line
// per --line group (wire timing on):
//   scan:    ulmar-cli scan of 4 lines together beside each line alone;
//   monitor: 8 LineMonitors in this process, 30 detectors a line at
//            19200/2, each line's cycle beside the same line watched alone,
//            the process's CPU per line and its resident memory over
//            100,000 polls, and over as many again once the monitors'
//            windows of recent times are full;
//   lost:    one line unplugged (the emulator's "unplug 8"): the other
//            lines' cycles beside those with all present;
//   program: ulmar-cli monitor of the 8 lines, its CPU per line and each
//            line's median cycle beside the line alone.
//   bench_lines PATH-TO-ULMAR-CLI PATH-TO-ULMAR-EMULATOR [--quick] [--only scan|monitor]
//   (--quick: a shorter scan plan and 10,000 polls, to try the program)
#include "site/Monitor.h"
#include "support/BenchFigures.h"
#include "support/RemoveTree.h"
#include "support/Spawning.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchtest::Median;
using Clock = std::chrono::steady_clock;
using proctest::SpawnToFile;

// Wall-clock seconds since `from`, read on the steady clock so that a change of the system time
// cannot skew any figure.
double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Reads this process's resident set from the VmRSS line of /proc/self/status, in KiB. std::stol
// skips the spaces before the number and stops at the unit after it. Returns -1 when no such line
// is read, as when the file cannot be opened.
long SelfRssKib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

// User plus system CPU time of this whole process with every thread included, so the monitors'
// threads and the sampling loop both count.
double CpuSeconds() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
           r.ru_stime.tv_usec / 1e6;
}

// One ulmar-emulator with a line per group of detector options, each line
// under a link of its own in a private folder; commands go to its standard
// input.
class Emulator {
public:
    // Builds the argument list (--path-file, then "--line", that line's detector options and
    // "--link" for each line) and starts the emulator with a pipe as its standard input. It then
    // waits up to 200 × 25 ms = 5 s for the paths file to be non-empty, taking that as the sign
    // that the emulator is ready. On a timeout the links are dropped so that Ok() turns false, and
    // the destructor still stops the child and removes the folder.
    Emulator(const std::string& program, const std::vector<std::vector<std::string>>& lines) {
        char dir[] = "/tmp/ulbenchlinesXXXXXX";
        if (mkdtemp(dir) == nullptr)
            return;
        dir_ = dir;
        std::vector<std::string> args{program, "--path-file", dir_ + "/paths"};
        for (size_t n = 0; n < lines.size(); ++n) {
            args.push_back("--line");
            args.insert(args.end(), lines[n].begin(), lines[n].end());
            // Named after the folder: a port's lock is named after its
            // link, and another run beside this one has links of its own.
            links_.push_back(dir_ + dir_.substr(4) + "-line" + std::to_string(n + 1));
            args.push_back("--link");
            args.push_back(links_.back());
        }
        int in[2];
        // O_CLOEXEC keeps both ends out of other children. The read end goes to the emulator as
        // its standard input and is closed here, so this process holds only the write end.
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        pid_ = SpawnToFile(args, "/dev/null", in[0]);
        close(in[0]);
        input_ = in[1];
        struct stat st;
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            if (stat((dir_ + "/paths").c_str(), &st) == 0 && st.st_size > 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        std::printf("the emulator did not start\n");
        links_.clear();
    }
    // Closes the command pipe, stops the emulator with SIGTERM and reaps it, and only then removes
    // the folder with its links and paths file.
    ~Emulator() {
        if (input_ >= 0)
            close(input_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty())
            serialtest::RemoveTree(dir_);
    }
    // False when the folder could not be made or the paths file did not appear in time.
    bool Ok() const { return !links_.empty(); }
    const std::string& Dir() const { return dir_; }
    const std::string& Link(size_t n) const { return links_.at(n); }
    // Sends one command line to the emulator's standard input. A short or failed write is only
    // reported, not retried.
    void Type(const std::string& command) {
        const std::string text = command + "\n";
        if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::printf("cannot type '%s' into the emulator\n", command.c_str());
    }
    // lstat does not follow the link, so this tells whether the link entry itself still exists.
    // The lost-line check uses it to confirm "unplug".
    bool LinkThere(size_t n) const {
        struct stat st;
        return lstat(links_.at(n).c_str(), &st) == 0;
    }

private:
    std::string dir_;
    std::vector<std::string> links_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// --- scan ---------------------------------------------------------------

struct ScanRun {
    // Wall time of the whole run, process start included.
    double seconds = 0;
    // Exit code, or -1 when the scan could not be spawned, did not end within the wait, or ended
    // by a signal.
    int status = -1;
    // Count of output lines that carry a "state" key.
    int findings = 0;
};

// Runs ulmar-cli scan over the given ports with the plan's options and --json, writing to
// scan.jsonl in the emulator's folder. It waits at most 1200 s, then counts findings and deletes
// the file so that the next run starts afresh.
ScanRun CliScan(const std::string& cli, const std::string& dir,
                const std::vector<std::string>& ports, const std::vector<std::string>& plan) {
    std::vector<std::string> args{cli, "scan"};
    for (const std::string& p : ports) {
        args.push_back("--port");
        args.push_back(p);
    }
    // An empty plan adds nothing here, which leaves the scan on its own default plan.
    args.insert(args.end(), plan.begin(), plan.end());
    args.push_back("--json");
    const std::string out = dir + "/scan.jsonl";
    ScanRun run;
    const Clock::time_point start = Clock::now();
    const pid_t pid = SpawnToFile(args, out);
    int status = 0;
    // The default plan takes about 3 minutes a line.
    if (pid > 0 && proctest::WaitFor(pid, 1200, &status))
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.seconds = Seconds(start);
    std::ifstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.find("\"state\"") != std::string::npos)
            ++run.findings;
    std::remove(out.c_str());
    return run;
}

void ScanLines(const std::string& cli, const std::string& emulator, bool quick) {
    constexpr int kLines = 4;
    std::vector<std::vector<std::string>> lines;
    for (int k = 1; k <= kLines; ++k)
        lines.push_back({"--detector", std::to_string(10 * k + 1) + ":0x0000:19200:2", "--detector",
                         std::to_string(10 * k + 4) + ":0x0800:9600:1", "--detector",
                         std::to_string(10 * k + 7) + ":0x0801:19200:1"});
    Emulator emu(emulator, lines);
    if (!emu.Ok())
        return;
    // The scan's own default plan: every speed at both stop bits, 1-247.
    const std::vector<std::string> plan =
        quick ? std::vector<std::string>{"--speeds", "19200,9600", "--to", "60"}
              : std::vector<std::string>{};
    // The four links in line order, used both together and one at a time.
    std::vector<std::string> all;
    for (int k = 0; k < kLines; ++k)
        all.push_back(emu.Link(static_cast<size_t>(k)));

    // Together before and after the lines alone, so that a drift in the
    // machine's load meets both alike.
    const ScanRun first = CliScan(cli, emu.Dir(), all, plan);
    std::vector<ScanRun> alone;
    for (int k = 0; k < kLines; ++k)
        alone.push_back(CliScan(cli, emu.Dir(), {all[static_cast<size_t>(k)]}, plan));
    const ScanRun second = CliScan(cli, emu.Dir(), all, plan);

    // slowest is the longest single-line scan. The together runs are measured against it, so four
    // lines together should take no longer than the slowest of them alone.
    double slowest = 0;
    int aloneFound = 0;
    bool aloneOk = true;
    std::printf("scan, %s, 3 detectors a line:\n",
                quick ? "1-60 at 19200 and 9600 bit/s, both stop bits"
                      : "the default plan (1-247, every speed, both stop bits)");
    for (int k = 0; k < kLines; ++k) {
        const ScanRun& r = alone[static_cast<size_t>(k)];
        std::printf("  line %d alone: %.2f s, %d found\n", k + 1, r.seconds, r.findings);
        slowest = std::max(slowest, r.seconds);
        aloneFound += r.findings;
        aloneOk = aloneOk && r.status == 0;
    }
    // Takes the slower of the two together runs. Example: the slowest alone at 180 s and together
    // runs of 185 s and 187 s give 187 / 180 = 1.039x, which is met.
    const double worst = std::max(first.seconds, second.seconds);
    // Every run must exit 0 and find three detectors per line scanned: 12 for each together run,
    // and 12 summed over the four alone runs.
    const bool found = first.findings == 3 * kLines && second.findings == 3 * kLines &&
                       aloneFound == 3 * kLines && aloneOk && first.status == 0 &&
                       second.status == 0;
    std::printf("  4 lines together (before and after): %.2f s and %.2f s, %d and %d found; the "
                "slower %.3fx the slowest alone (goal: at most 1.05x) %s%s\n",
                first.seconds, second.seconds, first.findings, second.findings, worst / slowest,
                worst <= 1.05 * slowest ? "met" : "MISSED", found ? "" : " (NOT all found)");
}

// --- monitor ------------------------------------------------------------

constexpr int kMonitorLines = 8;
constexpr int kDetectors = 30;

// Starts a LineMonitor on one device polling addresses 1 to 30 at 19200 bit/s with 2 stop bits. If
// Start returns non-zero, it says so and returns null.
std::unique_ptr<LineMonitor> Watch(const std::string& device) {
    MonitorOptions o;
    o.device = device;
    for (int a = 1; a <= kDetectors; ++a)
        o.targets.push_back({a, {19200, 2}, ""});
    auto m = std::make_unique<LineMonitor>(o);
    if (m->Start() != 0) {
        std::printf("the monitor of %s did not start\n", device.c_str());
        return nullptr;
    }
    return m;
}

// Total polls a snapshot has counted: each detector's answers plus its failures, so polls without
// an answer count too. The figure is cumulative, so callers subtract a baseline.
unsigned long long Polls(const MonitorSnapshot& s) {
    unsigned long long n = 0;
    for (const DetectorStatus& d : s.detectors)
        n += d.health.answers + d.health.Failures();
    return n;
}

// Watches the monitors, a snapshot of each every 50 ms (as a window might),
// and keeps each finished cycle's time, until `done` says so.
class Sampler {
public:
    // Null entries are allowed and skipped, so that slot i always means line i+1 across every
    // Sampler. seen_ starts at each monitor's current cycle count, so cycles that ended before Run
    // are not recorded.
    explicit Sampler(const std::vector<LineMonitor*>& monitors)
        : monitors_(monitors), seen_(monitors.size()), cycles_(monitors.size()) {
        for (size_t i = 0; i < monitors_.size(); ++i)
            if (monitors_[i])
                seen_[i] = monitors_[i]->Snapshot().cycles;
    }
    // Every 50 ms, snapshots each monitor and records its last cycle in ms when the cycle count
    // has moved, then passes `done` the cycle lists and the poll count summed over all monitors.
    // If several cycles end between two snapshots, only the latest is kept. A cycle with a zero
    // time, or one taken while the line is away, is skipped, but seen_ still moves on.
    template <typename Done>
    void Run(Done done) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            unsigned long long polls = 0;
            for (size_t i = 0; i < monitors_.size(); ++i) {
                if (!monitors_[i])
                    continue;
                const MonitorSnapshot s = monitors_[i]->Snapshot();
                polls += Polls(s);
                if (s.cycles != seen_[i] && s.lastCycleMicros > 0 && !s.lineAway)
                    cycles_[i].push_back(s.lastCycleMicros / 1000.0);
                seen_[i] = s.cycles;
            }
            if (done(cycles_, polls))
                return;
        }
    }
    // Median of monitor i's recorded cycles, in milliseconds.
    double MedianMs(size_t i) const { return Median(cycles_[i]); }
    size_t Count(size_t i) const { return cycles_[i].size(); }

private:
    std::vector<LineMonitor*> monitors_;
    std::vector<unsigned long long> seen_;
    std::vector<std::vector<double>> cycles_;
};

// Until every line given has `count` more cycles.
auto EnoughCycles(size_t count, std::vector<bool> lines) {
    // The poll count is ignored here. lines[i] false leaves monitor i out of the condition, as for
    // an unused slot or the unplugged line.
    return [count, lines](const std::vector<std::vector<double>>& cycles, unsigned long long) {
        for (size_t i = 0; i < cycles.size(); ++i)
            if (lines[i] && cycles[i].size() < count)
                return false;
        return true;
    };
}

// Waits for n more finished cycles, giving up if the monitor stops or after 60 s.
void WaitCycles(LineMonitor& m, unsigned long long n) {
    const unsigned long long until = m.Snapshot().cycles + n;
    const Clock::time_point start = Clock::now();
    while (m.Running() && m.Snapshot().cycles < until && Seconds(start) < 60)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The program itself: ulmar-cli monitor over every line for `seconds`, its
// CPU from the kernel's account of the child, each line's median cycle from
// its summary.
void CliMonitorLines(const std::string& cli, const Emulator& emu, const std::vector<double>& alone,
                     int seconds) {
    // Ports are passed in line order; the summary parsing below relies on that order to pair each
    // cycle_ms with alone[k].
    std::vector<std::string> args{cli, "monitor"};
    for (size_t k = 0; k < kMonitorLines; ++k) {
        args.push_back("--port");
        args.push_back(emu.Link(k));
    }
    args.insert(args.end(), {"--addresses", "1-" + std::to_string(kDetectors), "--duration",
                             std::to_string(seconds), "--json"});
    const std::string out = emu.Dir() + "/monitor.jsonl";
    const Clock::time_point start = Clock::now();
    const pid_t pid = SpawnToFile(args, out);
    int status = 0;
    rusage usage{};
    // WaitFor returns the child's resource usage, so the CPU figure is the program's own rather
    // than this process's. The wait allows the duration plus 60 s.
    const bool waited = pid > 0 && proctest::WaitFor(pid, seconds + 60, &status, &usage);
    const double wall = Seconds(start);
    std::string summary;
    std::ifstream in(out);
    // Keeps the last output line that is a summary event.
    for (std::string l; std::getline(in, l);)
        if (l.find("\"event\":\"summary\"") != std::string::npos)
            summary = l;
    std::remove(out.c_str());
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                       usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    // CPU as a percentage of one core per line. Example: 0.8 s of CPU over 60 s of wall time is
    // 100 × 0.8 / 60 / 8 ≈ 0.17 %.
    const double perLine = 100.0 * cpu / wall / kMonitorLines;
    std::printf("ulmar-cli monitor of the %d lines for %d s (exit %d): CPU %.2f s over %.1f s = "
                "%.2f %% of a core a line (goal: under 2 %%) %s; resident at most %ld KiB\n",
                kMonitorLines, seconds, waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                cpu, wall, perLine, waited && perLine < 2 ? "met" : "MISSED", usage.ru_maxrss);
    // The summary's lines in the order given: each one's median cycle.
    const size_t linesAt = summary.find("\"lines\":[");
    // Each search starts where the previous one ended, beginning at the "lines" array. 11 is the
    // length of "cycle_ms": with its quotes and colon, so atof starts at the number.
    size_t at = linesAt;
    double worst = 0;
    size_t k = 0;
    for (; linesAt != std::string::npos && k < kMonitorLines; ++k) {
        at = summary.find("\"cycle_ms\":", at);
        if (at == std::string::npos)
            break;
        at += 11;
        const double ms = std::atof(summary.c_str() + at);
        worst = std::max(worst, ms / alone[k]);
        std::printf("  line %zu: median cycle %.0f ms beside %.1f ms alone\n", k + 1, ms, alone[k]);
    }
    // The goal counts as met only when the cycles of all 8 lines were found in the summary.
    std::printf("  slowest line beside itself alone: %.3fx (the summary's whole milliseconds; "
                "goal: within 1.05x) %s\n",
                worst, k == kMonitorLines && worst <= 1.05 ? "met" : "MISSED");
    std::fflush(stdout);
}

void MonitorLines(const std::string& cli, const std::string& emulator, bool quick) {
    // Every line gets addresses 1 to 30, each with 0x0800 and no speed given.
    std::vector<std::vector<std::string>> lines(kMonitorLines);
    for (auto& line : lines)
        for (int a = 1; a <= kDetectors; ++a)
            line.insert(line.end(), {"--detector", std::to_string(a) + ":0x0800"});
    Emulator emu(emulator, lines);
    if (!emu.Ok())
        return;
    // Cycles sampled per line when it is alone.
    const size_t aloneCycles = quick ? 8 : 20;

    // Each line alone, one after another.
    std::vector<double> alone;
    for (size_t k = 0; k < kMonitorLines; ++k) {
        // Each alone monitor lives for one pass of the loop, so it is destroyed before the next
        // line is watched and only one line is polled at a time.
        std::unique_ptr<LineMonitor> m = Watch(emu.Link(k));
        if (!m)
            return;
        // Three cycles pass before sampling so that start-up cycles stay out of the median.
        WaitCycles(*m, 3);
        // One slot per line with only slot k filled, so MedianMs(k) and EnoughCycles index the
        // same way as in the together run.
        std::vector<LineMonitor*> one(kMonitorLines, nullptr);
        one[k] = m.get();
        Sampler s(one);
        std::vector<bool> which(kMonitorLines, false);
        which[k] = true;
        s.Run(EnoughCycles(aloneCycles, which));
        alone.push_back(s.MedianMs(k));
    }

    // All eight in this one process.
    std::vector<std::unique_ptr<LineMonitor>> all;
    std::vector<LineMonitor*> raw;
    for (size_t k = 0; k < kMonitorLines; ++k) {
        all.push_back(Watch(emu.Link(k)));
        if (!all.back())
            return;
        raw.push_back(all.back().get());
    }
    for (LineMonitor* m : raw)
        WaitCycles(*m, 3);
    // The poll target counts polls across all 8 monitors from startPolls, not per line.
    const unsigned long long target = quick ? 10000 : 100000;
    unsigned long long startPolls = 0;
    for (LineMonitor* m : raw)
        startPolls += Polls(m->Snapshot());
    const long rssStart = SelfRssKib();
    std::vector<std::pair<unsigned long long, long>> rss;
    const double cpuStart = CpuSeconds();
    const Clock::time_point start = Clock::now();
    Sampler together(raw);
    // Memory is sampled each time another tenth of the target is passed: 10,000, 20,000 and so on
    // up to 100,000 for the full run.
    unsigned long long nextSample = target / 10;
    unsigned long long polled = 0;
    together.Run([&](const std::vector<std::vector<double>>&, unsigned long long polls) {
        polled = polls - startPolls;
        if (polled >= nextSample) {
            rss.push_back({polled, SelfRssKib()});
            nextSample += target / 10;
        }
        // Stops at the target or after 1800 s, whichever comes first.
        return polled >= target || Seconds(start) > 1800;
    });
    const double wall = Seconds(start);
    // CPU spent during the run, including the sampler's own work as well as the monitors'.
    const double cpu = CpuSeconds() - cpuStart;
    const long rssEnd = SelfRssKib();

    std::printf("monitor, %d lines of %d detectors at 19200/2, 8 LineMonitors in one process "
                "(median cycle together / alone):\n",
                kMonitorLines, kDetectors);
    double worst = 0;
    for (size_t k = 0; k < kMonitorLines; ++k) {
        // Together median over alone median for this line; the worst ratio decides the goal.
        const double ratio = together.MedianMs(k) / alone[k];
        worst = std::max(worst, ratio);
        std::printf("  line %zu: %.1f ms / %.1f ms = %.3fx (%zu and %zu cycles)\n", k + 1,
                    together.MedianMs(k), alone[k], ratio, together.Count(k), aloneCycles);
    }
    std::printf("  slowest line beside itself alone: %.3fx (goal: within 1.05x) %s\n", worst,
                worst <= 1.05 ? "met" : "MISSED");
    const double perLine = 100.0 * cpu / wall / kMonitorLines;
    std::printf("  CPU of the process over %.0f s: %.2f s = %.2f %% of a core a line (goal: under "
                "2 %%) %s\n",
                wall, cpu, perLine, perLine < 2 ? "met" : "MISSED");
    std::printf("  resident memory over %llu polls:", polled);
    for (const auto& s : rss)
        std::printf(" %lluk:%ld", s.first / 1000, s.second);
    // Resident memory may grow by at most 256 KiB from start to end.
    std::printf(" KiB; start %ld, end %ld: %+ld KiB (goal: flat) %s\n", rssStart, rssEnd,
                rssEnd - rssStart, rssEnd - rssStart <= 256 ? "met" : "MISSED");
    std::fflush(stdout);

    // Each monitor keeps the last kResponseWindow response times of every
    // detector and as many cycle times: memory that fills over the first
    // 255 cycles and then stays. Once full, the same number of polls again.
    {
        // The baseline polls and memory are taken with the windows already full, so this spell
        // measures only growth after that point.
        unsigned long long from = 0;
        for (LineMonitor* m : raw)
            from += Polls(m->Snapshot());
        const long rssFull = SelfRssKib();
        Sampler full(raw);
        unsigned long long more = 0;
        const Clock::time_point since = Clock::now();
        full.Run([&](const std::vector<std::vector<double>>&, unsigned long long polls) {
            more = polls - from;
            return more >= target || Seconds(since) > 1800;
        });
        const long rssAfter = SelfRssKib();
        std::printf("  with every window of %zu times full: %llu polls more, %ld to %ld KiB: %+ld "
                    "KiB (goal: flat) %s\n",
                    kResponseWindow, more, rssFull, rssAfter, rssAfter - rssFull,
                    rssAfter - rssFull <= 256 ? "met" : "MISSED");
        std::fflush(stdout);
    }

    // A lost line: the last one unplugged between two spells with all present.
    const size_t lostCycles = quick ? 8 : 20;
    // The last line is left out of every stopping condition, because it gives no cycles while
    // unplugged.
    std::vector<bool> others(kMonitorLines, true);
    others[kMonitorLines - 1] = false;
    Sampler before(raw);
    before.Run(EnoughCycles(lostCycles, others));
    // The emulator's lines count from 1, so "unplug 8" names the last link, index 7.
    emu.Type("unplug " + std::to_string(kMonitorLines));
    LineMonitor& lost = *raw.back();
    const Clock::time_point unplugged = Clock::now();
    while (!lost.Snapshot().lineAway && Seconds(unplugged) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Counts as seen only if the monitor marks the line away and its link is also gone.
    const bool away = lost.Snapshot().lineAway && !emu.LinkThere(kMonitorLines - 1);
    Sampler without(raw);
    without.Run(EnoughCycles(lostCycles, others));
    emu.Type("replug " + std::to_string(kMonitorLines));
    const Clock::time_point replugged = Clock::now();
    while (lost.Snapshot().lineAway && Seconds(replugged) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A few cycles pass after the line returns, so reopening it does not fall into the after
    // spell.
    WaitCycles(lost, 3);
    const bool back = !lost.Snapshot().lineAway;
    Sampler after(raw);
    after.Run(EnoughCycles(lostCycles, others));

    // worstRise starts at -100 so that the first line's rise replaces it.
    double worstRise = -100, sumRise = 0;
    for (size_t k = 0; k + 1 < kMonitorLines; ++k) {
        // Present is the mean of the before and after medians. Example: 100 ms before and 102 ms
        // after give 101 ms; 103 ms without the lost line gives (103 - 101) / 101 × 100 ≈ +1.98 %.
        const double present = (before.MedianMs(k) + after.MedianMs(k)) / 2;
        const double rise = (without.MedianMs(k) - present) / present * 100;
        worstRise = std::max(worstRise, rise);
        sumRise += rise;
    }
    std::printf("a lost line (line %d unplugged%s, taken again%s): the other %d lines' median "
                "cycles %+.2f %% on average, %+.2f %% at the worst beside all present (goal: at "
                "most +2 %%) %s\n",
                kMonitorLines, away ? "" : " NOT SEEN", back ? "" : " NOT", kMonitorLines - 1,
                sumRise / (kMonitorLines - 1), worstRise, worstRise <= 2 ? "met" : "MISSED");
    // Every monitor is stopped and destroyed before the program opens the same links, so no two
    // pollers share a line.
    for (LineMonitor* m : raw)
        m->Stop();
    all.clear();
    // Runs for 15 s with --quick and 60 s otherwise, against the same emulator and the alone
    // medians measured above.
    CliMonitorLines(cli, emu, alone, quick ? 15 : 60);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: bench_lines PATH-TO-ULMAR-CLI PATH-TO-ULMAR-EMULATOR [--quick] "
                     "[--only scan|monitor]\n");
        return 2;
    }
    bool quick = false;
    std::string only;
    // Options come after the two paths. Unknown ones are ignored, as is --only with nothing after
    // it.
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
    }
    benchtest::PrintLoad();
    if (only.empty() || only == "scan")
        ScanLines(argv[1], argv[2], quick);
    // Flushed so the scan's figures are out before the long monitor part starts.
    std::fflush(stdout);
    if (only.empty() || only == "monitor")
        MonitorLines(argv[1], argv[2], quick);
    return 0;
}
