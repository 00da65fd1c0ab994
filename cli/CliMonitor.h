// ulmar-cli monitor: the line monitor on the command line.

// The texts are plain functions, for the tests.
#ifndef ULMAR_CLI_CLIMONITOR_H
#define ULMAR_CLI_CLIMONITOR_H

#include "cli/CliOptions.h"
#include "site/SiteMonitor.h"

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// One event: a line of text, or a JSON object (time, address, speed,
// stop_bits, event, and for answers state, bits, type and lines).
std::string MonitorEventLine(const MonitorEvent& event, const std::string& name);
std::string MonitorEventJson(const MonitorEvent& event, const std::string& name);
// Of a run over several lines: the port (as the user named it) after the
// time, "Порт ...  " in the text as the scan has it. An empty port: as above.
std::string MonitorEventLine(const MonitorEvent& event, const std::string& name,
                             const std::string& port);
std::string MonitorEventJson(const MonitorEvent& event, const std::string& name,
                             const std::string& port);
// The last object: event "summary", cycles, cycle_ms (median), detectors
// (each with its port), then lines: port, identity, cycles, cycle_ms, the
// walk count and what became of it.
std::string MonitorSummaryJson(const MonitorSnapshot& snapshot);
std::string MonitorSummaryText(const MonitorSnapshot& snapshot);
// "адрес 5 (Резервуар 3), адрес 17": the detectors left in fire or fault.
std::string LatchedText(const MonitorSnapshot& snapshot, const std::vector<size_t>& latched);
// The terminal's table with the latest events under it; one string, lines
// ended by "\033[K\n" so that a redraw leaves nothing of the last one, each
// cut to columns - 1 characters (0: not cut) so that none wraps.
std::string MonitorScreen(const MonitorSnapshot& snapshot, const std::deque<std::string>& events,
                          const std::string& prompt, size_t columns = 0);

// Where the targets come from: --addresses at --speed/--stop-bits, or the
// file; false with a one-line error (none when a stop ended the reading).
bool MonitorTargets(const CliOptions& o, std::vector<MonitorTarget>& targets, std::string& error);

// One line of a run: the port as the user named it, the device it is
// (empty: not found, `reported` then when that was said already).
struct MonitorLine {
    std::string port;
    std::string device;
    bool reported = false;
};

// observer: every exchange, for --trace and --capture (may be empty).
int RunMonitorCommand(const CliOptions& o, const std::vector<MonitorTarget>& targets,
                      const std::string& device, const ExchangeObserver& observer,
                      std::FILE* out, std::FILE* err);
// Every line of the targets (each names its port) at once. A line that
// cannot be taken is reported once and the others go on; the exit code is
// the worst of the lines' and codeSoFar, as the scan's (WorstScanExit).
// observerOf: each line's own observer (a journal that names the port),
// asked once per line before it starts.
int RunMonitorLines(const CliOptions& o, const std::vector<MonitorTarget>& targets,
                    const std::vector<MonitorLine>& lines,
                    const std::function<ExchangeObserver(const std::string& port)>& observerOf,
                    std::FILE* out, std::FILE* err, int codeSoFar);

#endif
