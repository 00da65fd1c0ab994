#include "detector/LineScan.h"

#include "detector/NetExchange.h"
#include "detector/Protocol.h"
#include "detector/ScanTiming.h"
#include "serial/Line.h"
#include "serial/SerialGate.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

constexpr int kLowestAddress = 1;
constexpr int kHighestAddress = 247;

bool Contains(const std::vector<int>& list, int value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

int ClampTurnaround(int ms)
{
    return std::min(kMaxTurnaroundMs, std::max(kMinTurnaroundMs, ms));
}

long ListenMicros(LinkSetting s, int turnaroundMs)
{
    return FirstByteWaitMicros(s.baudRate, s.stopBits, turnaroundMs * kRetryBudgetFactor);
}

void SetTimeout(modbus_t* ctx, long micros, int (*set)(modbus_t*, uint32_t, uint32_t))
{
    set(ctx, static_cast<uint32_t>(micros / 1000000), static_cast<uint32_t>(micros % 1000000));
}

void Pause(long micros)
{
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
}

bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load();
}

}  // namespace

const char* const kFixedSettingScanNote =
    "Скорость и стоп-биты этой линии задаёт сетевой шлюз или сервер: поиск только по адресам.";

const std::vector<LinkSetting>& ScanSettingOrder()
{
    static const std::vector<LinkSetting> order{
        {19200, 2}, {19200, 1}, {38400, 2}, {38400, 1}, {9600, 2}, {9600, 1},
        {4800, 2},  {4800, 1},  {2400, 2},  {2400, 1},  {1200, 2}, {1200, 1},
    };
    return order;
}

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

    const int first = std::max(kLowestAddress, options.firstAddress);
    const int last = std::min(kHighestAddress, options.lastAddress);
    std::vector<int> quick;
    for (int a : {1, options.currentAddress})
        if (a >= first && a <= last && !Contains(quick, a))
            quick.push_back(a);
    std::sort(quick.begin(), quick.end());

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

LineProbe::LineProbe() : ctx(nullptr), setting{0, 0}, turnaroundMs(kDefaultTurnaroundMs) {}

LineProbe::~LineProbe()
{
    Close();
}

bool LineProbe::Open(const LineHold& line, const char* device, LinkSetting linkSetting,
                     int budgetMs)
{
    Close();
    if (!line.Held() || device == nullptr || device[0] == '\0')
        return false;
    if (line.Network() != nullptr) {
        net.reset(new NetFramer);
        if (!net->Open(*line.Network(), linkSetting, kDefaultConnectMicros)) {
            net.reset();
            return false;
        }
        setting = linkSetting;
        turnaroundMs = ClampTurnaround(budgetMs);
        return true;
    }
    ctx = modbus_new_rtu(device, linkSetting.baudRate, 'N', 8, linkSetting.stopBits);
    if (ctx == nullptr)
        return false;
    if (modbus_connect(ctx) == -1) {
        modbus_free(ctx);
        ctx = nullptr;
        return false;
    }
    setting = linkSetting;
    turnaroundMs = ClampTurnaround(budgetMs);
    if (!FlushInput(modbus_get_socket(ctx)))
        modbus_flush(ctx);
    return true;
}

void LineProbe::Close()
{
    net.reset();
    if (ctx == nullptr)
        return;
    modbus_close(ctx);
    modbus_free(ctx);
    ctx = nullptr;
}

ProbeResult LineProbe::Probe(int address, int budgetFactor)
{
    ProbeResult out;
    if (net != nullptr)
        return NetProbe(address, budgetFactor);
    if (ctx == nullptr || address < kLowestAddress || address > kHighestAddress ||
        modbus_set_slave(ctx, address) == -1) {
        out.status = ProbeStatus::LineError;
        return out;
    }
    const uint8_t request[] = {static_cast<uint8_t>(address), 0x04,
                               static_cast<uint8_t>(REG_STATE >> 8),
                               static_cast<uint8_t>(REG_STATE & 0xFF), 0x00, 0x01};
    if (modbus_send_raw_request(ctx, request, sizeof request) == -1) {
        out.status = ProbeStatus::LineError;
        return out;
    }
    const int factor = std::max(1, budgetFactor);
    const long wait = FirstByteWaitMicros(setting.baudRate, setting.stopBits, turnaroundMs * factor);
    const long silence = SilenceMicros(setting.baudRate, setting.stopBits);
    const int descriptor = modbus_get_socket(ctx);

    // Silence is told by our own wait, so a silent probe costs no library
    // time-out; the library reads only once bytes are there.
    const InputWait first = WaitForInput(descriptor, wait);
    if (first == InputWait::Quiet) {
        if (WaitForInput(descriptor, silence) == InputWait::Arrived)
            out.status = ProbeStatus::Garbled;  // an answer that came too late
        return out;
    }
    // Only an answer that has begun waits for the byte time-out, so the
    // second try can be lenient with a converter that hands bytes over late.
    const long byteTimeout = factor > 1 ? RetryByteTimeoutMicros(setting.baudRate, setting.stopBits)
                                        : ByteTimeoutMicros(setting.baudRate, setting.stopBits);
    SetTimeout(ctx, byteTimeout, modbus_set_byte_timeout);
    SetTimeout(ctx, first == InputWait::Arrived ? byteTimeout : wait, modbus_set_response_timeout);

    uint8_t answer[MODBUS_RTU_MAX_ADU_LENGTH];
    const int got = modbus_receive_confirmation(ctx, answer);
    if (got == -1 && first == InputWait::CannotTell && errno == ETIMEDOUT) {
        return out;  // the library's wait saw nothing: silent
    } else if (got >= kProbeAnswerBytes && answer[0] == address && answer[1] == 0x04 &&
               answer[2] == 2) {
        out.status = ProbeStatus::Ok;
        out.state = static_cast<uint16_t>(answer[3] << 8 | answer[4]);
    } else if (got >= 5 && answer[0] == address && answer[1] == 0x84) {
        out.status = ProbeStatus::Exception;
        out.exceptionCode = answer[2];
    } else {
        out.status = ProbeStatus::Garbled;
    }
    Pause(silence);
    return out;
}

// An answer still coming in would spill into the next probe: once bytes
// show up, the line is read empty until it has been quiet for a while.
bool LineProbe::Listen(long micros)
{
    if (net != nullptr)
        return net->Listen(micros, RetryByteTimeoutMicros(setting.baudRate, setting.stopBits) +
                                       SilenceMicros(setting.baudRate, setting.stopBits));
    if (ctx == nullptr)
        return false;
    const int descriptor = modbus_get_socket(ctx);
    // As lenient as a second try: stray bytes are rare, and cutting an
    // answer in two would garble the probe after it.
    const long quiet = RetryByteTimeoutMicros(setting.baudRate, setting.stopBits) +
                       SilenceMicros(setting.baudRate, setting.stopBits);
    bool arrived = false;
    for (long wait = micros; WaitForInput(descriptor, wait) == InputWait::Arrived; wait = quiet) {
        arrived = true;
        // A request still on its way out must not be cut.
        if (!FlushInput(descriptor))
            modbus_flush(ctx);
    }
    return arrived;
}

// The same probe through a network line's framer, whose waits add the
// network's round trip.
ProbeResult LineProbe::NetProbe(int address, int budgetFactor)
{
    ProbeResult out;
    if (address < kLowestAddress || address > kHighestAddress) {
        out.status = ProbeStatus::LineError;
        return out;
    }
    const int factor = std::max(1, budgetFactor);
    ExchangeTiming timing;
    timing.firstByteMicros =
        FirstByteWaitMicros(setting.baudRate, setting.stopBits, turnaroundMs * factor);
    timing.byteTimeoutMicros = factor > 1 ? RetryByteTimeoutMicros(setting.baudRate, setting.stopBits)
                                          : ByteTimeoutMicros(setting.baudRate, setting.stopBits);
    timing.lateAsGarbled = true;
    ExchangeRecord record;
    const Exchange e = net->Request(address,
                                    {0x04, static_cast<uint8_t>(REG_STATE >> 8),
                                     static_cast<uint8_t>(REG_STATE & 0xFF), 0x00, 0x01},
                                    kProbeAnswerBytes, timing, record);
    switch (e.reply) {
    case Reply::Ok: out.status = ProbeStatus::Ok; out.state = e.value; break;
    case Reply::Exception:
        out.status = ProbeStatus::Exception;
        out.exceptionCode = e.exceptionCode;
        break;
    case Reply::Garbled: out.status = ProbeStatus::Garbled; break;
    case Reply::Silent: return out;
    case Reply::LineError: out.status = ProbeStatus::LineError; return out;
    }
    Pause(SilenceMicros(setting.baudRate, setting.stopBits));
    return out;
}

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
          turnaround(ClampTurnaround(o.turnaroundMs))
    {
        planned = PlannedProbes(plan);
        microsLeft = PlanFloorMicros(plan, turnaround);
        for (const ScanVisit& v : plan)
            microsLeft += ListenMicros(v.setting, turnaround);
    }

    ScanOutcome Run()
    {
        LineHold hold;
        if (!hold.Take(options.device.c_str())) {
            outcome.error = ERR_CONNECT;
            return outcome;
        }
        for (const ScanVisit& visit : plan) {
            if (Finished())
                break;
            LineProbe probe;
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
            // Bytes left over from the quiet probe before: its late answer.
            if (probe.TakeStrayInput() && i > 0 && results[i - 1].status == ProbeStatus::Silent &&
                !retried[i - 1]) {
                Retry(probe, visit, i - 1);
                if (Finished())
                    break;
            }
            results[i] = probe.Probe(addresses[i]);
            ++outcome.probes;
            ++done;
            microsLeft = std::max(0LL, microsLeft - probeFloor);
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
            {address, visit.setting, r.status, r.state, r.exceptionCode, false});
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
