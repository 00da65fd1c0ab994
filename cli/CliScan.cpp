// ulmar-cli scan: the line scan with its progress line and its findings as text or JSON.
#include "cli/CliLine.h"

#include "cli/CliLog.h"
#include "cli/CliOutput.h"
#include "cli/CliWork.h"
#include "cli/Console.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "serial/Line.h"
#include "site/Scan.h"
#include "site/ScanPlan.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace {

std::string HumanFinding(const ScanFinding& f)
{
    std::string line =
        HumanLink({f.address, f.setting.baudRate, f.setting.stopBits}) + ": ";
    switch (f.status) {
    case ProbeStatus::Ok: {
        const DecodedState d = DecodeState(f.state);
        line += d.pattern + ", " + WithoutSurroundingBlanks(d.typeText);
        for (const char* row : d.rows)
            line += ", " + WithoutSurroundingBlanks(row);
        break;
    }
    case ProbeStatus::Exception:
        line += "отвечает отказом (исключение " + std::to_string(f.exceptionCode) + ")";
        break;
    default:
        line += "искажённый ответ (два извещателя на одном адресе или помехи)";
        break;
    }
    if (f.bothStopBits)
        line += "; отвечает и при 1, и при 2 стоп-битах";
    return line + "\n";
}

std::string JsonFinding(const ScanFinding& f)
{
    const LinkPoint at{f.address, f.setting.baudRate, f.setting.stopBits};
    JsonObject o = f.status == ProbeStatus::Ok ? JsonState(at, f.state) : JsonLink(at);
    o.Add("status", f.status == ProbeStatus::Ok          ? "ok"
                    : f.status == ProbeStatus::Exception ? "exception"
                                                         : "garbled");
    return o.Text() + "\n";
}

std::string ProgressLine(const ScanProgress& p)
{
    const unsigned percent =
        p.planned == 0 ? 100u : static_cast<unsigned>(p.done * 100 / p.planned);
    return "\rПоиск: " + std::to_string(p.done) + " из " + std::to_string(p.planned) + " (" +
           std::to_string(percent) + " %), " + std::to_string(p.setting.baudRate) +
           " бит/сек, СтопБитов " + std::to_string(p.setting.stopBits) + ", адрес " +
           std::to_string(p.address) + ", найдено " + std::to_string(p.found) + ", " +
           TimeLeftText(p.microsLeft) + "\033[K";
}

// Prints each finding once nothing later in the scan can change it, in the
// order found, so that a reader of the output sees it while the scan goes
// on. Only a later visit at the same speed and the other stop bits that
// probes its address can: the finding then answers at both.
class FindingPrinter {
public:
    // beforePrint: clears a progress line drawn on the same terminal.
    FindingPrinter(const ScanOptions& s, bool json, std::FILE* out,
                   std::function<void()> beforePrint)
        : plan(PlanScan(s)), json(json), out(out), beforePrint(std::move(beforePrint))
    {
        size_t sum = 0;
        for (const ScanVisit& v : plan)
            visitEnds.push_back(sum += v.addresses.size());
    }

    // Before the probe numbered done (retries not counted), with the
    // findings so far.
    void Before(size_t done, const std::vector<ScanFinding>& findings)
    {
        while (visit < plan.size() && done >= visitEnds[visit])
            ++visit;
        PrintSettled(findings, visit);
    }

    void AtEnd(const std::vector<ScanFinding>& findings) { PrintSettled(findings, plan.size()); }

private:
    // fromVisit: the first visit that may still probe.
    void PrintSettled(const std::vector<ScanFinding>& findings, size_t fromVisit)
    {
        while (printed < findings.size() && !OutputHasFailed()) {
            const ScanFinding& f = findings[printed];
            if (!json && !Settled(f, fromVisit))
                return;  // the JSON has no field that a later visit changes
            beforePrint();
            Print(out, json ? JsonFinding(f) : HumanFinding(f));
            ++printed;
        }
    }

    bool Settled(const ScanFinding& f, size_t fromVisit) const
    {
        if (f.bothStopBits)
            return true;
        for (size_t i = fromVisit; i < plan.size(); ++i) {
            const ScanVisit& v = plan[i];
            if (v.setting.baudRate == f.setting.baudRate && v.setting.stopBits != f.setting.stopBits &&
                std::find(v.addresses.begin(), v.addresses.end(), f.address) != v.addresses.end())
                return false;
        }
        return true;
    }

    const std::vector<ScanVisit> plan;
    std::vector<size_t> visitEnds;
    const bool json;
    std::FILE* out;
    const std::function<void()> beforePrint;
    size_t visit = 0;
    size_t printed = 0;
};

}  // namespace

int RunScanCommand(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
                   std::FILE* out, std::FILE* err, bool progress)
{
    ScanOptions s;
    s.observer = observer;
    s.device = device;
    s.firstAddress = o.from;
    s.lastAddress = o.to;
    if (!o.speeds.empty())
        s.baudRates = o.speeds;
    if (!o.stopBitsList.empty())
        s.stopBits = o.stopBitsList;
    s.turnaroundMs = o.turnaroundMs;
    s.stopAtFirst = o.first;
    if (LineFixesSetting(device.c_str())) {
        s.current = {o.speed, o.stopBits};  // what the findings are listed under
        Print(err, std::string(kFixedSettingScanNote) + "\n");
    }

    using Clock = std::chrono::steady_clock;
    Clock::time_point lastDrawn{};
    bool drawn = false;
    const bool sharedTerminal = progress && IsTerminal(out);
    FindingPrinter printer(s, o.json, out, [&] {
        if (drawn && sharedTerminal) {
            Print(err, "\r\033[K");
            drawn = false;
        }
    });
    std::vector<ScanFinding> findings;
    ScanCallbacks callbacks;
    callbacks.finding = [&](size_t index, const ScanFinding& f) {
        if (index == findings.size())
            findings.push_back(f);
        else
            findings[index] = f;
    };
    callbacks.progress = [&](const ScanProgress& p) {
        // Nothing more goes out on the line for a reader that has gone.
        if (!ReaderStillThere(out))
            return;
        printer.Before(p.done, findings);
        // A terminal shows a few updates a second; more would only flicker.
        if (!progress || OutputHasFailed())
            return;
        const Clock::time_point now = Clock::now();
        if (drawn && now - lastDrawn < std::chrono::milliseconds(100))
            return;
        lastDrawn = now;
        drawn = true;
        Print(err, ProgressLine(p));
    };
    const ScanOutcome outcome = RunScan(s, callbacks, StopFlag());
    if (drawn)
        Print(err, "\r\033[K");
    printer.AtEnd(outcome.findings);

    if (outcome.error != ERR_NONE) {
        Print(err, std::string(ErrorText(outcome.error)) + "\n");
        if (outcome.error != ERR_CONNECT)
            return kExitFailed;
        Print(err, PortTrouble(device));
        return kExitPort;
    }
    if (OutputHasFailed())
        return kExitOutput;
    if (outcome.cancelled) {
        Print(err, "Поиск прерван\n");
        return kExitInterrupted;
    }
    if (outcome.findings.empty()) {
        Print(err, "Извещатели не найдены\n");
        return kExitFailed;
    }
    return kExitOk;
}
