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
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace {

std::string HumanFinding(const ScanFinding& f, const std::string& port)
{
    std::string line = port.empty() ? std::string() : "Порт " + port + "  ";
    line +=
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

std::string JsonFinding(const ScanFinding& f, const std::string& port)
{
    const LinkPoint at{f.address, f.setting.baudRate, f.setting.stopBits};
    JsonObject o = f.status == ProbeStatus::Ok ? JsonState(at, f.state) : JsonLink(at);
    o.Add("status", f.status == ProbeStatus::Ok          ? "ok"
                    : f.status == ProbeStatus::Exception ? "exception"
                                                         : "garbled");
    if (port.empty())
        return o.Text() + "\n";
    // The port first, where a reader of several lines looks for it.
    return "{\"port\":" + JsonString(port) + "," + o.Text().substr(1) + "\n";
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
    // port: named before each finding when several lines are scanned ("": one).
    FindingPrinter(const ScanOptions& s, bool json, std::FILE* out, std::string port,
                   std::function<void()> beforePrint)
        : plan(PlanScan(s)), json(json), out(out), port(std::move(port)),
          beforePrint(std::move(beforePrint))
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
            Print(out, json ? JsonFinding(f, port) : HumanFinding(f, port));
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
    const std::string port;
    const std::function<void()> beforePrint;
    size_t visit = 0;
    size_t printed = 0;
};

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// What the lines' threads share: the program's output, the progress line
// and the output's failure flag, all behind one lock so that no line of
// output is cut into by another.
struct ScanShare {
    std::mutex mutex;
    std::FILE* out;
    std::FILE* err;
    bool progress;        // draw the progress line on err
    bool sharedTerminal;  // out is the same terminal: clear it before a finding
    bool drawn = false;
    Clock::time_point lastDrawn{};
    std::vector<ScanProgress> latest;  // each line's, for the line drawn

    void ClearProgress()
    {
        if (drawn) {
            Print(err, "\r\033[K");
            drawn = false;
        }
    }
};

// All the lines as one: probes done and planned, findings, the longest time left.
std::string LinesProgressLine(const ScanShare& share)
{
    ScanProgress sum{};
    for (size_t i = 0; i < share.latest.size(); ++i) {
        const ScanProgress& p = share.latest[i];
        sum.done += p.done;
        sum.planned += p.planned;
        sum.found += p.found;
        sum.microsLeft = std::max(sum.microsLeft, p.microsLeft);
    }
    const unsigned percent =
        sum.planned == 0 ? 100u : static_cast<unsigned>(sum.done * 100 / sum.planned);
    return "\rПоиск (линий: " + std::to_string(share.latest.size()) + "): " + std::to_string(sum.done) +
           " из " + std::to_string(sum.planned) + " (" + std::to_string(percent) +
           " %), найдено " + std::to_string(sum.found) + ", " + TimeLeftText(sum.microsLeft) +
           "\033[K";
}

ScanOptions LineScanOptions(const CliOptions& o, const std::string& device,
                            const ExchangeObserver& observer)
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
    if (LineFixesSetting(device.c_str()))
        s.current = {o.speed, o.stopBits};  // what the findings are listed under
    return s;
}

// One line's scan; with several lines, index is its place among them and
// every text names its port. Returns the line's exit code.
int ScanLine(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
             ScanShare& share, size_t index, bool several)
{
    const std::string port = several ? device : std::string();
    const std::string about = several ? "ulmar-cli: порт " + device + ": " : std::string();
    const ScanOptions s = LineScanOptions(o, device, observer);
    if (LineFixesSetting(device.c_str())) {
        std::lock_guard<std::mutex> lock(share.mutex);
        Print(share.err, about + kFixedSettingScanNote + "\n");
    }

    FindingPrinter printer(s, o.json, share.out, port, [&] {
        if (share.sharedTerminal)
            share.ClearProgress();
    });
    std::vector<ScanFinding> findings;  // this thread's own
    ScanCallbacks callbacks;
    callbacks.finding = [&](size_t i, const ScanFinding& f) {
        if (i == findings.size())
            findings.push_back(f);
        else
            findings[i] = f;
    };
    callbacks.progress = [&](const ScanProgress& p) {
        std::lock_guard<std::mutex> lock(share.mutex);
        // Nothing more goes out on the line for a reader that has gone.
        if (!ReaderStillThere(share.out))
            return;
        printer.Before(p.done, findings);
        share.latest[index] = p;
        // A terminal shows a few updates a second; more would only flicker.
        if (!share.progress || OutputHasFailed())
            return;
        const Clock::time_point now = Clock::now();
        if (share.drawn && now - share.lastDrawn < std::chrono::milliseconds(100))
            return;
        share.lastDrawn = now;
        share.drawn = true;
        Print(share.err, several ? LinesProgressLine(share) : ProgressLine(p));
    };
    const ScanOutcome outcome = RunScan(s, callbacks, StopFlag());

    std::lock_guard<std::mutex> lock(share.mutex);
    // Done with, whatever ended it: nothing of it is left for the others' line.
    ScanProgress& last = share.latest[index];
    last.done = last.planned;
    last.found = outcome.findings.size();
    last.microsLeft = 0;
    if (!several)
        share.ClearProgress();
    printer.AtEnd(outcome.findings);
    if (outcome.error != ERR_NONE) {
        if (several) {
            // Once, with its reason; the other lines go on.
            share.ClearProgress();
            Print(share.err, outcome.error == ERR_CONNECT
                                 ? PortTrouble(device)
                                 : about + ErrorText(outcome.error) + "\n");
            return outcome.error == ERR_CONNECT ? kExitPort : kExitFailed;
        }
        Print(share.err, std::string(ErrorText(outcome.error)) + "\n");
        if (outcome.error != ERR_CONNECT)
            return kExitFailed;
        Print(share.err, PortTrouble(device));
        return kExitPort;
    }
    if (OutputHasFailed())
        return kExitOutput;
    if (outcome.cancelled) {
        if (!several)
            Print(share.err, "Поиск прерван\n");
        return kExitInterrupted;
    }
    if (outcome.findings.empty()) {
        if (several)
            share.ClearProgress();
        Print(share.err, several ? about + "извещатели не найдены\n"
                                 : std::string("Извещатели не найдены\n"));
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace

int WorstScanExit(int a, int b)
{
    // From the least to the worst.
    const int order[] = {kExitOk, kExitFailed, kExitPort, kExitInterrupted, kExitOutput};
    auto rank = [&](int code) {
        for (int i = 0; i < 5; ++i)
            if (order[i] == code)
                return i;
        return 5;  // anything else stands above all
    };
    return rank(a) >= rank(b) ? a : b;
}

int RunScanCommand(const CliOptions& o, const std::string& device, const ExchangeObserver& observer,
                   std::FILE* out, std::FILE* err, bool progress)
{
    ScanShare share;
    share.out = out;
    share.err = err;
    share.progress = progress;
    share.sharedTerminal = progress && IsTerminal(out);
    share.latest.resize(1);
    return ScanLine(o, device, observer, share, 0, false);
}

int RunScanLines(const CliOptions& o, const std::vector<std::string>& devices,
                 const LineObservers& observerOf, std::FILE* out, std::FILE* err, bool progress,
                 int codeSoFar)
{
    // Every line named to the journal before any record comes: its files
    // then say from the first record on whose each one is.
    std::vector<ExchangeObserver> observers;
    for (const std::string& device : devices)
        observers.push_back(observerOf ? observerOf(device) : ExchangeObserver());
    ScanShare share;
    share.out = out;
    share.err = err;
    share.progress = progress;
    share.sharedTerminal = progress && IsTerminal(out);
    share.latest.resize(devices.size());
    // A line not begun yet counts as its whole plan left.
    for (size_t i = 0; i < devices.size(); ++i)
        for (const ScanVisit& v : PlanScan(LineScanOptions(o, devices[i], observers[i])))
            share.latest[i].planned += v.addresses.size();
    // Each line on its own thread: every quick pass runs in the first seconds.
    std::vector<int> codes(devices.size(), kExitOk);
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    std::vector<bool> done(devices.size(), false);
    size_t running = devices.size();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i)
        threads.emplace_back([&, i] {
            const int code = ScanLine(o, devices[i], observers[i], share, i, true);
            std::lock_guard<std::mutex> lock(doneMutex);
            codes[i] = code;
            done[i] = true;
            --running;
            doneChanged.notify_all();
        });
    {
        // The stop signal lands on one thread; one blocked on the output
        // would not see it. Until every line has ended, the others are woken
        // again, as a wake that came just before a write would be lost.
        std::unique_lock<std::mutex> lock(doneMutex);
        while (running > 0) {
            doneChanged.wait_for(lock, std::chrono::milliseconds(50));
            if (running == 0 || !StopRequested())
                continue;
            for (size_t i = 0; i < threads.size(); ++i)
                if (!done[i])
                    InterruptThread(threads[i]);
        }
    }
    for (std::thread& t : threads)
        t.join();
    share.ClearProgress();
    int code = codeSoFar;
    for (int c : codes)
        code = WorstScanExit(code, c);
    if (code == kExitInterrupted)
        Print(err, "Поиск прерван\n");
    return code;
}
