// The line scan's plan: the settings and addresses in probe order, and their cost.
#include "site/ScanPlan.h"

#include "serial/Line.h"
#include "site/ScanProbe.h"
#include "site/ScanTiming.h"

#include <algorithm>

namespace {

bool Contains(const std::vector<int>& list, int value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

const char* const kFixedSettingScanNote =
    "Скорость и стоп-биты этой линии задаёт сетевой шлюз или сервер: поиск только по адресам.";

const std::vector<LinkSetting>& ScanSettingOrder()
{
    // Built once on the first call and returned by reference, so every caller, PlanScan included,
    // sees the same twelve pairs in the same order.
    static const std::vector<LinkSetting> order{
        {19200, 2}, {19200, 1}, {38400, 2}, {38400, 1}, {9600, 2}, {9600, 1},
        {4800, 2},  {4800, 1},  {2400, 2},  {2400, 1},  {1200, 2}, {1200, 1},
    };
    return order;
}

std::vector<ScanVisit> PlanScan(const ScanOptions& options)
{
    std::vector<LinkSetting> settings;
    // Adds a pair only when it is one of ScanSettingOrder's twelve, its speed and its stop bits
    // were both chosen, and it is not listed yet. With current 9600/1 the list starts 9600/1,
    // 19200/2, and the loop skips 9600/1 when it reaches it.
    auto consider = [&](LinkSetting s) {
        const bool known = std::find(ScanSettingOrder().begin(), ScanSettingOrder().end(), s) !=
                           ScanSettingOrder().end();
        if (known && Contains(options.baudRates, s.baudRate) &&
            Contains(options.stopBits, s.stopBits) &&
            std::find(settings.begin(), settings.end(), s) == settings.end())
            settings.push_back(s);
    };
    // A gateway or a raw server keeps its line at its own setting: only the
    // addresses can be tried, once.
    if (LineFixesSetting(options.device.c_str()))
        settings.push_back(options.current);
    else {
        consider(options.current);
        for (const LinkSetting& s : ScanSettingOrder())
            consider(s);
    }

    // The range is clamped to 1..247; when first ends above last, no address qualifies, both
    // passes stay empty and the plan is empty.
    const int first = std::max(kLowestAddress, options.firstAddress);
    const int last = std::min(kHighestAddress, options.lastAddress);
    std::vector<int> quick;
    // The quick addresses, each once: with currentAddress 1 this is just {1}; with range 10..247
    // and currentAddress 17 it is {17}, since 1 lies outside.
    for (int a : {1, options.currentAddress})
        if (a >= first && a <= last && !Contains(quick, a))
            quick.push_back(a);
    // Ascending, so address 1 goes out before the current address at each setting.
    std::sort(quick.begin(), quick.end());

    std::vector<ScanVisit> plan;
    if (!quick.empty())
        for (const LinkSetting& s : settings)
            plan.push_back({s, quick, true});
    for (const LinkSetting& s : settings) {
        ScanVisit visit{s, {}, false};
        // A setting whose range holds only quick addresses, such as range 1..1, gets no sweep
        // visit.
        for (int a = first; a <= last; ++a)
            if (!Contains(quick, a))
                visit.addresses.push_back(a);
        if (!visit.addresses.empty())
            plan.push_back(visit);
    }
    return plan;
}

// Counts each planned address once; retries made by the scan are not part of a plan.
size_t PlannedProbes(const std::vector<ScanVisit>& plan)
{
    size_t n = 0;
    for (const ScanVisit& v : plan)
        n += v.addresses.size();
    return n;
}

long long PlanFloorMicros(const std::vector<ScanVisit>& plan, int turnaroundMs)
{
    long long sum = 0;
    for (const ScanVisit& v : plan)
        sum += static_cast<long long>(v.addresses.size()) *
               ProbeFloorMicros(v.setting.baudRate, v.setting.stopBits, turnaroundMs);
    return sum;
}

// With the default options (range 1..247, current address 1, all twelve settings chosen) the plan
// holds 12 × 247 = 2964 probes, so this gives 2,964,000,000 µs.
long long FixedWaitMicros(const std::vector<ScanVisit>& plan)
{
    long long sum = 0;
    for (const ScanVisit& v : plan)
        sum += static_cast<long long>(v.addresses.size()) *
               FixedWaitProbeMicros(v.setting.baudRate, v.setting.stopBits);
    return sum;
}
