// The line monitor: watches every detector of a list on one held line, off
// the GUI thread, with each detector's health and a walk-test record.
//
// What a window (or any caller) does:
//
//     LineMonitor monitor(options);               // device + targets
//     monitor.SetNotify([this] { CallAfter(&Win::Drain); });  // worker thread:
//                                                  // only post, never draw
//     unsigned short e = monitor.Start();         // ERR_CONNECT: busy or gone
//     ...
//     void Drain() {
//         for (const MonitorEvent& ev : monitor.TakeEvents()) ...  // EventText(ev)
//         MonitorSnapshot s = monitor.Snapshot();  // the table's rows
//         if (s.lineAway) ...                      // pulled out or dropped: every
//                                                  // detector lost until it is back
//         if (!s.running) ... s.error ...          // ended by itself
//     }
//     monitor.RequestStandby(row);                // «Дежурный режим», one row
//     monitor.RequestStandbyAll();                // after asking the user
//     LatchedTargets(monitor.Snapshot())          // before closing: offer reset
//     monitor.Stop();                             // within one exchange; frees the line
//
// A line that goes away (a converter pulled out, a network connection that
// dropped) does not end the run: its detectors are lost, the same line is
// taken again (a serial port every 500 ms, under its own name only), and
// each detector is back as it answers. The walk-test record goes on.
//
// Never call Stop (or the destructor) from the notify callback: it runs on
// the worker, which Stop waits for.
//
// Only reads go out while watching: the state read (0x04, input register 1).
// The only writes are the standby words the caller asks for, sent by the
// worker between two polls; each one's outcome comes back as a Reset event.
// The monitor holds the line (LineHold) from Start to Stop (a serial port
// that went away is let go until it is taken again) and opens the port only
// through its DetectorLinks, one setting group at a time.
//
// Site lists, scan results and address ranges: site/SiteList.h.
// The walk-test report and the event log: site/MonitorReport.h.
#ifndef ULMAR_SITE_MONITOR_H
#define ULMAR_SITE_MONITOR_H

#include "detector/DetectorLink.h"
#include "detector/LinkSetting.h"
#include "site/MonitorRules.h"
#include "site/ScanTiming.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct MonitorOptions {
    std::string device;  // as the library wants it
    std::string port;    // as the user named it, for the snapshot's line; empty: device
    std::vector<MonitorTarget> targets;
    // The turnaround a detector that answers may take; its first-byte wait
    // adds the request's own time and the first byte's (FirstByteWaitMicros).
    int answerWaitMs = 100;
    // The scan's short budget, for a detector that is lost or has not
    // answered yet.
    int lostTurnaroundMs = kDefaultTurnaroundMs;
    int lostAfter = kLostAfterFailures;
    int lostPollEvery = kLostPollEvery;
    // Pause between two cycles; 0: poll as fast as the line allows.
    int cyclePauseMs = 0;
    // LineAway and LineBack events as the line goes and comes back (a
    // site's several lines); off, only the snapshot's lineAway says it.
    bool lineEvents = false;
};

class LineMonitor {
public:
    explicit LineMonitor(MonitorOptions options);
    ~LineMonitor();  // stops
    LineMonitor(const LineMonitor&) = delete;
    LineMonitor& operator=(const LineMonitor&) = delete;

    // Called on the worker thread after events were queued, and when the
    // monitor ends by itself. Must only post (CallAfter) or set a flag.
    // Set before Start.
    void SetNotify(std::function<void()> notify);
    // Every exchange's raw bytes (the journal), on the worker thread. Set
    // before Start.
    void SetObserver(ExchangeObserver observer);

    // Takes the line here, then polls on a worker thread. ERR_CONNECT when
    // the port is busy or missing (nothing is sent), ERR_CREATE when there
    // is nothing to watch or no device; ERR_NONE once running.
    unsigned short Start();
    // After a Start refused with ERR_CONNECT: the port opened, but it is no
    // serial line (serial/SerialGate.h, LineHold::NoSerialLine).
    bool NoSerialLine() const;
    // Returns within one exchange; the line is free when it returns. Queued
    // resets not yet sent are dropped. Again: nothing.
    void Stop();
    // Stop without the wait: the worker ends within one exchange, Stop (or
    // the destructor) then joins it. Lets several lines stop at once.
    void BeginStop();
    bool Running() const;

    // Queued; the worker sends it between two polls (the detector's own
    // setting), and reports a Reset event.
    void RequestStandby(size_t target);
    // The broadcast, once at every setting of the list.
    void RequestStandbyAll();
    // The walk-test records start again from now.
    void RestartWalkTest();

    std::vector<MonitorEvent> TakeEvents();
    MonitorSnapshot Snapshot() const;
    // True when the queue of resets is empty and none is being sent.
    bool ResetsDone() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

#endif
