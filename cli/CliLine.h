// The subcommands that work on the line for a long time: scan and commission.

// The scan, and the commissioning of new detectors. Both stop at Ctrl+C
// (StopRequested).
#ifndef ULMAR_CLI_CLILINE_H
#define ULMAR_CLI_CLILINE_H

#include "cli/CliOptions.h"
#include "detector/DetectorLink.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// progress: draw the progress line on err (a terminal).
// observer: every exchange, for --trace and --capture (may be empty).
int RunScanCommand(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
                   std::FILE* out, std::FILE* err, bool progress);
// Each line's own observer, for a journal that names the port of every
// exchange (may give an empty one).
using LineObservers = std::function<ExchangeObserver(const std::string& port)>;
// Several lines at once, each on its own thread, every finding naming its
// port. A line that fails is reported and the others go on; the exit code
// is the worst of the lines' and codeSoFar (ports that were not found).
// observerOf is asked once for each line, before any of them starts.
int RunScanLines(const CliOptions& o, const std::vector<std::string>& devices,
                 const LineObservers& observerOf, std::FILE* out, std::FILE* err, bool progress,
                 int codeSoFar);
// The worse of two exit codes: 0, 1, 3, 130, 4 from the least.
int WorstScanExit(int a, int b);
int RunCommission(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
                  std::FILE* out, std::FILE* err);

#endif
