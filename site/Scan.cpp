// The line scan's runner: the plan probe by probe, the retries and the findings.
#include "site/Scan.h"

#include "detector/NetExchange.h"
#include "detector/Protocol.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"
#include "site/ScanTiming.h"

#include <algorithm>
#include <chrono>

namespace {

long ListenMicros(LinkSetting s, int turnaroundMs)
{
    return FirstByteWaitMicros(s.baudRate, s.stopBits, turnaroundMs * kRetryBudgetFactor);
}

bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load();
}

// One scan: the plan, the line, the findings and the model's account of
// the time left.
class Scan {
public:
    Scan(const ScanOptions& o, const ScanCallbacks& c, const std::atomic<bool>* stop)
        : options(o), callbacks(c), cancel(stop), plan(PlanScan(o)),
          turnaround(o.turnaroundMs)
    {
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
        LineHold hold;
        if (!hold.Take(options.device.c_str())) {
            outcome.error = ERR_CONNECT;
            return outcome;
        }
        for (const ScanVisit& visit : plan) {
            if (Finished())
                break;
            LineProbe probe;
            probe.SetObserver(options.observer);
            if (!probe.Open(hold, options.device.c_str(), visit.setting, turnaround)) {
                outcome.error = ERR_CONNECT;
                break;
            }
            RunVisit(probe, visit);
        }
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
            if (results[i].status == ProbeStatus::Garbled)
                Retry(probe, visit, i);
            else
                Record(visit, i);
        }
        microsLeft = std::max(0LL, microsLeft - ListenMicros(visit.setting, turnaround));
        if (Finished() || addresses.empty())
            return;
        // A late answer to the last probe has no next probe to show up in.
        const size_t last = addresses.size() - 1;
        if (results[last].status == ProbeStatus::Silent && !retried[last] &&
            probe.Listen(ListenMicros(visit.setting, turnaround)))
            Retry(probe, visit, last);
    }

    // Probe j got bytes but no valid answer: the one before it, if it was
    // quiet, and j itself go again with the longer wait.
    void Retry(LineProbe& probe, const ScanVisit& visit, size_t j)
    {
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
        if (r.status == ProbeStatus::LineError) {
            outcome.error = ERR_CONNECT;
            return;
        }
        if (r.status == ProbeStatus::Silent)
            return;
        const int address = visit.addresses[i];
        for (size_t k = 0; k < outcome.findings.size(); ++k) {
            ScanFinding& f = outcome.findings[k];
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
            {address, visit.setting, r.status, r.state, r.exceptionCode, false, options.device});
        if (callbacks.finding)
            callbacks.finding(outcome.findings.size() - 1, outcome.findings.back());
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

ScanOutcome RunScan(const ScanOptions& options, const ScanCallbacks& callbacks,
                    const std::atomic<bool>* cancel)
{
    return Scan(options, callbacks, cancel).Run();
}
