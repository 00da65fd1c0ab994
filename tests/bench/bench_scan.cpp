// Time and CPU of the line scan against the emulator (wire timing on) on a
// pseudo-terminal: the full default scan beside the timing model's floor and
// a scanner that waits a fixed second per silent probe, and the time to find
// a lone detector with stop-at-first.
//   bench_scan [--quick | --capture]   (--quick leaves out the full scans;
//                                       --capture: only the scans with and without a capture)
#include "detector/Protocol.h"
#include "emulator/DetectorLine.h"
#include "site/Journal.h"
#include "site/Scan.h"
#include "site/ScanPlan.h"
#include "site/ScanTiming.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Returns CPU time used by the calling thread alone, in seconds, so the emulator's own threads do
// not add to it.
double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Wall time, CPU time of the scanning thread and the outcome of one RunScan call.
struct Run {
    double seconds;
    double cpuSeconds;  // of the scanning thread; the emulator has threads of its own
    ScanOutcome outcome;
};

// The options arrive by value, so setting the device here does not touch the caller's copy, and
// one set of options can be reused across lines.
Run Scan(emu::DetectorLine& line, ScanOptions options)
{
    options.device = line.SlavePath();
    const double cpu = ThreadCpuSeconds();
    const Clock::time_point start = Clock::now();
    Run run;
    run.outcome = RunScan(options, {}, nullptr);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = ThreadCpuSeconds() - cpu;
    return run;
}

// Counts a detector only if it has a finding with status Ok at this exact address and setting; a
// finding at the right address but another setting or status does not count.
bool FoundOk(const ScanOutcome& o, int address, LinkSetting s)
{
    for (const ScanFinding& f : o.findings)
        if (f.status == ProbeStatus::Ok && f.address == address && f.setting == s)
            return true;
    return false;
}

double FullScan()
{
    // The three detectors differ in address, speed and stop bits, so each is found in a different
    // part of the plan.
    const std::vector<emu::DetectorConfig> three{
        {1, 0x0000, 19200, 2}, {42, 0x0800, 4800, 1}, {200, 0x0801, 1200, 2}};
    emu::DetectorLine line(three);
    line.SetWireTiming(true);
    line.Start();
    const ScanOptions options;  // 1..247, six speeds, both stop bits, 20 ms
    const std::vector<ScanVisit> plan = PlanScan(options);
    // The plan's floor comes from PlanFloorMicros at the options' turnaround and is turned from
    // microseconds into seconds; the measured scan is divided by it below.
    const double floor = PlanFloorMicros(plan, options.turnaroundMs) / 1e6;
    const double fixed = FixedWaitMicros(plan) / 1e6;
    const Run run = Scan(line, options);
    int found = 0;
    // Each configured detector adds one only when it is found Ok at its own speed and stop bits,
    // so found runs from 0 to 3.
    for (const emu::DetectorConfig& d : three)
        found += FoundOk(run.outcome, d.address, {d.baud, d.stopBits}) ? 1 : 0;

    // PlannedProbes is the plan's count, and outcome.probes is what the scan actually sent.
    std::printf("full default scan, %zu probes (%zu sent), 3 detectors: %.1f s, found %d of 3, "
                "%zu listed\n",
                PlannedProbes(plan), run.outcome.probes, run.seconds, found,
                run.outcome.findings.size());
    std::printf("  timing-model floor of the plan: %.1f s -> %.3fx (goal within 1.1x)\n", floor,
                run.seconds / floor);
    std::printf("  a scanner waiting a fixed 1 s per silent probe: %.0f s (%.1f min), %.0fx this scan\n",
                fixed, fixed / 60, fixed / run.seconds);
    // The share of a core is CPU over wall time: for example, 0.5 s of CPU in a 100 s scan prints
    // 0.50 %.
    std::printf("  CPU of the scanning thread: %.2f s = %.2f %% of a core (goal under 5 %%)\n",
                run.cpuSeconds, 100.0 * run.cpuSeconds / run.seconds);
    // The wall time is returned so that the captured scan is compared against this very run.
    return run.seconds;
}

// The same full scan again with every exchange going into a capture file,
// as ulmar-cli scan --capture has it.
void CapturedFullScan(double plainSeconds)
{
    const std::vector<emu::DetectorConfig> three{
        {1, 0x0000, 19200, 2}, {42, 0x0800, 4800, 1}, {200, 0x0801, 1200, 2}};
    emu::DetectorLine line(three);
    line.SetWireTiming(true);
    line.Start();
    const std::string path = "/tmp/ulmar-bench-scan.pcap";
    Journal journal(1);
    std::string error;
    // If the capture cannot be opened, its error is printed and no scan is made.
    std::unique_ptr<JournalSink> capture = OpenCapture(path, error);
    if (!capture) {
        std::printf("full scan with a capture: %s\n", error.c_str());
        return;
    }
    journal.AddSink(std::move(capture));
    ScanOptions options;
    // The journal's observer is handed to the scan, which is how each exchange reaches the capture
    // sink.
    options.observer = journal.Observer();
    const Run run = Scan(line, options);
    // The journal is finished before the file's size is read.
    journal.Finish();
    // The size is found by seeking to the end; it stays 0 if the file cannot be opened.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    long bytes = 0;
    if (f != nullptr) {
        std::fseek(f, 0, SEEK_END);
        bytes = std::ftell(f);
        std::fclose(f);
    }
    std::remove(path.c_str());
    // The ratio uses FullScan's time: 101 s against 100 s gives 1.0100x, which is met; 103 s gives
    // 1.0300x, which is missed.
    std::printf("full default scan with a capture file: %.1f s (%zu probes, capture %ld bytes) -> "
                "%.4fx the scan without (goal within 1.02x) %s\n",
                run.seconds, run.outcome.probes, bytes, run.seconds / plainSeconds,
                run.seconds / plainSeconds <= 1.02 ? "met" : "MISSED");
    std::printf("  CPU of the scanning thread: %.2f s\n", run.cpuSeconds);
}

void LoneDetectors()
{
    double worstQuick = 0, worstCurrent = 0;
    bool allFound = true;
    // Each setting in ScanSettingOrder is tried with a lone detector at address 1 and then at 77,
    // and each pair gets its own fresh emulated line.
    for (const LinkSetting& s : ScanSettingOrder()) {
        for (int address : {1, 77}) {
            emu::DetectorLine line({{address, 0x0800, s.baudRate, s.stopBits}});
            line.SetWireTiming(true);
            line.Start();
            ScanOptions options;
            options.stopAtFirst = true;
            // Address 77 is set as the current address, so the case at 77 measures finding a
            // detector at the window's address and the case at 1 measures the quick address.
            options.currentAddress = 77;  // the window's address
            const Run run = Scan(line, options);
            // A case counts only if the scan reports it stopped at the first find and that find is
            // Ok at the detector's own setting.
            allFound = allFound && run.outcome.stoppedAtFirst &&
                       FoundOk(run.outcome, address, s);
            // The reference picks one of the two running maxima, so each keeps the slowest wall
            // time for its address over all settings.
            double& worst = address == 1 ? worstQuick : worstCurrent;
            worst = std::max(worst, run.seconds);
        }
    }
    std::printf("lone detector, stop at first, window at 19200/2 address 77 (goal under 4 s):\n");
    std::printf("  at address 1, slowest of the 12 settings: %.2f s\n", worstQuick);
    std::printf("  at the window's address 77, slowest of the 12 settings: %.2f s\n", worstCurrent);
    std::printf("  every one found at its own setting: %s\n", allFound ? "yes" : "NO");

    emu::DetectorLine line({{247, 0x0800, 19200, 2}});
    line.SetWireTiming(true);
    line.Start();
    ScanOptions options;
    options.stopAtFirst = true;
    // With the default current address, the detector at 247 is reached only after the quick pass.
    const std::vector<ScanVisit> plan = PlanScan(options);
    // The model's time to reach 247: the quick pass and the first sweep.
    long long model = 0;
    // The model adds addresses times the per-probe floor for each visit: every quick-pass visit is
    // added, and so is the first visit that is not a quick pass, after which the loop stops.
    for (const ScanVisit& v : plan) {
        model += static_cast<long long>(v.addresses.size()) *
                 ProbeFloorMicros(v.setting.baudRate, v.setting.stopBits, options.turnaroundMs);
        if (!v.quickPass)
            break;
    }
    const Run run = Scan(line, options);
    std::printf("lone detector at 19200/2 address 247, window at 19200/2 address 1: %.2f s, %s "
                "(model %.1f s, goal under 15 s)\n",
                run.seconds, FoundOk(run.outcome, 247, {19200, 2}) ? "found" : "NOT FOUND",
                model / 1e6);
}

// Load on a shared machine drifts over minutes: scans of one speed, with
// and without a capture file in turn, compared by their medians.
void AlternatingCaptureScans(int pairs)
{
    // Both detectors are at 19200, one with 2 stop bits and one with 1, so both stop-bit settings
    // of the single speed find something.
    emu::DetectorLine line({{1, 0x0000, 19200, 2}, {42, 0x0800, 19200, 1}});
    line.SetWireTiming(true);
    line.Start();
    ScanOptions options;
    // Only the speed is narrowed, and both stop bits stay in; 247 addresses times 2 gives the 494
    // probes the line prints.
    options.baudRates = {19200};
    std::vector<double> plain, captured;
    const std::string path = "/tmp/ulmar-bench-scan-19200.pcap";
    for (int i = 0; i < 2 * pairs; ++i) {
        // The trace for i = 0..3 is 0==0 capture, 1!=0 plain, 0!=1 plain, 1==1 capture, which
        // repeats every four scans.
        const bool capture = i % 2 == (i / 2) % 2;  // ABBA: neither always goes first
        // A fresh journal is made for every scan and finished for plain scans too, so both kinds
        // carry the same setup and teardown outside the sink.
        Journal journal(1);
        std::string error;
        ScanOptions o = options;
        if (capture) {
            std::unique_ptr<JournalSink> sink = OpenCapture(path, error);
            if (!sink) {
                std::printf("scans with a capture: %s\n", error.c_str());
                return;
            }
            journal.AddSink(std::move(sink));
            o.observer = journal.Observer();
        }
        const Run run = Scan(line, o);
        journal.Finish();
        (capture ? captured : plain).push_back(run.seconds);
    }
    std::remove(path.c_str());
    std::sort(plain.begin(), plain.end());
    std::sort(captured.begin(), captured.end());
    // Medians of the sorted times; with 4 pairs the index is 2 of 4, which is the upper middle
    // value.
    const double a = plain[plain.size() / 2], b = captured[captured.size() / 2];
    std::printf("scan of 19200 bit/s (494 probes), %d with a capture file and %d without, in turn: "
                "medians %.2f s and %.2f s -> %.4fx (goal within 1.02x) %s\n",
                pairs, pairs, b, a, b / a, b / a <= 1.02 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv)
{
    // Only an exact "--quick" or "--capture" as the first argument changes the run; any other
    // argument gives the full set.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    // "--capture" runs only the alternating scans and returns before the lone-detector cases.
    if (argc > 1 && std::strcmp(argv[1], "--capture") == 0) {
        AlternatingCaptureScans(4);
        return 0;
    }
    LoneDetectors();
    if (!quick) {
        // FullScan runs first, and its time is the baseline that CapturedFullScan divides by.
        CapturedFullScan(FullScan());
        AlternatingCaptureScans(4);
    }
    return 0;
}
