#include "cli/CliLine.h"

#include "cli/CliLog.h"
#include "cli/CliOutput.h"
#include "cli/CliRun.h"
#include "cli/Console.h"
#include "detector/ErrorTexts.h"
#include "detector/LineScan.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "serial/Line.h"

#include <chrono>

namespace {

void Print(std::FILE* to, const std::string& text)
{
    WriteText(to, text);
}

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

}  // namespace

int RunScanCommand(const CliOptions& o, const std::string& device, std::FILE* out, std::FILE* err,
                   bool progress)
{
    ScanOptions s;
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
    ScanCallbacks callbacks;
    if (progress) {
        // A terminal shows a few updates a second; more would only flicker.
        callbacks.progress = [&](const ScanProgress& p) {
            const Clock::time_point now = Clock::now();
            if (drawn && now - lastDrawn < std::chrono::milliseconds(100))
                return;
            lastDrawn = now;
            drawn = true;
            Print(err, ProgressLine(p));
        };
    }
    const ScanOutcome outcome = RunScan(s, callbacks, StopFlag());
    if (drawn)
        Print(err, "\r\033[K");

    if (outcome.error != ERR_NONE) {
        Print(err, std::string(ErrorText(outcome.error)) + "\n");
        if (outcome.error != ERR_CONNECT)
            return kExitFailed;
        Print(err, PortTrouble(device));
        return kExitPort;
    }
    for (const ScanFinding& f : outcome.findings)
        Print(out, o.json ? JsonFinding(f) : HumanFinding(f));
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
