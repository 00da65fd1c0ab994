// ulmar-cli monitor: the line monitor on the command line.

// The texts are plain functions, for the tests.
#ifndef ULMAR_CLI_CLIMONITOR_H
#define ULMAR_CLI_CLIMONITOR_H

#include "cli/CliOptions.h"
#include "site/Monitor.h"

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

// One event: a line of text, or a JSON object (time, address, speed,
// stop_bits, event, and for answers state, bits, type and lines).
std::string MonitorEventLine(const MonitorEvent& event, const std::string& name);
std::string MonitorEventJson(const MonitorEvent& event, const std::string& name);
// The last object: event "summary", cycles, cycle_ms (median), detectors.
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
// file; false with a one-line error.
bool MonitorTargets(const CliOptions& o, std::vector<MonitorTarget>& targets, std::string& error);

// observer: every exchange, for --trace and --capture (may be empty).
int RunMonitorCommand(const CliOptions& o, const std::vector<MonitorTarget>& targets,
                      const std::string& device, const ExchangeObserver& observer,
                      std::FILE* out, std::FILE* err);

#endif
