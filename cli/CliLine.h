// The subcommands that work on the line for a long time: scan and commission.

// The scan, and the commissioning of new detectors. Both stop at Ctrl+C
// (StopRequested).
#ifndef ULMAR_CLI_CLILINE_H
#define ULMAR_CLI_CLILINE_H

#include "cli/CliOptions.h"
#include "detector/DetectorLink.h"

#include <cstdio>
#include <string>

// progress: draw the progress line on err (a terminal).
// observer: every exchange, for --trace and --capture (may be empty).
int RunScanCommand(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
                   std::FILE* out, std::FILE* err, bool progress);
int RunCommission(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
                  std::FILE* out, std::FILE* err);

#endif
