// The line monitor's worker: polls the targets, sends the asked-for resets, queues events.
#include "site/Monitor.h"

#include "detector/CommandTexts.h"
#include "detector/ErrorTexts.h"
#include "detector/Protocol.h"
#include "serial/Line.h"
#include "serial/LineIdentity.h"
#include "serial/SerialGate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

std::string Trimmed(const char* text)
{
    return WithoutBlanksAround(text);
}

std::string FailureReason(const Exchange& e)
{
    switch (e.reply) {
    case Reply::Silent:
        return "нет ответа";
    case Reply::Garbled:
        return "искажённый ответ";
    case Reply::Exception:
        return "отказ, исключение " + std::to_string(e.exceptionCode);
    case Reply::LineError:
        return Trimmed(ErrorText(ERR_CONNECT));
    case Reply::Ok:
        break;
    }
    return "";
}

// A pseudo-terminal's number goes to the next one any program makes: once
// gone, that name is another program's line, never this one back. A link to
// it (a private device folder, a by-id name) comes back as its maker says.
bool ComesBackUnderItsName(const std::string& device)
{
    return device.rfind("/dev/pts/", 0) != 0;
}

}  // namespace

// The worker and what it shares with the caller.
struct LineMonitor::Impl {
    MonitorOptions options;
    std::function<void()> notify;
    ExchangeObserver observer;

    LineHold hold;
    std::thread worker;
    std::atomic<bool> stop{false};

    struct ResetRequest {
        bool all;
        size_t target;
    };

    mutable std::mutex mutex;
    std::condition_variable wake;
    // Under mutex.
    bool running = false;
    unsigned short error = ERR_NONE;
    WallTime startedAt{};
    WallTime walkStartedAt{};
    unsigned long long cycles = 0;
    RecentTimes cycleMicros;
    std::vector<DetectorStatus> statuses;
    std::vector<RecentTimes> responses;
    std::vector<MonitorEvent> events;
    std::deque<ResetRequest> resets;
    bool resetting = false;
    bool away = false;  // the line is gone; it is being taken again
    std::string identity;  // of the port, found at the start
    std::string endText;   // why it ended by itself
    bool noSerialLine = false;  // the last Start's port is none

    // The worker's own.
    std::unique_ptr<DetectorLink> link;

    void Run();
    bool LinkAt(LinkSetting setting);
    bool Poll(size_t index, bool shortWait);
    bool SendResets();
    void ReadAwayStrayBytes();
    void Queue(MonitorEvent event);
    void Notify();
    void End(unsigned short code, const std::string& text = std::string());
    void Reconnect();
    void RefuseResetsWhileAway();
    bool EndOnRefusedSetting(LinkSetting asked);
    ExchangeTiming TimingFor(LinkSetting setting, bool shortWait) const;
};

ExchangeTiming LineMonitor::Impl::TimingFor(LinkSetting s, bool shortWait) const
{
    ExchangeTiming t;
    const int budget = shortWait ? options.lostTurnaroundMs : options.answerWaitMs;
    t.firstByteMicros = FirstByteWaitMicros(s.baudRate, s.stopBits, std::max(1, budget));
    // Lenient between bytes: a whole answer ends at its length anyway, and
    // a converter may hand bytes over in chunks.
    t.byteTimeoutMicros = RetryByteTimeoutMicros(s.baudRate, s.stopBits);
    t.silenceAfter = true;
    t.lateAsGarbled = true;
    return t;
}

void LineMonitor::Impl::Notify()
{
    if (notify)
        notify();
}

void LineMonitor::Impl::Queue(MonitorEvent event)
{
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
}

bool LineMonitor::Impl::LinkAt(LinkSetting setting)
{
    if (link && link->IsOpen() && link->Setting() == setting)
        return true;
    if (link)
        link->Close();
    else
        link.reset(new DetectorLink);
    if (!link->Open(hold, options.device.c_str(), setting))
        return false;
    link->SetObserver(observer);
    return true;
}

void LineMonitor::Impl::End(unsigned short code, const std::string& text)
{
    if (link)
        link->Close();
    link.reset();
    hold.Release();
    MonitorEvent e;
    e.kind = MonitorEventKind::Ended;
    e.time = std::chrono::system_clock::now();
    e.target = MonitorEvent::npos;
    e.error = code;
    e.text = text.empty() ? Trimmed(ErrorText(code)) : text;
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        error = code;
        endText = e.text;
        resets.clear();
        resetting = false;
        events.push_back(e);
    }
    Notify();
}

// An RFC 2217 server that answered the setting with its own: connecting
// again would only hear the same, so the monitor says it once and ends.
bool LineMonitor::Impl::EndOnRefusedSetting(LinkSetting asked)
{
    int baud = 0, stopBits = 0;
    if (hold.Network() == nullptr || !hold.Network()->SettingRefused(baud, stopBits))
        return false;
    auto text = [](int b, int s) {
        return (b > 0 ? std::to_string(b) : std::string("?")) + " бит/сек, СтопБитов " +
               (s > 0 ? std::to_string(s) : std::string("?"));
    };
    End(ERR_CONNECT, "Сервер портов не принял " + text(asked.baudRate, asked.stopBits) +
                         ": он подтвердил " + text(baud, stopBits));
    return true;
}

// The line is away: a network connection that dropped, or a converter
// pulled out. Every detector is lost at once, and the same line is taken
// again until it comes back or the monitor is stopped; each detector is back
// as it answers. A serial port is opened again only under its own name (a
// by-id path, the same COM), never another one; a port another program
// holds meanwhile is still away.
void LineMonitor::Impl::Reconnect()
{
    const bool network = hold.Network() != nullptr;
    if (link)
        link->Close();
    link.reset();
    // The old descriptor and our locks point at a device that is gone.
    if (!network)
        hold.Release();
    const WallTime now = std::chrono::system_clock::now();
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        away = true;
        if (options.lineEvents) {
            MonitorEvent e;
            e.kind = MonitorEventKind::LineAway;
            e.time = now;
            e.target = MonitorEvent::npos;
            e.error = ERR_CONNECT;
            events.push_back(e);
            queued = true;
        }
        for (size_t i = 0; i < statuses.size(); ++i) {
            DetectorStatus& st = statuses[i];
            if (st.lost)
                continue;
            st.lost = true;
            st.failuresInRow = std::max(st.failuresInRow, options.lostAfter);
            if (!st.seen)
                continue;
            MonitorEvent e;
            e.kind = MonitorEventKind::Lost;
            e.time = now;
            e.target = i;
            e.address = st.target.address;
            e.setting = st.target.setting;
            e.state = st.state;
            events.push_back(e);
            queued = true;
        }
    }
    if (queued)
        Notify();
    // A serial port is tried again only after a pause: a device the system
    // is still removing may open and fail at once, and a pause keeps that
    // from becoming a busy loop. An open that fails is cheap; a network
    // connect has its own time-out and is tried at once.
    const auto every = network ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(500);
    bool pause = !network;
    const bool retry = network || ComesBackUnderItsName(options.device);
    while (!stop.load()) {
        if (pause) {
            std::unique_lock<std::mutex> lock(mutex);
            if (wake.wait_for(lock, every, [this] { return stop.load(); }))
                break;
        }
        pause = true;
        RefuseResetsWhileAway();
        if (retry && (network ? hold.Reconnect() : hold.Take(options.device.c_str()))) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                away = false;
                if (!options.lineEvents)
                    return;
                MonitorEvent e;
                e.kind = MonitorEventKind::LineBack;
                e.time = std::chrono::system_clock::now();
                e.target = MonitorEvent::npos;
                events.push_back(e);
            }
            Notify();
            return;
        }
    }
    // Stopped while away: the run ends as asked, and says the line was away.
}

// A reset asked for while the line is away is not kept for later: it fails
// now, and says why.
void LineMonitor::Impl::RefuseResetsWhileAway()
{
    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const ResetRequest& r : resets) {
            MonitorEvent e;
            e.kind = MonitorEventKind::Reset;
            e.time = std::chrono::system_clock::now();
            e.target = r.all ? MonitorEvent::npos : r.target;
            e.resetOk = false;
            const std::string why = " (" + Trimmed(ErrorText(ERR_CONNECT)) + ")";
            if (r.all) {
                e.setting = options.targets.front().setting;
                e.text = Trimmed(ErrorText(ERR_STANDBY)) + why;
            } else {
                const MonitorTarget& t = options.targets[r.target];
                e.address = t.address;
                e.setting = t.setting;
                e.text = Trimmed(ErrorText(ERR_STANDBY)) + " " + std::to_string(t.address) + why;
            }
            events.push_back(e);
            refused = true;
        }
        resets.clear();
    }
    if (refused)
        Notify();
}

// Only when bytes are there: an idle line costs no wait.
void LineMonitor::Impl::ReadAwayStrayBytes()
{
    const int descriptor = link->Descriptor();
    if (descriptor < 0 || WaitForInput(descriptor, 0) != InputWait::Quiet)
        link->Listen(0);
}

// False when the line is gone.
bool LineMonitor::Impl::Poll(size_t index, bool shortWait)
{
    const MonitorTarget& target = options.targets[index];
    link->SetTiming(TimingFor(target.setting, shortWait));
    // Noise or a late answer since the last exchange is no part of this one.
    ReadAwayStrayBytes();
    const Exchange e = link->ReadState(target.address);
    if (e.reply == Reply::Garbled)
        ReadAwayStrayBytes();  // the rest of it, so it does not spoil the next poll
    if (e.reply == Reply::LineError)
        return false;
    const WallTime now = std::chrono::system_clock::now();
    MonitorEvent event;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        DetectorStatus& s = statuses[index];
        const PollOutcome outcome = OutcomeOf(e.reply);
        // First: an answer of another type leaves the walk test and the
        // counts so far with the detector before, and this one is counted
        // afresh.
        if (DerivePollEvent(s, outcome, e.value, now, options.lostAfter, event)) {
            event.target = index;
            events.push_back(event);
            queued = true;
            if (event.kind == MonitorEventKind::Replaced) {
                s.replaced.back().health.medianMicros = MedianOf(responses[index].Values());
                responses[index].Clear();
            }
        }
        DetectorHealth& h = s.health;
        switch (outcome) {
        case PollOutcome::Answer: {
            ++h.answers;
            h.answered = true;
            h.lastAnswer = now;
            if (e.responseMicros >= 0) {
                h.minMicros = h.minMicros < 0 ? e.responseMicros
                                              : std::min(h.minMicros, e.responseMicros);
                h.maxMicros = std::max(h.maxMicros, e.responseMicros);
                responses[index].Add(e.responseMicros);
            }
            UpdateWalk(s.walk, e.value, now);
            break;
        }
        case PollOutcome::Silent:
            ++h.silent;
            break;
        case PollOutcome::Garbled:
            ++h.garbled;
            break;
        case PollOutcome::Exception:
            ++h.exceptions;
            break;
        }
    }
    if (queued)
        Notify();
    return true;
}

// The resets asked for, one by one; false when the line is gone.
bool LineMonitor::Impl::SendResets()
{
    for (;;) {
        ResetRequest r;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (resets.empty() || stop.load()) {
                resetting = false;
                return true;
            }
            r = resets.front();
            resets.pop_front();
            resetting = true;
        }
        MonitorEvent e;
        e.kind = MonitorEventKind::Reset;
        e.target = r.all ? MonitorEvent::npos : r.target;
        if (r.all) {
            // The broadcast at every setting of the list: nobody answers it.
            std::vector<LinkSetting> settings;
            for (const MonitorTarget& t : options.targets)
                if (std::find(settings.begin(), settings.end(), t.setting) == settings.end())
                    settings.push_back(t.setting);
            e.resetOk = true;
            for (const LinkSetting& s : settings) {
                if (!LinkAt(s))
                    return false;
                link->SetTiming(TimingFor(s, false));
                const Exchange x = link->StandbyAll();
                if (x.reply == Reply::LineError)
                    return false;
                e.resetOk = e.resetOk && x.reply == Reply::Ok;
            }
            e.setting = settings.empty() ? LinkSetting{0, 0} : settings.front();
            e.text = e.resetOk ? StandbyAllText() : Trimmed(ErrorText(ERR_STANDBY));
        } else {
            const MonitorTarget& t = options.targets[r.target];
            e.address = t.address;
            e.setting = t.setting;
            if (!LinkAt(t.setting))
                return false;
            link->SetTiming(TimingFor(t.setting, false));
            const Exchange x = link->Standby(t.address);
            if (x.reply == Reply::LineError)
                return false;
            e.resetOk = x.reply == Reply::Ok;
            e.text = e.resetOk ? Trimmed(StandbyOneText(t.address).c_str())
                               : Trimmed(ErrorText(ERR_STANDBY)) + " " +
                                     std::to_string(t.address) + " (" + FailureReason(x) + ")";
        }
        e.time = std::chrono::system_clock::now();
        Queue(e);
        Notify();
    }
}

void LineMonitor::Impl::Run()
{
    using Steady = std::chrono::steady_clock;
    LinkSetting current = options.targets.front().setting;
    for (unsigned long long cycle = 0; !stop.load(); ++cycle) {
        std::vector<bool> lost(options.targets.size());
        std::vector<bool> quiet(options.targets.size());  // lost, or not answered yet
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (size_t i = 0; i < statuses.size(); ++i) {
                lost[i] = statuses[i].lost;
                quiet[i] = statuses[i].lost || !statuses[i].seen;
            }
        }
        const std::vector<CycleGroup> plan =
            PlanCycle(options.targets, lost, cycle, options.lostPollEvery, current);
        const Steady::time_point began = Steady::now();
        bool whole = true;
        for (const CycleGroup& group : plan) {
            for (size_t index : group.targets) {
                if (stop.load()) {
                    whole = false;
                    break;
                }
                const bool linked = SendResets() && LinkAt(group.setting);
                if (!linked && EndOnRefusedSetting(group.setting))
                    return;
                if (!linked || !Poll(index, quiet[index])) {
                    Reconnect();
                    whole = false;
                    break;
                }
                current = group.setting;
            }
            if (!whole)
                break;
        }
        if (whole && !SendResets()) {
            Reconnect();
            whole = false;
        }
        if (link)
            current = link->Setting();
        if (whole && !plan.empty()) {
            const long micros = static_cast<long>(
                std::chrono::duration_cast<std::chrono::microseconds>(Steady::now() - began)
                    .count());
            std::lock_guard<std::mutex> lock(mutex);
            ++cycles;
            cycleMicros.Add(micros);
        }
        // Nothing to poll this time (all lost), or a pause asked for: wait,
        // but wake for a reset or a stop.
        const int pauseMs = plan.empty() ? std::max(options.cyclePauseMs, 50) : options.cyclePauseMs;
        if (pauseMs > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(pauseMs),
                          [this] { return stop.load() || !resets.empty(); });
        }
    }
    if (link)
        link->Close();
    link.reset();
    hold.Release();
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        resets.clear();
        resetting = false;
    }
}

LineMonitor::LineMonitor(MonitorOptions options) : impl(new Impl)
{
    impl->options = std::move(options);
}

LineMonitor::~LineMonitor()
{
    Stop();
}

void LineMonitor::SetNotify(std::function<void()> notify)
{
    impl->notify = std::move(notify);
}

void LineMonitor::SetObserver(ExchangeObserver observer)
{
    impl->observer = std::move(observer);
}

unsigned short LineMonitor::Start()
{
    Stop();
    Impl& m = *impl;
    if (m.options.targets.empty() || m.options.device.empty())
        return ERR_CREATE;
    if (m.identity.empty()) {
        // The by-id name of the device, else the name the user gave.
        const std::string id = LineIdentity(m.options.device);
        m.identity = id != m.options.device
                         ? id
                         : (m.options.port.empty() ? m.options.device : m.options.port);
    }
    m.noSerialLine = false;
    if (!m.hold.Take(m.options.device.c_str())) {
        m.noSerialLine = m.hold.NoSerialLine();
        return ERR_CONNECT;
    }
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.running = true;
        m.error = ERR_NONE;
        m.endText.clear();
        m.startedAt = m.walkStartedAt = std::chrono::system_clock::now();
        m.cycles = 0;
        m.cycleMicros.Clear();
        m.statuses.assign(m.options.targets.size(), DetectorStatus{});
        for (size_t i = 0; i < m.statuses.size(); ++i)
            m.statuses[i].target = m.options.targets[i];
        m.responses.assign(m.options.targets.size(), {});
        m.events.clear();
        m.resets.clear();
        m.resetting = false;
        m.away = false;
    }
    m.stop = false;
    m.worker = std::thread([&m] { m.Run(); });
    return ERR_NONE;
}

bool LineMonitor::NoSerialLine() const
{
    return impl->noSerialLine;
}

void LineMonitor::BeginStop()
{
    Impl& m = *impl;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.stop = true;
    }
    m.wake.notify_all();
}

void LineMonitor::Stop()
{
    Impl& m = *impl;
    BeginStop();
    if (m.worker.joinable())
        m.worker.join();
    m.hold.Release();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.running = false;
}

bool LineMonitor::Running() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->running;
}

void LineMonitor::RequestStandby(size_t target)
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (!impl->running || target >= impl->options.targets.size())
            return;
        impl->resets.push_back({false, target});
    }
    impl->wake.notify_all();
}

void LineMonitor::RequestStandbyAll()
{
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (!impl->running)
            return;
        impl->resets.push_back({true, MonitorEvent::npos});
    }
    impl->wake.notify_all();
}

void LineMonitor::RestartWalkTest()
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    impl->walkStartedAt = std::chrono::system_clock::now();
    for (DetectorStatus& s : impl->statuses) {
        s.walk = WalkRecord{};
        s.replaced.clear();  // their tests were of the walk before
        s.replacements = 0;
    }
}

std::vector<MonitorEvent> LineMonitor::TakeEvents()
{
    std::vector<MonitorEvent> out;
    std::lock_guard<std::mutex> lock(impl->mutex);
    out.swap(impl->events);
    return out;
}

MonitorSnapshot LineMonitor::Snapshot() const
{
    const Impl& m = *impl;
    std::lock_guard<std::mutex> lock(m.mutex);
    MonitorSnapshot s;
    s.running = m.running;
    s.error = m.error;
    s.lineAway = m.away;
    s.device = m.options.device;
    s.startedAt = m.startedAt;
    s.walkStartedAt = m.walkStartedAt;
    s.cycles = m.cycles;
    s.medianCycleMicros = MedianOf(m.cycleMicros.Values());
    s.lastCycleMicros = m.cycleMicros.Last();
    s.detectors = m.statuses;
    if (s.detectors.empty())
        for (const MonitorTarget& t : m.options.targets) {
            s.detectors.emplace_back();
            s.detectors.back().target = t;
        }
    for (size_t i = 0; i < s.detectors.size() && i < m.responses.size(); ++i)
        s.detectors[i].health.medianMicros =
            MedianOf(m.responses[i].Values());
    LineStatus line;
    line.port = m.options.port.empty() ? m.options.device : m.options.port;
    line.identity = m.identity.empty() ? line.port : m.identity;
    line.running = s.running;
    line.error = s.error;
    if (s.error != ERR_NONE)
        line.errorText = m.endText.empty() ? Trimmed(ErrorText(s.error)) : m.endText;
    line.lineAway = s.lineAway;
    line.cycles = s.cycles;
    line.medianCycleMicros = s.medianCycleMicros;
    s.lines.push_back(line);
    return s;
}

bool LineMonitor::ResetsDone() const
{
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->resets.empty() && !impl->resetting;
}
