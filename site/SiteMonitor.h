// The monitor of a whole site: every line of it at once, one LineMonitor
// (and its worker thread) per line, behind the same surface as LineMonitor
// so that a window can take either.
//
//     SiteMonitorOptions o;
//     o.targets = ...;                  // flat; each names its port
//     o.deviceOf = ...;                 // port -> device, as the caller chose it
//     SiteMonitor monitor(o);
//     monitor.SetNotify(...);           // worker threads: only post
//     monitor.SetObserverFactory([](const std::string& port) { ... });
//     monitor.Start();                  // ERR_NONE when one line or more runs
//     ... TakeEvents(), Snapshot() ...  // flat indexes, each with its line
//     monitor.Stop();                   // every line within one exchange
//
// A line that cannot be taken (busy, missing, no serial line, no
// connection, another name of a line already in the list) is reported
// once, as a LineFailed event with its reason, and the other lines go on.
// A caller leaves the other names of one line out before (OneNamePerLine),
// so that their detectors count nowhere.
// A line that goes away later is taken again as on its own (LineAway, then
// LineBack when it is back); one that ends by itself queues its Ended, and
// the run goes on while any line runs.
#ifndef ULMAR_SITE_SITEMONITOR_H
#define ULMAR_SITE_SITEMONITOR_H

#include "site/Monitor.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct SiteMonitorOptions {
    // Flat, in the order the caller shows them; the lines in the order of
    // their first target. An empty port is a line of its own: the caller
    // fills the run's default port in before.
    std::vector<MonitorTarget> targets;
    // The device a port stands for, as the library wants it; an empty
    // answer: that port is not there. Unset: the port itself.
    std::function<std::string(const std::string& port)> deviceOf;
    // Each line's timing: the answer waits, the lost rules, the pause.
    // Its device, port and targets are not used.
    MonitorOptions each;
    // Looked at throughout Start: once set, Start lets go of what it took
    // and returns ERR_CONNECT without reporting any line. May be null.
    const std::atomic<bool>* stop = nullptr;
};

// For each device of a list, the index of the name that stays for its
// line: itself, or of the names of one device the most lasting
// (serial/LineIdentity.h, NameRank: the by-id link), else the first. Each
// device is looked at once. A device not there stays as itself.
std::vector<size_t> LineNamesKept(const std::vector<std::string>& devices);

// A port left out because another port of the list names the same line.
struct SameLineName {
    std::string port;  // left out
    std::string kept;  // the name the line is watched under
};
// "Порт X - та же линия, что Y".
std::string SameLineText(const SameLineName& same);

// Leaves out of targets those of every port that names a line another of
// its ports names too (LineNamesKept; deviceOf as in SiteMonitorOptions)
// and returns those ports, in the order of their first target.
std::vector<SameLineName> OneNamePerLine(
    std::vector<MonitorTarget>& targets,
    const std::function<std::string(const std::string& port)>& deviceOf);

class SiteMonitor {
public:
    explicit SiteMonitor(SiteMonitorOptions options);
    ~SiteMonitor();  // stops
    SiteMonitor(const SiteMonitor&) = delete;
    SiteMonitor& operator=(const SiteMonitor&) = delete;

    // As LineMonitor's, for every line. Set before Start.
    void SetNotify(std::function<void()> notify);
    // Asked once per line at Start, before that line runs: each line's
    // exchanges go to its own observer (a journal names the line).
    void SetObserverFactory(std::function<ExchangeObserver(const std::string& port)> factory);

    // Takes every line at once. ERR_NONE when at least one runs, ERR_CONNECT
    // when none could be taken, ERR_CREATE when there is nothing to watch.
    unsigned short Start();
    // Every line at once; returns within one exchange.
    void Stop();
    bool Running() const;  // any line

    void RequestStandby(size_t flatIndex);
    void RequestStandbyAll();  // every line, at every setting of its list
    void RestartWalkTest();

    // Every line's, oldest first; target is the flat index, line is set.
    std::vector<MonitorEvent> TakeEvents();
    MonitorSnapshot Snapshot() const;
    bool ResetsDone() const;  // on every line

    // The lines in the snapshot's order: ports as the targets name them.
    std::vector<std::string> Ports() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

#endif
