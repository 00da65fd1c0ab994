// The line scan: finds the detectors on a line whose addresses, speeds and
// stop bits are not known, by reading each candidate's state register. It
// runs the plan (site/ScanPlan.h) probe by probe (site/ScanProbe.h).
//
// A scan never writes. Every probe is the state read (function 0x04, input
// register 1, one register); no other frame goes out.
//
// A garbled probe is tried again once with kRetryBudgetFactor times the
// budget, together with the address probed just before it in the same
// setting (a late answer belongs to the previous probe). After the last
// address of a setting the scan listens once more for that longer wait, so
// that a late answer to the last probe is not lost.
//
// Threads: RunScan blocks on the line; call it off the GUI thread.
// Callbacks run on the calling thread.
#ifndef ULMAR_SITE_SCAN_H
#define ULMAR_SITE_SCAN_H

#include "detector/LinkSetting.h"
#include "site/ScanPlan.h"
#include "site/ScanProbe.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ScanFinding {
    int address;
    LinkSetting setting;        // where it answered first
    ProbeStatus status;         // Ok, Exception or Garbled
    uint16_t state;             // Ok
    uint8_t exceptionCode;      // Exception
    bool bothStopBits;          // answered the same way at the other stop bits too
    std::string port{};         // the line it answered on: ScanOptions::device
};

struct ScanProgress {
    size_t done;                // probes done (retries not counted)
    size_t planned;
    LinkSetting setting;        // of the probe about to go out
    int address;
    size_t found;               // findings so far, of every status
    long long microsLeft;       // by the timing model
};

struct ScanCallbacks {
    std::function<void(const ScanProgress&)> progress;  // before each probe
    // A new finding (index == its place in the outcome's list) or a change
    // of one listed before (it turned out to answer at both stop bits).
    std::function<void(size_t index, const ScanFinding&)> finding;
};

struct ScanOutcome {
    unsigned short error = 0;   // ERR_NONE, ERR_CONNECT (line busy or gone), ERR_CREATE (also
                                // a turnaround out of range, before anything is sent)
    bool cancelled = false;
    bool stoppedAtFirst = false;
    size_t probes = 0;          // frames sent, retries included
    std::vector<ScanFinding> findings;
};

// Holds the line (options.device) from before the first frame to the end;
// a line held by another program gives ERR_CONNECT before anything is sent.
// cancel (may be null) is looked at between probes.
ScanOutcome RunScan(const ScanOptions& options, const ScanCallbacks& callbacks,
                    const std::atomic<bool>* cancel);

#endif
