// The line scan's plan: which settings and addresses it probes, in which
// order, and what that costs by the timing model (site/ScanTiming.h).
//
// First a quick pass over the window's current address and address 1 (the
// factory address), where they lie in the range, at every chosen setting;
// then the full sweep, setting by setting, over the range in ascending
// order, leaving out what the quick pass already probed. Settings come in
// this order: the current link settings, 19200/2 (the factory setting),
// 19200/1, 38400/2, 38400/1, 9600/2, 9600/1, 4800/2, 4800/1, 2400/2,
// 2400/1, 1200/2, 1200/1, each pair once and only if its speed and its stop
// bits were chosen. On a network line whose far end fixes the setting, the
// current setting alone.
#ifndef ULMAR_SITE_SCANPLAN_H
#define ULMAR_SITE_SCANPLAN_H

#include "detector/DetectorLink.h"
#include "detector/LinkSetting.h"

#include <cstddef>
#include <string>
#include <vector>

// The settings a detector can have, in the order the scan tries them after
// the current one.
const std::vector<LinkSetting>& ScanSettingOrder();

// What a scan of a line whose far end fixes the setting (serial/Line.h,
// LineFixesSetting) says: it tries the addresses at the current setting
// only, whatever speeds and stop bits were chosen.
extern const char* const kFixedSettingScanNote;

// What the user asked for.
struct ScanOptions {
    std::string device;                 // device path, as the library wants it
    int firstAddress = 1;               // 1..247, firstAddress <= lastAddress
    int lastAddress = 247;
    std::vector<int> baudRates{1200, 2400, 4800, 9600, 19200, 38400};
    std::vector<int> stopBits{2, 1};
    LinkSetting current{19200, 2};      // the window's link settings now
    int currentAddress = 1;
    int turnaroundMs = 20;              // kMinTurnaroundMs..kMaxTurnaroundMs (ScanTiming.h)
    bool stopAtFirst = false;           // stop at the first Ok answer
    ExchangeObserver observer;          // every exchange, for the journal
};

// One setting visit: one library context, its addresses in probe order.
struct ScanVisit {
    LinkSetting setting;
    std::vector<int> addresses;
    bool quickPass;
};

// The quick pass's visits first (only settings with an address to probe),
// then the full sweep's (only settings with an address left).
std::vector<ScanVisit> PlanScan(const ScanOptions& options);

size_t PlannedProbes(const std::vector<ScanVisit>& plan);
// The timing model's floor of a plan: every probe's first-byte wait and the
// silence after it.
long long PlanFloorMicros(const std::vector<ScanVisit>& plan, int turnaroundMs);
// What a scanner waiting a fixed second per silent probe would take.
long long FixedWaitMicros(const std::vector<ScanVisit>& plan);

#endif
