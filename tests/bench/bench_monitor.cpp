// The line monitor against the emulator on a pseudo-terminal: the cycle of
// 30 detectors at 19200/2 (wire timing) beside its wire floor, the latency
// from a change to its event, what a dead detector costs the others, and
// ulmar-cli monitor's CPU and resident memory over 100,000 polls.
//   bench_monitor PATH-TO-ULMAR-CLI [--quick | --only cycle|dead|cpu|memory]
//   (--quick: 10,000 polls for the memory figure instead of 100,000)
#include "emulator/DetectorLine.h"
#include "site/Monitor.h"
#include "support/BenchFigures.h"
#include "support/RemoveTree.h"
#include "support/Spawning.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchtest::Median;
using Clock = std::chrono::steady_clock;
using proctest::SpawnToFile;
// The emulator's default turnaround, handed to CycleFloorMicros so that the wire floor uses the
// same turnaround.
constexpr int kTurnaroundMs = emu::kDefaultTurnaroundMs;

// Emulator detectors at addresses 1 to count, all with 0x0800 and the given speed and stop bits.
std::vector<emu::DetectorConfig> Line(int count, int baud, int stopBits)
{
    std::vector<emu::DetectorConfig> line;
    for (int a = 1; a <= count; ++a)
        line.push_back({a, 0x0800, baud, stopBits});
    return line;
}

// Monitor targets for addresses 1 to count, all with one link setting and an empty third field.
std::vector<MonitorTarget> Targets(int count, LinkSetting s)
{
    std::vector<MonitorTarget> t;
    for (int a = 1; a <= count; ++a)
        t.push_back({a, s, ""});
    return t;
}

// The median cycle over `cycles` whole cycles, after the first few.
double MedianCycleMs(LineMonitor& m, unsigned long long cycles)
{
    // Checks every 5 ms and records a cycle's time only when the count has moved and the time is
    // positive. If the monitor stops early, the median covers only the cycles collected so far.
    std::vector<double> ms;
    unsigned long long seen = m.Snapshot().cycles;
    while (ms.size() < cycles) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const MonitorSnapshot s = m.Snapshot();
        if (s.cycles != seen && s.lastCycleMicros > 0) {
            seen = s.cycles;
            ms.push_back(s.lastCycleMicros / 1000.0);
        }
        if (!s.running)
            break;
    }
    return Median(ms);
}

// Waits for n more cycles and ends early only if the monitor stops; there is no time limit.
void WaitCycles(LineMonitor& m, unsigned long long n)
{
    const unsigned long long until = m.Snapshot().cycles + n;
    while (m.Running() && m.Snapshot().cycles < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Points the monitor at the emulator line's slave pseudo-terminal.
MonitorOptions Options(const emu::DetectorLine& line, std::vector<MonitorTarget> targets)
{
    MonitorOptions o;
    o.device = line.SlavePath();
    o.targets = std::move(targets);
    return o;
}

void CycleAndLatency()
{
    emu::DetectorLine line(Line(30, 19200, 2));
    line.SetWireTiming(true);
    line.Start();
    const std::vector<MonitorTarget> targets = Targets(30, {19200, 2});
    LineMonitor m(Options(line, targets));

    // Latency: the moment the lamp goes on to the moment the caller is told.
    std::mutex mutex;
    std::condition_variable told;
    int changedAddress = 0;
    Clock::time_point changedAt{}, toldAt{};
    // Called by the monitor when events are ready. The time is read before the events are drained,
    // and only the first Change for the address under test sets toldAt, which the loop below
    // resets to zero before each change.
    m.SetNotify([&] {
        const Clock::time_point now = Clock::now();
        for (const MonitorEvent& e : m.TakeEvents()) {
            std::lock_guard<std::mutex> lock(mutex);
            if (e.kind == MonitorEventKind::Change && e.address == changedAddress &&
                toldAt == Clock::time_point{}) {
                toldAt = now;
                told.notify_all();
            }
        }
    });
    if (m.Start() != 0) {
        std::printf("monitor did not start\n");
        return;
    }
    WaitCycles(m, 3);
    const double cycle = MedianCycleMs(m, 30);
    // Example ratio: a 500 ms median over a 480 ms floor is 1.042x, which is met.
    const double floor = CycleFloorMicros(targets, kTurnaroundMs) / 1000.0;
    std::printf("cycle of 30 detectors at 19200/2: median %.1f ms, wire floor %.1f ms: %.3fx "
                "(goal: within 1.05x) %s\n",
                cycle, floor, cycle / floor, cycle <= 1.05 * floor ? "met" : "MISSED");

    // The fixed seed 5 gives the same waits and addresses on every run.
    std::mt19937 random(5);
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
        // Waits 50 to 449 ms so that changes land at different points of the cycle; the address is
        // 1 to 30.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
        const int address = 1 + static_cast<int>(random() % 30);
        {
            std::lock_guard<std::mutex> lock(mutex);
            changedAddress = address;
            toldAt = Clock::time_point{};
            changedAt = Clock::now();
        }
        // Bit 0 of the detector's state picks the action: when it is clear the lamp fires, when it
        // is set the lamp goes back to standby, so each change toggles.
        const bool fire = (line.Detector(static_cast<size_t>(address - 1)).state & 1) == 0;
        line.Lamp({fire ? emu::LampAction::Fire : emu::LampAction::Standby, address});
        std::unique_lock<std::mutex> lock(mutex);
        // A change not reported within 3 s adds no latency, which leaves fewer than 20 and the
        // goal missed.
        if (told.wait_for(lock, std::chrono::seconds(3),
                          [&] { return toldAt != Clock::time_point{}; }))
            latencies.push_back(std::chrono::duration<double, std::milli>(toldAt - changedAt).count());
    }
    std::sort(latencies.begin(), latencies.end());
    // Sorted so that back() is the largest latency.
    const double worst = latencies.empty() ? 0 : latencies.back();
    std::printf("change to event: median %.1f ms, max %.1f ms over %zu changes (goal: at most one "
                "cycle + 50 ms = %.1f ms) %s\n",
                Median(latencies), worst, latencies.size(), cycle + 50,
                latencies.size() == 20 && worst <= cycle + 50 ? "met" : "MISSED");
    m.Stop();
}

// The two lines take turns, so that a change in the machine's load meets
// both alike.
void DeadDetector()
{
    emu::DetectorLine line(Line(30, 19200, 2));
    line.SetWireTiming(true);
    line.Start();
    // Detector 30's lamp is set Off before any round. The 30-target monitor starts measuring only
    // once its snapshot marks index 29 lost.
    line.Lamp({emu::LampAction::Off, 30});
    std::vector<double> others, withDead;
    for (int round = 0; round < 3; ++round) {
        {
            // Each monitor sits in its own block, so it is destroyed and off the line before the
            // next one opens it.
            LineMonitor m(Options(line, Targets(29, {19200, 2})));
            m.Start();
            WaitCycles(m, 2);
            others.push_back(MedianCycleMs(m, 15));
        }
        {
            LineMonitor m(Options(line, Targets(30, {19200, 2})));
            m.Start();
            while (m.Running() && !m.Snapshot().detectors[29].lost)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            WaitCycles(m, 1);
            withDead.push_back(MedianCycleMs(m, 15));
        }
    }
    // Median of the three per-round medians for each case. Example: 90 ms alone and 95 ms with the
    // dead one is a +5.6 % rise.
    const double a = Median(others), b = Median(withDead);
    const double rise = (b - a) / a * 100;
    std::printf("a dead detector: the other 29 alone %.1f ms, with the dead one %.1f ms: %+.1f %% "
                "(goal: at most +10 %%) %s\n",
                a, b, rise, rise <= 10 ? "met" : "MISSED");
}

// Resident memory of a process in KiB.
long RssKib(pid_t pid)
{
    // Reads VmRSS from the child's status file. Returns -1 when the process is gone or the line is
    // missing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

double CpuSeconds(const rusage& r)
{
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec +
           r.ru_stime.tv_usec / 1e6;
}

// ulmar-cli monitor as a whole process: its CPU on a line of 30 at the
// wire's pace, for 20 s.
void Cpu(const std::string& cli)
{
    emu::DetectorLine line(Line(30, 19200, 2));
    line.SetWireTiming(true);
    line.Start();
    const Clock::time_point start = Clock::now();
    // The program runs for 20 s and the wait allows 80 s. The percentage uses the wall time from
    // before the spawn to after the wait, so start-up is included.
    const pid_t pid = SpawnToFile({cli, "monitor", "--port", line.SlavePath(), "--addresses",
                                   "1-30", "--duration", "20", "--json"},
                                  "/dev/null", proctest::kOwnInput);
    int status = 0;
    rusage usage{};
    proctest::WaitFor(pid, 80, &status, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double percent = CpuSeconds(usage) / seconds * 100;
    std::printf("ulmar-cli monitor CPU over %.0f s, 30 detectors at 19200/2: %.2f %% of a core "
                "(goal: under 5 %%) %s\n",
                seconds, percent, percent < 5 ? "met" : "MISSED");
}

// Resident memory over many polls: the emulator answers at once so the
// polls come fast, and the lamp changes a detector every 50 ms so events
// keep flowing into the log.
void Memory(const std::string& cli, size_t polls)
{
    // 38400 bit/s with one stop bit and no wire timing, so polls come as fast as the program makes
    // them.
    emu::DetectorLine line(Line(30, 38400, 1));
    line.Start();
    char dir[] = "/tmp/ulbenchXXXXXX";
    if (!mkdtemp(dir))
        return;
    const std::string log = std::string(dir) + "/events.csv";
    const pid_t pid = SpawnToFile({cli, "monitor", "--port", line.SlavePath(), "--addresses",
                                   "1-30", "--speed", "38400", "--stop-bits", "1", "--json",
                                   "--log", log},
                                  std::string(dir) + "/out.jsonl", proctest::kOwnInput);
    std::vector<std::pair<size_t, long>> samples;
    size_t done = 0;
    // Samples each tenth of the target: with 100,000 polls, at 10,000, 20,000 and so on.
    size_t nextSample = polls / 10;
    unsigned toggles = 0;
    const Clock::time_point start = Clock::now();
    while (done < polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int address = 1 + static_cast<int>(toggles++ % 30);
        const bool fire = (line.Detector(static_cast<size_t>(address - 1)).state & 1) == 0;
        line.Lamp({fire ? emu::LampAction::Fire : emu::LampAction::Standby, address});
        // Frames the emulator has taken since the last check count as polls; clearing them keeps
        // any frame from being counted twice.
        done += line.Frames().size();
        line.ClearFrames();
        if (done >= nextSample) {
            samples.push_back({done, RssKib(pid)});
            nextSample += polls / 10;
        }
        // Gives up after 1800 s even if short of the target.
        if (std::chrono::duration<double>(Clock::now() - start).count() > 1800)
            break;
    }
    // Ends the program with SIGINT and waits up to 30 s before its log is read.
    kill(pid, SIGINT);
    int status = 0;
    proctest::WaitFor(pid, 30, &status);
    size_t events = 0;
    {
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);)
            ++events;
    }
    std::printf("ulmar-cli monitor resident memory over %zu polls (%u lamp changes, %zu lines "
                "logged):",
                done, toggles, events > 0 ? events - 1 : 0);
    for (const auto& s : samples)
        std::printf(" %zuk:%ld", s.first / 1000, s.second);
    const long first = samples.empty() ? 0 : samples.front().second;
    const long last = samples.empty() ? 0 : samples.back().second;
    std::printf(" KiB; first to last %+ld KiB (goal: flat) %s\n", last - first,
                !samples.empty() && last - first <= 256 ? "met" : "MISSED");
    serialtest::RemoveTree(dir);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_monitor PATH-TO-ULMAR-CLI [--quick]\n");
        return 2;
    }
    // --quick is recognised only as the first option, and --only only as the first option with its
    // value right after it.
    const bool quick = argc > 2 && std::strcmp(argv[2], "--quick") == 0;
    const std::string only = argc > 3 && std::strcmp(argv[2], "--only") == 0 ? argv[3] : "";
    benchtest::PrintLoad();
    if (only.empty() || only == "cycle")
        CycleAndLatency();
    std::fflush(stdout);
    if (only.empty() || only == "dead")
        DeadDetector();
    std::fflush(stdout);
    if (only.empty() || only == "cpu")
        Cpu(argv[1]);
    std::fflush(stdout);
    if (only.empty() || only == "memory")
        Memory(argv[1], quick ? 10000 : 100000);
    return 0;
}
