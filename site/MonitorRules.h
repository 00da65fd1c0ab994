// The monitor's rules on plain values: modes, poll outcomes, events, each
// detector's status and health, the walk-test record, the cycle plan and
// their texts. No line, no thread; site/Monitor.h runs them on a line.
#ifndef ULMAR_SITE_MONITORRULES_H
#define ULMAR_SITE_MONITORRULES_H

#include "detector/DetectorLink.h"
#include "detector/LinkSetting.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using WallTime = std::chrono::system_clock::time_point;

// One detector to watch: where it listens and what the site calls it.
struct MonitorTarget {
    int address = 1;
    LinkSetting setting{19200, 2};
    std::string name;  // UTF-8, may be empty
    // The line it is on, as the user named it ("/dev/ttyUSB0", "COM3",
    // "tcp://10.0.0.7"); empty: the run's own port. Only site/SiteMonitor.h
    // and the site list look at it.
    std::string port{};  // {}: braced lists that leave it out stay warning-free
};

// Polls in a row that fail before a detector counts as lost.
constexpr int kLostAfterFailures = 3;
// A lost detector is polled once in this many cycles.
constexpr int kLostPollEvery = 5;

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
    // Answers as a detector of another type than before (oldState -> state):
    // another detector at that place, lost in between or not. The one
    // before is kept with its walk test (DetectorStatus::replaced); this
    // one starts untested.
    Replaced,
    Reset,   // a standby the caller asked for: resetOk, text
    Ended,   // the monitor ended by itself: error (ERR_CONNECT: the line is gone)
    // A site's lines (site/SiteMonitor.h); LineMonitor queues the last two
    // only when asked (MonitorOptions::lineEvents).
    LineFailed,  // the line could not be taken at the start: text says why
    LineAway,    // the line went away (pulled out, dropped); being taken again
    LineBack,    // the line that was away is taken again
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
    unsigned short error = 0;  // Ended, LineFailed
    size_t line = 0;  // index into the snapshot's lines
    static constexpr size_t npos = static_cast<size_t>(-1);
};

// "Пожар" etc. plus the decoded lines; for a change "old → new".
// "first", "change", "lost", "back", "replaced", "reset", "ended",
// "line_failed", "line_away", "line_back".
std::string EventKindName(MonitorEventKind kind);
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

// The last kResponseWindow times, oldest first once full. Its room is taken
// whole when it is made, so that a run of any length allocates nothing per
// poll and its memory stays as it was at the start.
class RecentTimes {
public:
    void Add(long micros);
    bool Empty() const { return count == 0; }
    long Last() const;  // -1 when empty
    std::vector<long> Values() const;  // oldest first
    void Clear() { count = 0; next = 0; }

private:
    std::array<long, kResponseWindow> times{};
    size_t count = 0;
    size_t next = 0;  // where the next one goes
};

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

// Pure: whether two states are of detectors of different types.
bool OtherType(uint16_t before, uint16_t after);

// A detector that answered at a target's place before one of another type
// did: its last state (its type), its walk test and its health as they
// stood then.
struct ReplacedDetector {
    uint16_t state = 0;
    WalkRecord walk;
    DetectorHealth health;
    WallTime replacedAt{};
};
// How many of the detectors replaced at one place a status keeps: the
// latest. A type that flips on every poll must not grow without end.
constexpr size_t kReplacedKept = 8;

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
    // The detectors of other types that answered here before, oldest first
    // (the last kReplacedKept), and how many there were in all.
    std::vector<ReplacedDetector> replaced;
    size_t replacements = 0;
    size_t line = 0;  // index into the snapshot's lines
    DetectorMode Mode() const;
};

// Pure: the event (if any) of one poll of a detector, and its new status
// (seen, lost, failuresInRow, state, lastChange). Garbled, silent and
// exception polls only count as failures: never a change. An answer of
// another type is another detector: the one before goes to replaced with
// its walk test and health, and both start afresh.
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

// One line of a run, as a report names it.
struct LineStatus {
    std::string port;      // as the user named it
    std::string identity;  // what a report prints for it (serial/LineIdentity.h)
    bool running = false;
    unsigned short error = 0;  // ERR_NONE, or why it could not be taken or ended
    std::string errorText;     // the reason in words, when error is set
    bool lineAway = false;
    unsigned long long cycles = 0;
    long medianCycleMicros = -1;
};

// For one line the single-line fields are that line's; for several:
// running while any line runs, error ERR_NONE then (else the first line's),
// lineAway when any line is away, cycles the fewest of the lines that were
// taken, the cycle times the slowest line's, device the ports joined.
struct MonitorSnapshot {
    bool running = false;
    unsigned short error = 0;  // ERR_NONE, or why it ended by itself
    bool lineAway = false;     // the port or connection is gone, being taken again
    std::string device;
    WallTime startedAt{};
    WallTime walkStartedAt{};
    unsigned long long cycles = 0;
    long medianCycleMicros = -1;  // of the last kResponseWindow cycles
    long lastCycleMicros = -1;
    std::vector<DetectorStatus> detectors;  // in the order of the targets
    std::vector<LineStatus> lines;
    WalkSummary Summary() const;  // the whole site
    WalkSummary SummaryOf(size_t line) const;  // the detectors of one line
};

// Indexes of the detectors whose last answer is fire or fault: a test state
// that must not be left behind in silence.
std::vector<size_t> LatchedTargets(const MonitorSnapshot& snapshot);

#endif
