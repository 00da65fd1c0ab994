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
//         if (!s.running) ... s.error ...          // ended by itself (unplugged)
//     }
//     monitor.RequestStandby(row);                // «Дежурный режим», one row
//     monitor.RequestStandbyAll();                // after asking the user
//     LatchedTargets(monitor.Snapshot())          // before closing: offer reset
//     monitor.Stop();                             // within one exchange; frees the line
//
// Never call Stop (or the destructor) from the notify callback: it runs on
// the worker, which Stop waits for.
//
// Only reads go out while watching: the state read (0x04, input register 1).
// The only writes are the standby words the caller asks for, sent by the
// worker between two polls; each one's outcome comes back as a Reset event.
// The monitor holds the line (LineHold) from Start to Stop and opens the
// port only through its DetectorLinks, one setting group at a time.
//
// Site lists, scan results and address ranges: detector/SiteList.h.
// The walk-test report and the event log: detector/MonitorReport.h.
#ifndef ULMAR_DETECTOR_LINEMONITOR_H
#define ULMAR_DETECTOR_LINEMONITOR_H

#include "detector/DetectorLink.h"
#include "detector/LinkSetting.h"
#include "detector/ScanTiming.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using WallTime = std::chrono::system_clock::time_point;

// One detector to watch: where it listens and what the site calls it.
struct MonitorTarget {
    int address = 1;
    LinkSetting setting{19200, 2};
    std::string name;  // UTF-8, may be empty
};

// Polls in a row that fail before a detector counts as lost.
constexpr int kLostAfterFailures = 3;
// A lost detector is polled once in this many cycles.
constexpr int kLostPollEvery = 5;

struct MonitorOptions {
    std::string device;  // as the library wants it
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
};

// The mode shown for a state: fault wins over fire, as in the window.
enum class DetectorMode { Unknown, Standby, Fire, Fault, Lost };
DetectorMode ModeOfState(uint16_t state);
// "Пожар", "Неисправность", "Дежурный режим", "Нет ответа", "—".
const char* ModeText(DetectorMode mode);

// One poll as the monitor counts it.
enum class PollOutcome { Answer, Silent, Garbled, Exception };
PollOutcome OutcomeOf(Reply reply);  // LineError is not a poll outcome

enum class MonitorEventKind {
    First,   // the first answer: state
    Change,  // oldState -> state
    Lost,    // lostAfter failed polls in a row
    Back,    // answers again after being lost: state
    Reset,   // a standby the caller asked for: resetOk, text
    Ended,   // the monitor ended by itself: error (ERR_CONNECT: the line is gone)
};

struct MonitorEvent {
    MonitorEventKind kind = MonitorEventKind::First;
    WallTime time{};
    size_t target = 0;  // index into the options' targets; Reset of all: npos
    int address = 0;    // 0: a standby of all
    LinkSetting setting{0, 0};
    uint16_t state = 0;     // First, Change, Back
    uint16_t oldState = 0;  // Change
    bool resetOk = false;   // Reset
    std::string text;       // Reset: what came of it; Ended: the error text
    unsigned short error = 0;  // Ended
    static constexpr size_t npos = static_cast<size_t>(-1);
};

// "Пожар" etc. plus the decoded lines; for a change "old → new".
std::string EventKindName(MonitorEventKind kind);  // "first", "change", "lost", "back", "reset", "ended"
std::string EventText(const MonitorEvent& event);
// The state as the window shows it, on one line: type, then the rows.
std::string StateLine(uint16_t state);

struct DetectorHealth {
    unsigned long long answers = 0;
    unsigned long long silent = 0;
    unsigned long long garbled = 0;
    unsigned long long exceptions = 0;
    long minMicros = -1;  // response time: end of the request to the first byte
    long medianMicros = -1;  // of the last kResponseWindow answers
    long maxMicros = -1;
    bool answered = false;
    WallTime lastAnswer{};
    unsigned long long Failures() const { return silent + garbled + exceptions; }
};
constexpr size_t kResponseWindow = 255;

// The walk test of one detector: fire first seen after the test started,
// fault first seen, and standby seen after either (the reset). A fire
// already there at the detector's first answer is left from before: it
// counts once the detector has been seen out of fire.
struct WalkRecord {
    bool fireSeen = false;
    WallTime fireAt{};
    bool faultSeen = false;
    WallTime faultAt{};
    bool resetSeen = false;
    WallTime resetAt{};
    bool armed = false;  // seen out of fire since the test started
    bool Tested() const { return fireSeen; }
};

// Pure: the record after one answer with state at time `at`.
void UpdateWalk(WalkRecord& record, uint16_t state, WallTime at);

// What the monitor knows of one detector.
struct DetectorStatus {
    MonitorTarget target;
    bool seen = false;  // answered at least once
    bool lost = false;
    int failuresInRow = 0;
    uint16_t state = 0;  // the last valid answer
    WallTime lastChange{};  // first answer or last change
    DetectorHealth health;
    WalkRecord walk;
    DetectorMode Mode() const;
};

// Pure: the event (if any) of one poll of a detector, and its new status
// (seen, lost, failuresInRow, state, lastChange). Garbled, silent and
// exception polls only count as failures: never a change.
bool DerivePollEvent(DetectorStatus& status, PollOutcome outcome, uint16_t value, WallTime at,
                     int lostAfter, MonitorEvent& event);

// Pure: one cycle's polls, grouped by setting so that the line is set up
// again as seldom as possible: the group of `current` (where the line is)
// first, then the others in the order of their first target. A lost
// detector is in the plan only every lostPollEvery cycles, spread over the
// cycles by its index.
struct CycleGroup {
    LinkSetting setting;
    std::vector<size_t> targets;  // indexes, in list order
};
std::vector<CycleGroup> PlanCycle(const std::vector<MonitorTarget>& targets,
                                  const std::vector<bool>& lost, unsigned long long cycle,
                                  int lostPollEvery, LinkSetting current);

// Pure: the median of values (the lower middle one); -1 when empty.
long MedianOf(std::vector<long> values);

// The floor of one cycle of these targets on the wire: per detector the
// request and the answer, the turnaround and the silences around the answer.
long long CycleFloorMicros(const std::vector<MonitorTarget>& targets, int turnaroundMs);

struct WalkSummary {
    size_t tested = 0;
    size_t total = 0;
};
// "проверено N из M"
std::string WalkSummaryText(const WalkSummary& summary);

struct MonitorSnapshot {
    bool running = false;
    unsigned short error = 0;  // ERR_NONE, or why it ended by itself
    std::string device;
    WallTime startedAt{};
    WallTime walkStartedAt{};
    unsigned long long cycles = 0;
    long medianCycleMicros = -1;  // of the last kResponseWindow cycles
    long lastCycleMicros = -1;
    std::vector<DetectorStatus> detectors;
    WalkSummary Summary() const;
};

// Indexes of the detectors whose last answer is fire or fault: a test state
// that must not be left behind in silence.
std::vector<size_t> LatchedTargets(const MonitorSnapshot& snapshot);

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
    // Returns within one exchange; the line is free when it returns. Queued
    // resets not yet sent are dropped. Again: nothing.
    void Stop();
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
