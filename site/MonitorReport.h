// The walk-test report (CSV, and one self-contained HTML page that prints
// well) and the monitor's event log (CSV): plain functions of a snapshot.
#ifndef ULMAR_SITE_MONITORREPORT_H
#define ULMAR_SITE_MONITORREPORT_H

#include "site/MonitorRules.h"

#include <string>

// Local time with milliseconds and the offset from UTC:
// "2026-12-16T08:30:01.250+01:00".
std::string IsoTimeMillis(WallTime when);
// "16.12.2026 08:30:01": for the report's readers.
std::string LocalTimeText(WallTime when);
// "08:30:01": the time of day alone, as the windows' tables show it.
std::string LocalClockText(WallTime when);

struct ReportInfo {
    std::string port;  // as the user named it ("COM3", "/dev/ttyUSB0"); one line only
    WallTime writtenAt{};
};

// One line a detector: address, speed, stop bits, name, type, tested (the
// fire's time), fault seen, reset, answers, failures; then the summary.
// A snapshot of several lines: the walk count over the site, then the
// detectors grouped by line, each group under its line's identity with its
// own count and what became of the line (not taken, away at the end).
std::string ReportCsv(const MonitorSnapshot& snapshot, const ReportInfo& info);
// No scripts, no outside files: styles inline, a print layout.
std::string ReportHtml(const MonitorSnapshot& snapshot, const ReportInfo& info);
// By the file's name: HTML when it ends in ".html" (any case), else CSV.
std::string ReportFor(const std::string& fileName, const MonitorSnapshot& snapshot,
                      const ReportInfo& info);

// The event log: its header line, then one line an event.
const char* EventLogHeader();
std::string EventLogLine(const MonitorEvent& event, const std::string& name);
// The log of several lines: the port (as the user named it) after the time.
const char* EventLogHeaderWithPort();
std::string EventLogLine(const MonitorEvent& event, const std::string& name,
                         const std::string& port);

// What became of a line, for a report: "" while it ran to the end, else
// "не открылась: ..." or "недоступна до конца".
std::string LineOutcomeText(const LineStatus& line);

#endif
