/*
 * Plans a Modbus address scan over link settings, then probes each planned address with a state
 * read on one held line and reports what answered. PlanScan turns the options into visits: a quick
 * visit of address 1 and the current address at every setting, then the rest of the range at each
 * setting. RunScan builds a Scan, which takes the line once, opens a fresh LineProbe per visit and
 * walks the addresses. Probes that got bytes but no valid answer are retried with a longer wait,
 * and the quiet probe before them goes again too. Findings, progress and the estimate of time left
 * go out through the callbacks. An error, a first valid answer under stopAtFirst, or the cancel
 * flag ends the scan between probes.
 */
#include "detector/LineScan.h"

#include "detector/NetExchange.h"
#include "detector/Protocol.h"
#include "detector/ScanTiming.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"

#include <algorithm>
#include <chrono>

namespace {

// Bounds of a unicast address: PlanScan clamps the requested range to them, and Probe answers
// LineError outside them.
constexpr int kLowestAddress = 1;
constexpr int kHighestAddress = 247;

bool Contains(const std::vector<int>& list, int value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The first-byte wait at the retry budget, used both for listening after a visit's last probe and
// for that listen's share of the time estimate.
long ListenMicros(LinkSetting s, int turnaroundMs)
{
    return FirstByteWaitMicros(s.baudRate, s.stopBits, turnaroundMs * kRetryBudgetFactor);
}

// A null flag means the scan cannot be cancelled.
bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load();
}

}  // namespace

const char* const kFixedSettingScanNote =
    "Скорость и стоп-биты этой линии задаёт сетевой шлюз или сервер: поиск только по адресам.";

// Built once on first use and shared by every caller; PlanScan tries settings in this order after
// the current one.
const std::vector<LinkSetting>& ScanSettingOrder()
{
    static const std::vector<LinkSetting> order{
        {19200, 2}, {19200, 1}, {38400, 2}, {38400, 1}, {9600, 2}, {9600, 1},
        {4800, 2},  {4800, 1},  {2400, 2},  {2400, 1},  {1200, 2}, {1200, 1},
    };
    return order;
}

// Example: current {9600,1}, baudRates {9600,19200}, stopBits {1,2} gives settings {9600,1},
// {19200,2}, {19200,1}, {9600,2}. The current setting is skipped unless it is in ScanSettingOrder
// and in both lists, and it is never added twice.
std::vector<ScanVisit> PlanScan(const ScanOptions& options)
{
    std::vector<LinkSetting> settings;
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

    // When the clamped range is empty (first > last), no address qualifies and the plan is empty.
    const int first = std::max(kLowestAddress, options.firstAddress);
    const int last = std::min(kHighestAddress, options.lastAddress);
    std::vector<int> quick;
    // With range 1..247 and currentAddress 17, quick is {1,17}. A currentAddress of 1 collapses to
    // one entry, and an out-of-range address is dropped.
    for (int a : {1, options.currentAddress})
        if (a >= first && a <= last && !Contains(quick, a))
            quick.push_back(a);
    std::sort(quick.begin(), quick.end());

    // All quick visits come before any full one. Full visits leave out the quick addresses, so no
    // address is probed twice at one setting. With four settings and quick {1,17} over 1..247: 4×2
    // + 4×245 = 988 probes.
    std::vector<ScanVisit> plan;
    if (!quick.empty())
        for (const LinkSetting& s : settings)
            plan.push_back({s, quick, true});
    for (const LinkSetting& s : settings) {
        ScanVisit visit{s, {}, false};
        for (int a = first; a <= last; ++a)
            if (!Contains(quick, a))
                visit.addresses.push_back(a);
        if (!visit.addresses.empty())
            plan.push_back(visit);
    }
    return plan;
}

// First tries only; retries are not in the plan and are not counted.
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

long long FixedWaitMicros(const std::vector<ScanVisit>& plan)
{
    long long sum = 0;
    for (const ScanVisit& v : plan)
        sum += static_cast<long long>(v.addresses.size()) *
               FixedWaitProbeMicros(v.setting.baudRate, v.setting.stopBits);
    return sum;
}

LineProbe::LineProbe() : setting{0, 0}, turnaroundMs(kDefaultTurnaroundMs) {}

LineProbe::~LineProbe()
{
    Close();
}

// Closing first lets one probe be reopened at another setting. The stored setting and budget
// change only on success, and a budget out of range fails before any open.
bool LineProbe::Open(LineHold& line, const char* device, LinkSetting linkSetting, int budgetMs)
{
    Close();
    if (!TurnaroundInRange(budgetMs) || !line.Held() || !link.Open(line, device, linkSetting))
        return false;
    setting = linkSetting;
    turnaroundMs = budgetMs;
    return true;
}

void LineProbe::Close()
{
    link.Close();
}

ProbeResult LineProbe::Probe(int address, int budgetFactor)
{
    ProbeResult out;
    // An unopened link and a bad address are reported as LineError, so the scan treats them like a
    // lost line.
    if (!link.IsOpen() || address < kLowestAddress || address > kHighestAddress) {
        out.status = ProbeStatus::LineError;
        return out;
    }
    // Silence is told by our own wait, so a silent probe costs no library
    // time-out. Only an answer that has begun waits for the byte time-out,
    // so the second try can be lenient with a converter that hands bytes
    // over late.
    const int factor = std::max(1, budgetFactor);
    ExchangeTiming timing;
    timing.firstByteMicros =
        FirstByteWaitMicros(setting.baudRate, setting.stopBits, turnaroundMs * factor);
    timing.byteTimeoutMicros = factor > 1 ? RetryByteTimeoutMicros(setting.baudRate, setting.stopBits)
                                          : ByteTimeoutMicros(setting.baudRate, setting.stopBits);
    timing.silenceAfter = true;
    timing.lateAsGarbled = true;
    // Timing is set again on every probe because a retry's factor and byte time-out differ from a
    // first try's.
    link.SetTiming(timing);

    const Exchange e = link.ReadState(address);
    switch (e.reply) {
    case Reply::Ok:
        out.status = ProbeStatus::Ok;
        out.state = e.value;
        break;
    case Reply::Exception:
        out.status = ProbeStatus::Exception;
        out.exceptionCode = e.exceptionCode;
        break;
    case Reply::Garbled: out.status = ProbeStatus::Garbled; break;
    case Reply::Silent: out.status = ProbeStatus::Silent; break;
    case Reply::LineError: out.status = ProbeStatus::LineError; break;
    }
    return out;
}

// An answer still coming in would spill into the next probe: once bytes
// show up, the line is read empty until it has been quiet for a while.
bool LineProbe::Listen(long micros)
{
    return link.IsOpen() && link.Listen(micros);
}

// A listen of zero length; RunVisit reads a true result as leftover bytes from the probe before.
bool LineProbe::TakeStrayInput()
{
    return Listen(0);
}

namespace {

// One scan: the plan, the line, the findings and the model's account of
// the time left.
class Scan {
public:
    Scan(const ScanOptions& o, const ScanCallbacks& c, const std::atomic<bool>* stop)
        : options(o), callbacks(c), cancel(stop), plan(PlanScan(o)),
          turnaround(o.turnaroundMs)
    {
        // The estimate starts as every probe's floor plus one listen per visit. For a Modbus TCP
        // gateway it is replaced by planned probes times the gateway's longest wait.
        planned = PlannedProbes(plan);
        microsLeft = PlanFloorMicros(plan, turnaround);
        for (const ScanVisit& v : plan)
            microsLeft += ListenMicros(v.setting, turnaround);
        // Through a Modbus TCP gateway a silent probe lasts the gateway's own
        // wait for the line: the longest it is given, until probes show it.
        LineAddress address;
        gateway = ParseLineAddress(o.device.c_str(), address) && address.kind == LineKind::ModbusTcp;
        if (gateway)
            microsLeft = static_cast<long long>(planned) * kGatewayReplyMicros;
    }

    ScanOutcome Run()
    {
        if (!TurnaroundInRange(turnaround)) {
            outcome.error = ERR_CREATE;  // no context for a budget out of range
            return outcome;
        }
        // The line is held for the whole run, across all visits.
        LineHold hold;
        if (!hold.Take(options.device.c_str())) {
            outcome.error = ERR_CONNECT;
            return outcome;
        }
        for (const ScanVisit& visit : plan) {
            if (Finished())
                break;
            // A new probe per visit: its destructor closes the link before the next visit opens at
            // another setting.
            LineProbe probe;
            probe.SetObserver(options.observer);
            if (!probe.Open(hold, options.device.c_str(), visit.setting, turnaround)) {
                outcome.error = ERR_CONNECT;
                break;
            }
            RunVisit(probe, visit);
        }
        // A scan that ended on an error is not also reported as cancelled.
        outcome.cancelled = Cancelled(cancel) && outcome.error == ERR_NONE;
        return outcome;
    }

private:
    bool Finished() const
    {
        return outcome.error != ERR_NONE || outcome.stoppedAtFirst || Cancelled(cancel);
    }

    void RunVisit(LineProbe& probe, const ScanVisit& visit)
    {
        const std::vector<int>& addresses = visit.addresses;
        // Per-visit state, indexed like visit.addresses; Retry uses retried so that no probe is
        // tried a third time.
        results.assign(addresses.size(), ProbeResult{});
        retried.assign(addresses.size(), false);
        const long probeFloor =
            ProbeFloorMicros(visit.setting.baudRate, visit.setting.stopBits, turnaround);

        for (size_t i = 0; i < addresses.size() && !Finished(); ++i) {
            if (callbacks.progress)
                callbacks.progress({done, planned, visit.setting, addresses[i],
                                    outcome.findings.size(), microsLeft});
            if (Finished())
                break;  // the stop came from the callback
            // Bytes left over from the quiet probe before: its late answer.
            if (probe.TakeStrayInput() && i > 0 && results[i - 1].status == ProbeStatus::Silent &&
                !retried[i - 1]) {
                Retry(probe, visit, i - 1);
                if (Finished())
                    break;
            }
            const auto probeStart = std::chrono::steady_clock::now();
            results[i] = probe.Probe(addresses[i]);
            ++outcome.probes;
            ++done;
            // For a gateway the estimate becomes the mean probe cost so far times the probes left.
            // Example: 10 probes taking 2,000,000 µs with 990 planned gives 980 × 200,000 =
            // 196,000,000 µs.
            microsLeft = std::max(0LL, microsLeft - probeFloor);
            if (gateway) {
                probesMicros += std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - probeStart)
                                    .count();
                microsLeft = static_cast<long long>(planned - done) *
                             (probesMicros / static_cast<long long>(done));
            }
            if (results[i].status == ProbeStatus::LineError) {
                outcome.error = ERR_CONNECT;
                break;
            }
            // Garbled answers go again through Retry, which records them itself; every other
            // status is recorded as it stands.
            if (results[i].status == ProbeStatus::Garbled)
                Retry(probe, visit, i);
            else
                Record(visit, i);
        }
        // The visit's listen allowance is taken off the estimate whether or not the listen below
        // happens.
        microsLeft = std::max(0LL, microsLeft - ListenMicros(visit.setting, turnaround));
        if (Finished() || addresses.empty())
            return;
        // A late answer to the last probe has no next probe to show up in.
        const size_t last = addresses.size() - 1;
        // Listen returns true when bytes arrive within the wait; only then is the silent last
        // probe tried again.
        if (results[last].status == ProbeStatus::Silent && !retried[last] &&
            probe.Listen(ListenMicros(visit.setting, turnaround)))
            Retry(probe, visit, last);
    }

    // Probe j got bytes but no valid answer: the one before it, if it was
    // quiet, and j itself go again with the longer wait.
    void Retry(LineProbe& probe, const ScanVisit& visit, size_t j)
    {
        // The quiet probe before j may be the one whose late answer garbled j, so both get the
        // longer wait, the earlier one first.
        const bool previousToo =
            j > 0 && results[j - 1].status == ProbeStatus::Silent && !retried[j - 1];
        if (previousToo && !Cancelled(cancel)) {
            retried[j - 1] = true;
            probe.TakeStrayInput();
            results[j - 1] = probe.Probe(visit.addresses[j - 1], kRetryBudgetFactor);
            ++outcome.probes;
            Record(visit, j - 1);
        }
        retried[j] = true;
        // On cancel, j is recorded as Garbled without another probe, so bytes that did come back
        // still show up as a finding.
        if (Cancelled(cancel)) {
            results[j].status = ProbeStatus::Garbled;
        } else {
            probe.TakeStrayInput();
            results[j] = probe.Probe(visit.addresses[j], kRetryBudgetFactor);
            ++outcome.probes;
        }
        Record(visit, j);
    }

    void Record(const ScanVisit& visit, size_t i)
    {
        const ProbeResult& r = results[i];
        // A lost line stops the scan through Finished; silent probes leave no finding.
        if (r.status == ProbeStatus::LineError) {
            outcome.error = ERR_CONNECT;
            return;
        }
        if (r.status == ProbeStatus::Silent)
            return;
        const int address = visit.addresses[i];
        for (size_t k = 0; k < outcome.findings.size(); ++k) {
            ScanFinding& f = outcome.findings[k];
            // A match needs the same address, speed and status. Example: address 5 Ok at
            // {19200,2}, then Ok at {19200,1}, sets bothStopBits on the first finding and calls
            // finding again with its index; a third sighting changes nothing.
            if (f.address == address && f.setting.baudRate == visit.setting.baudRate &&
                f.status == r.status) {
                // Most UARTs check only the first stop bit: the same detector.
                if (f.setting.stopBits != visit.setting.stopBits && !f.bothStopBits) {
                    f.bothStopBits = true;
                    if (callbacks.finding)
                        callbacks.finding(k, f);
                }
                return;
            }
        }
        outcome.findings.push_back(
            {address, visit.setting, r.status, r.state, r.exceptionCode, false});
        if (callbacks.finding)
            callbacks.finding(outcome.findings.size() - 1, outcome.findings.back());
        // Only a valid answer stops a stopAtFirst scan; exceptions and garbled findings do not.
        if (options.stopAtFirst && r.status == ProbeStatus::Ok)
            outcome.stoppedAtFirst = true;
    }

    const ScanOptions& options;
    const ScanCallbacks& callbacks;
    const std::atomic<bool>* cancel;
    const std::vector<ScanVisit> plan;
    const int turnaround;
    size_t planned = 0;
    size_t done = 0;
    long long microsLeft = 0;
    bool gateway = false;        // Modbus TCP: probes cost what the gateway waits
    long long probesMicros = 0;  // what they cost so far
    std::vector<ProbeResult> results;
    std::vector<bool> retried;
    ScanOutcome outcome;
};

}  // namespace

// The Scan lives only for this call, so options and callbacks must outlive it, and cancel may be
// null.
ScanOutcome RunScan(const ScanOptions& options, const ScanCallbacks& callbacks,
                    const std::atomic<bool>* cancel)
{
    return Scan(options, callbacks, cancel).Run();
}
