// The site monitor: one LineMonitor per line, their events and snapshots
// put together under the flat indexes of the caller's list.
#include "site/SiteMonitor.h"

#include "detector/CommandTexts.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "serial/Line.h"
#include "serial/LineIdentity.h"
#include "serial/SerialGate.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <unordered_map>

namespace {

// The by-id name, else the name the user gave (not the device it became).
std::string IdentityOf(const std::string& port, const std::string& device)
{
    // No device resolved: the user's name is shown.
    if (device.empty())
        return port;
    const std::string id = LineIdentity(device);
    // When LineIdentity returns the device unchanged there is no by-id name, so the user's port
    // name is kept.
    return id == device ? port : id;
}

// Why a port could not be taken: what its open said, else what can be
// told without opening it.
std::string RefusalText(const std::string& port, const std::string& device, bool noSerialLine)
{
    // A network line is tested first, whatever the other causes. Then come the monitor's own
    // not-serial finding, an absent device and a device held by this program; anything else is
    // reported as busy.
    if (IsNetworkLine(port.c_str()) || IsNetworkLine(device.c_str()))
        return port + " не отвечает, отказал в соединении или разорвал его";
    if (noSerialLine)
        return "Порт " + port + " - не последовательный порт";
    if (device.empty() || !PortPresent(device))
        return "Порт " + port + " не найден";
    if (HeldByThisProgram(device))
        return "Порт " + port + " уже открыт этой программой";
    return "Порт " + port + " занят другой программой или не открывается";
}

bool Stopped(const std::atomic<bool>* stop)
{
    // A null stop flag means no stop can be asked.
    return stop != nullptr && stop->load();
}

}  // namespace

std::vector<size_t> LineNamesKept(const std::vector<std::string>& devices)
{
    std::vector<std::string> keys(devices.size());
    std::unordered_map<std::string, size_t> kept;  // device -> the name kept so far
    // Empty devices get an empty key and map to themselves. The others are grouped by DeviceKey,
    // so two names of one device share a key.
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!devices[i].empty())
            keys[i] = DeviceKey(devices[i]);
        if (keys[i].empty())
            continue;
        const auto at = kept.emplace(keys[i], i);
        // The kept name is the first with the highest NameRank, and a tie keeps the earlier.
        // Devices a, b, c, where a and c share a key and c ranks higher, give [2, 1, 2].
        if (!at.second && NameRank(devices[i]) > NameRank(devices[at.first->second]))
            at.first->second = i;
    }
    std::vector<size_t> out(devices.size());
    for (size_t i = 0; i < devices.size(); ++i)
        out[i] = keys[i].empty() ? i : kept[keys[i]];
    return out;
}

std::string SameLineText(const SameLineName& same)
{
    return "Порт " + same.port + " - та же линия, что " + same.kept;
}

std::vector<SameLineName> OneNamePerLine(
    std::vector<MonitorTarget>& targets,
    const std::function<std::string(const std::string& port)>& deviceOf)
{
    std::unordered_map<std::string, size_t> portIndex;
    std::vector<std::string> ports, devices;
    // Ports are deduplicated in first-seen order, and deviceOf runs once per distinct port;
    // without it, the port itself is the device.
    for (const MonitorTarget& t : targets)
        if (portIndex.emplace(t.port, ports.size()).second) {
            ports.push_back(t.port);
            devices.push_back(deviceOf ? deviceOf(t.port) : t.port);
        }
    const std::vector<size_t> kept = LineNamesKept(devices);
    std::vector<SameLineName> out;
    for (size_t i = 0; i < ports.size(); ++i)
        if (kept[i] != i)
            out.push_back({ports[i], ports[kept[i]]});
    // When nothing is dropped, targets is left untouched.
    if (out.empty())
        return out;
    // The targets of kept ports are moved out in their order and swapped in. Those of dropped
    // ports are discarded.
    std::vector<MonitorTarget> left;
    for (MonitorTarget& t : targets)
        if (kept[portIndex[t.port]] == portIndex[t.port])
            left.push_back(std::move(t));
    targets.swap(left);
    return out;
}

struct SiteMonitor::Impl {
    SiteMonitorOptions options;
    std::function<void()> notify;
    std::function<ExchangeObserver(const std::string&)> observerFactory;

    struct Line {
        std::string port;
        std::string device;
        std::string identity;
        std::vector<size_t> flat;  // local index -> flat index
        std::unique_ptr<LineMonitor> monitor;
        bool taken = false;
        unsigned short error = ERR_NONE;  // why it was not taken
        std::string errorText;
    };
    std::vector<Line> lines;
    // lineOf and localOf run parallel to options.targets and are filled once, by the constructor.
    std::vector<size_t> lineOf;   // flat index -> line
    std::vector<size_t> localOf;  // flat index -> index on its line

    // The mutex guards events, startedAt and walkStartedAt only; lines and their monitors are used
    // without it.
    mutable std::mutex mutex;
    std::vector<MonitorEvent> events;  // the site's own (LineFailed)
    WallTime startedAt{};
    WallTime walkStartedAt{};

    void Notify()
    {
        if (notify)
            notify();
    }
};

SiteMonitor::SiteMonitor(SiteMonitorOptions options) : impl(new Impl)
{
    Impl& m = *impl;
    m.options = std::move(options);
    std::unordered_map<std::string, size_t> lineOfPort;
    for (size_t i = 0; i < m.options.targets.size(); ++i) {
        const std::string& port = m.options.targets[i].port;
        // Lines are made in first-seen order of ports. Ports [A, B, A] give line A with flat [0,
        // 2] and line B with flat [1]; lineOf is [0, 1, 0] and localOf is [0, 0, 1].
        const size_t line = lineOfPort.emplace(port, m.lines.size()).first->second;
        if (line == m.lines.size()) {
            m.lines.emplace_back();
            m.lines.back().port = port;
        }
        m.lineOf.push_back(line);
        m.localOf.push_back(m.lines[line].flat.size());
        m.lines[line].flat.push_back(i);
    }
}

SiteMonitor::~SiteMonitor()
{
    // The lines are stopped before Impl and the monitors it owns are destroyed.
    Stop();
}

void SiteMonitor::SetNotify(std::function<void()> notify)
{
    impl->notify = std::move(notify);
}

void SiteMonitor::SetObserverFactory(
    std::function<ExchangeObserver(const std::string& port)> factory)
{
    impl->observerFactory = std::move(factory);
}

unsigned short SiteMonitor::Start()
{
    // The previous run's monitors are stopped before the loop below replaces them with reset.
    Stop();
    Impl& m = *impl;
    // No targets means no lines, and nothing to start.
    if (m.lines.empty())
        return ERR_CREATE;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.events.clear();
        m.startedAt = m.walkStartedAt = std::chrono::system_clock::now();
    }
    Impl* site = &m;
    const std::atomic<bool>* stop = m.options.stop;
    std::vector<std::future<unsigned short>> starts(m.lines.size());
    // Each line's device looked at once: two names of one device would be
    // one line taken twice, so the second is refused here rather than found
    // busy by ourselves; a device not there is refused without a thread.
    std::vector<size_t> sameAs(m.lines.size(), m.lines.size());
    std::vector<bool> present(m.lines.size(), false);
    std::unordered_map<std::string, size_t> lineOfDevice;
    for (size_t i = 0; i < m.lines.size(); ++i) {
        // A stop during preparation returns before any thread is started.
        if (Stopped(stop))
            return ERR_CONNECT;
        Impl::Line& line = m.lines[i];
        line.device = m.options.deviceOf ? m.options.deviceOf(line.port) : line.port;
        const std::string key = line.device.empty() ? std::string() : DeviceKey(line.device);
        present[i] = !key.empty();
        if (present[i])
            sameAs[i] = lineOfDevice.emplace(key, i).first->second;
        // The first line with a key maps to itself, which is turned back into the no-earlier-line
        // value.
        if (sameAs[i] == i)
            sameAs[i] = m.lines.size();
        line.identity = present[i] ? IdentityOf(line.port, line.device) : line.port;
        line.taken = false;
        line.error = ERR_NONE;
        line.errorText.clear();
        MonitorOptions o = m.options.each;
        o.device = line.device;
        o.port = line.port;
        o.lineEvents = true;
        o.targets.clear();
        // The targets go in flat order, so the monitor's local index k is line.flat[k]; TakeEvents
        // and Snapshot rely on this.
        for (size_t i : line.flat)
            o.targets.push_back(m.options.targets[i]);
        line.monitor.reset(new LineMonitor(o));
        // The site's notify is read at call time, so a later SetNotify still applies to these
        // monitors.
        line.monitor->SetNotify([site] { site->Notify(); });
        if (m.observerFactory)
            line.monitor->SetObserver(m.observerFactory(line.port));
    }
    // At once: a network line that does not answer takes its connect
    // time-out, and the others need not wait for it.
    for (size_t i = 0; i < m.lines.size(); ++i) {
        LineMonitor* monitor = m.lines[i].monitor.get();
        // Lines refused here get a ready future holding ERR_CONNECT, so the collecting loop treats
        // every line alike.
        if (!present[i] || sameAs[i] < m.lines.size() || Stopped(stop)) {
            std::promise<unsigned short> notTaken;
            notTaken.set_value(ERR_CONNECT);
            starts[i] = notTaken.get_future();
        } else {
            starts[i] = std::async(std::launch::async, [monitor] { return monitor->Start(); });
        }
    }
    // Each start ends within its connect time-out; a stop meanwhile lets go
    // of what was taken.
    std::vector<unsigned short> codes(m.lines.size());
    for (size_t i = 0; i < m.lines.size(); ++i)
        codes[i] = starts[i].get();
    if (Stopped(stop)) {
        // A stop that came during the starts releases the lines that were taken.
        Stop();
        return ERR_CONNECT;
    }
    bool any = false;
    std::vector<MonitorEvent> refused;
    for (size_t i = 0; i < m.lines.size(); ++i) {
        Impl::Line& line = m.lines[i];
        const unsigned short code = codes[i];
        line.taken = code == ERR_NONE;
        any = any || line.taken;
        if (line.taken)
            continue;
        line.error = code;
        // A second name of one device is worded as the same line. A connect failure is diagnosed
        // by RefusalText, and other codes use their ErrorText.
        if (sameAs[i] < m.lines.size())
            line.errorText = SameLineText({line.port, m.lines[sameAs[i]].port});
        else if (code == ERR_CONNECT)
            line.errorText = RefusalText(line.port, line.device, line.monitor->NoSerialLine());
        else
            line.errorText = WithoutBlanksAround(ErrorText(code));
        MonitorEvent e;
        e.kind = MonitorEventKind::LineFailed;
        e.time = std::chrono::system_clock::now();
        // target is npos because the event concerns the whole line; line is its index in lines.
        e.target = MonitorEvent::npos;
        e.error = code;
        e.text = line.errorText;
        e.line = i;
        refused.push_back(e);
    }
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // The refusals are appended under the lock, since the lines already taken may be running.
        m.events.insert(m.events.end(), refused.begin(), refused.end());
    }
    if (!refused.empty())
        m.Notify();
    // Start succeeds when at least one line was taken.
    return any ? ERR_NONE : ERR_CONNECT;
}

void SiteMonitor::Stop()
{
    // BeginStop is given to every line before the first Stop is called.
    for (Impl::Line& line : impl->lines)
        if (line.monitor)
            line.monitor->BeginStop();
    for (Impl::Line& line : impl->lines)
        if (line.monitor)
            line.monitor->Stop();
}

bool SiteMonitor::Running() const
{
    for (const Impl::Line& line : impl->lines)
        if (line.monitor && line.monitor->Running())
            return true;
    return false;
}

void SiteMonitor::RequestStandby(size_t flatIndex)
{
    const Impl& m = *impl;
    // An index past the target list is ignored.
    if (flatIndex >= m.lineOf.size())
        return;
    const Impl::Line& line = m.lines[m.lineOf[flatIndex]];
    if (line.monitor)
        line.monitor->RequestStandby(m.localOf[flatIndex]);
}

void SiteMonitor::RequestStandbyAll()
{
    for (Impl::Line& line : impl->lines)
        if (line.monitor)
            line.monitor->RequestStandbyAll();
}

void SiteMonitor::RestartWalkTest()
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->walkStartedAt = std::chrono::system_clock::now();
    }
    for (Impl::Line& line : impl->lines)
        if (line.monitor)
            line.monitor->RestartWalkTest();
}

std::vector<MonitorEvent> SiteMonitor::TakeEvents()
{
    Impl& m = *impl;
    // One queue per line, plus a last one for the site's own events.
    std::vector<std::vector<MonitorEvent>> queues(m.lines.size() + 1);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        queues.back().swap(m.events);
    }
    size_t total = queues.back().size();
    for (size_t i = 0; i < m.lines.size(); ++i) {
        const Impl::Line& line = m.lines[i];
        if (!line.monitor)
            continue;
        queues[i] = line.monitor->TakeEvents();
        for (MonitorEvent& e : queues[i]) {
            if (e.target != MonitorEvent::npos)
                e.target = e.target < line.flat.size() ? line.flat[e.target] : MonitorEvent::npos;
            e.line = i;
        }
        total += queues[i].size();
    }
    // Woven by time, each line's own order kept whatever the clock did;
    // only the queues that hold any are looked at.
    std::vector<size_t> full;
    for (size_t q = 0; q < queues.size(); ++q)
        if (!queues[q].empty())
            full.push_back(q);
    // A single non-empty queue is returned as it is. With no events, full is empty, total is 0,
    // and an empty list comes back.
    if (full.size() == 1)
        return std::move(queues[full.front()]);
    std::vector<MonitorEvent> out;
    out.reserve(total);
    std::vector<size_t> next(queues.size(), 0);
    while (out.size() < total) {
        size_t pick = queues.size();
        for (size_t q : full)
            if (next[q] < queues[q].size() &&
                (pick == queues.size() || queues[q][next[q]].time < queues[pick][next[pick]].time))
                pick = q;
        out.push_back(std::move(queues[pick][next[pick]++]));
    }
    return out;
}

MonitorSnapshot SiteMonitor::Snapshot() const
{
    const Impl& m = *impl;
    MonitorSnapshot s;
    // Every detector starts as its target on its line; this default stays for a line without a
    // monitor.
    s.detectors.resize(m.options.targets.size());
    for (size_t i = 0; i < s.detectors.size(); ++i) {
        s.detectors[i].target = m.options.targets[i];
        s.detectors[i].line = m.lineOf[i];
    }
    std::vector<MonitorSnapshot> each(m.lines.size());
    for (size_t i = 0; i < m.lines.size(); ++i) {
        const Impl::Line& line = m.lines[i];
        LineStatus status;
        status.port = line.port;
        status.identity = line.identity.empty() ? line.port : line.identity;
        if (line.monitor) {
            each[i] = line.monitor->Snapshot();
            const MonitorSnapshot& one = each[i];
            // The copy stops at the shorter of the line's targets and the snapshot's detectors.
            for (size_t k = 0; k < line.flat.size() && k < one.detectors.size(); ++k) {
                s.detectors[line.flat[k]] = one.detectors[k];
                s.detectors[line.flat[k]].line = i;
            }
            // The line's status is taken from the first LineStatus of its own snapshot.
            if (!one.lines.empty()) {
                status.running = one.lines.front().running;
                status.error = one.lines.front().error;
                status.errorText = one.lines.front().errorText;
                status.lineAway = one.lines.front().lineAway;
                status.cycles = one.lines.front().cycles;
                status.medianCycleMicros = one.lines.front().medianCycleMicros;
            }
        }
        // A refusal from Start overrides whatever the line's monitor reports.
        if (!line.taken && line.error != ERR_NONE) {
            status.running = false;
            status.error = line.error;
            status.errorText = line.errorText;
        }
        s.lines.push_back(status);
    }
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        s.startedAt = m.startedAt;
        s.walkStartedAt = m.walkStartedAt;
    }
    // With one line the site mirrors it, falling back to the resolved device name when the monitor
    // names none.
    if (m.lines.size() == 1) {
        const MonitorSnapshot& one = each.front();
        s.running = one.running;
        s.error = s.lines.front().error;
        s.lineAway = one.lineAway;
        s.device = one.device.empty() ? m.lines.front().device : one.device;
        // The line's own times are used only when it was taken; otherwise those set by Start stay.
        if (m.lines.front().taken) {
            s.startedAt = one.startedAt;
            s.walkStartedAt = one.walkStartedAt;
        }
        s.cycles = one.cycles;
        s.medianCycleMicros = one.medianCycleMicros;
        s.lastCycleMicros = one.lastCycleMicros;
        return s;
    }
    bool anyTaken = false;
    for (size_t i = 0; i < m.lines.size(); ++i) {
        const LineStatus& line = s.lines[i];
        s.running = s.running || line.running;
        s.lineAway = s.lineAway || line.lineAway;
        // The first non-zero error in line order is kept, and it is cleared below if any line
        // runs.
        if (s.error == ERR_NONE)
            s.error = line.error;
        // device lists the ports joined by ", ", taken or not.
        s.device += (i > 0 ? ", " : "") + line.port;
        if (!m.lines[i].taken)
            continue;
        // The slowest line says how old a state may be.
        s.cycles = anyTaken ? std::min(s.cycles, line.cycles) : line.cycles;
        anyTaken = true;
        // Over taken lines only: the fewest cycles and the largest median and last cycle. Cycles
        // 10 and 7 give 7; medians 3000 and 5000 give 5000.
        s.medianCycleMicros = std::max(s.medianCycleMicros, line.medianCycleMicros);
        s.lastCycleMicros = std::max(s.lastCycleMicros, each[i].lastCycleMicros);
    }
    if (s.running)
        s.error = ERR_NONE;
    return s;
}

bool SiteMonitor::ResetsDone() const
{
    // A line without a monitor counts as done, so a site with no monitors reports true.
    for (const Impl::Line& line : impl->lines)
        if (line.monitor && !line.monitor->ResetsDone())
            return false;
    return true;
}

std::vector<std::string> SiteMonitor::Ports() const
{
    std::vector<std::string> ports;
    // Line order is the first-seen order of ports, matching Snapshot's lines and
    // MonitorEvent::line.
    for (const Impl::Line& line : impl->lines)
        ports.push_back(line.port);
    return ports;
}
