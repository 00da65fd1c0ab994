// The monitor's rules on plain values: modes, events, walk test, cycle plan, texts.
#include "site/MonitorRules.h"

#include "detector/CommandTexts.h"
#include "detector/Protocol.h"
#include "detector/StateDecoding.h"
#include "site/ScanTiming.h"

#include <algorithm>

namespace {

// Shared by the state texts and the type comparison so that padding in the decoded texts never
// counts as a difference.
std::string Trimmed(const char* text)
{
    return WithoutBlanksAround(text);
}

// True when either the fire or the fault bit is set; fault alone counts as latched as well.
bool Latched(uint16_t state)
{
    return (state & (ST_FIRE | ST_FAULT)) != 0;
}

}  // namespace

// Fault is tested before fire, so a state with both bits set shows Fault.
DetectorMode ModeOfState(uint16_t state)
{
    if (state & ST_FAULT)
        return DetectorMode::Fault;
    if (state & ST_FIRE)
        return DetectorMode::Fire;
    return DetectorMode::Standby;
}

const char* ModeText(DetectorMode mode)
{
    switch (mode) {
    case DetectorMode::Standby:
        return "Дежурный режим";
    case DetectorMode::Fire:
        return "Пожар";
    case DetectorMode::Fault:
        return "Неисправность";
    case DetectorMode::Lost:
        return "Нет ответа";
    case DetectorMode::Unknown:
        break;
    }
    return "—";
}

// Every Reply other than Ok, Exception and Garbled falls to the default branch and counts as
// Silent.
PollOutcome OutcomeOf(Reply reply)
{
    switch (reply) {
    case Reply::Ok:
        return PollOutcome::Answer;
    case Reply::Exception:
        return PollOutcome::Exception;
    case Reply::Garbled:
        return PollOutcome::Garbled;
    default:
        return PollOutcome::Silent;
    }
}

std::string EventKindName(MonitorEventKind kind)
{
    switch (kind) {
    case MonitorEventKind::First:
        return "first";
    case MonitorEventKind::Change:
        return "change";
    case MonitorEventKind::Lost:
        return "lost";
    case MonitorEventKind::Back:
        return "back";
    case MonitorEventKind::Replaced:
        return "replaced";
    case MonitorEventKind::Reset:
        return "reset";
    case MonitorEventKind::Ended:
        return "ended";
    case MonitorEventKind::LineFailed:
        return "line_failed";
    case MonitorEventKind::LineAway:
        return "line_away";
    case MonitorEventKind::LineBack:
        return "line_back";
    }
    return "";
}

// Trimmed type text first, then each decoded row, trimmed, joined with ", ".
std::string StateLine(uint16_t state)
{
    const DecodedState d = DecodeState(state);
    std::string line = Trimmed(d.typeText);
    for (const char* row : d.rows)
        line += ", " + Trimmed(row);
    return line;
}

std::string EventText(const MonitorEvent& event)
{
    switch (event.kind) {
    case MonitorEventKind::First:
        return "Первый ответ: " + StateLine(event.state);
    // Rows are compared pairwise only when both states decode to the same number of rows;
    // otherwise the two whole lines are compared as one pair.
    case MonitorEventKind::Change: {
        // Only what changed, in the window's own words.
        const DecodedState before = DecodeState(event.oldState);
        const DecodedState after = DecodeState(event.state);
        std::string text;
        auto add = [&text](const char* from, const char* to) {
            const std::string a = Trimmed(from), b = Trimmed(to);
            if (a == b)
                return;
            if (!text.empty())
                text += "; ";
            text += a + " → " + b;
        };
        add(before.typeText, after.typeText);
        if (before.rows.size() == after.rows.size()) {
            for (size_t i = 0; i < before.rows.size(); ++i)
                add(before.rows[i], after.rows[i]);
        } else {
            add(StateLine(event.oldState).c_str(), StateLine(event.state).c_str());
        }
        // States can differ while every trimmed text matches; the raw patterns are then shown so
        // the event never reads empty.
        if (text.empty())
            text = before.pattern + " → " + after.pattern;
        return "Изменение: " + text;
    }
    case MonitorEventKind::Lost:
        return "Нет ответа";
    case MonitorEventKind::Back:
        return "Снова отвечает: " + StateLine(event.state);
    case MonitorEventKind::Replaced:
        return "Другой извещатель: " + Trimmed(DecodeState(event.oldState).typeText) + " → " +
               StateLine(event.state);
    case MonitorEventKind::Reset:
    case MonitorEventKind::Ended:
    case MonitorEventKind::LineFailed:
        return event.text;
    case MonitorEventKind::LineAway:
        return "Линия недоступна";
    case MonitorEventKind::LineBack:
        return "Линия снова доступна";
    }
    return "";
}

// The test is armed by any answer without fire, so a fire present at the first answer is ignored
// until a non-fire answer comes: with fire, standby, fire, fireAt is the third time. Fault needs
// no arming and keeps its first time.
void UpdateWalk(WalkRecord& record, uint16_t state, WallTime at)
{
    const bool fire = (state & ST_FIRE) != 0;
    const bool fault = (state & ST_FAULT) != 0;
    if (!fire)
        record.armed = true;
    if (fire && record.armed && !record.fireSeen) {
        record.fireSeen = true;
        record.fireAt = at;
    }
    if (fault && !record.faultSeen) {
        record.faultSeen = true;
        record.faultAt = at;
    }
    // Nothing counts as a reset until a fire or fault has been recorded.
    const bool recorded = record.fireSeen || record.faultSeen;
    if (!recorded)
        return;
    // Each latched answer clears resetSeen, so resetAt ends up as the time of the latest return to
    // standby after the last latch.
    if (fire || fault) {
        record.resetSeen = false;  // latched again: a reset is due again
    } else if (!record.resetSeen) {
        record.resetSeen = true;
        record.resetAt = at;
    }
}

bool OtherType(uint16_t before, uint16_t after)
{
    return Trimmed(DecodeState(before).typeText) != Trimmed(DecodeState(after).typeText);
}

// Lost wins over seen, so a target that never answered but ran out of polls shows Lost, not
// Unknown.
DetectorMode DetectorStatus::Mode() const
{
    if (lost)
        return DetectorMode::Lost;
    if (!seen)
        return DetectorMode::Unknown;
    return ModeOfState(state);
}

// The event is cleared and stamped with time, address and setting on every call; the return value
// says whether it should be reported.
bool DerivePollEvent(DetectorStatus& status, PollOutcome outcome, uint16_t value, WallTime at,
                     int lostAfter, MonitorEvent& event)
{
    event = MonitorEvent{};
    event.time = at;
    event.address = status.target.address;
    event.setting = status.target.setting;
    if (outcome == PollOutcome::Answer) {
        // Any valid answer ends a failure streak, even one that already marked the detector lost.
        status.failuresInRow = 0;
        event.state = value;
        if (!status.seen) {
            status.seen = true;
            status.lost = false;
            status.state = value;
            status.lastChange = at;
            event.kind = MonitorEventKind::First;
            return true;
        }
        // changed is taken before state is overwritten, and lastChange moves even when the answer
        // turns out to be a replacement.
        const bool changed = value != status.state;
        if (changed)
            status.lastChange = at;
        event.oldState = status.state;
        // When kReplacedKept (8) entries are held, the oldest is dropped first, so replaced keeps
        // the latest eight while replacements counts all of them. Walk and health restart for the
        // new detector.
        if (OtherType(status.state, value)) {
            // Its test and counts were the other detector's.
            if (status.replaced.size() >= kReplacedKept)
                status.replaced.erase(status.replaced.begin());
            status.replaced.push_back({status.state, status.walk, status.health, at});
            ++status.replacements;
            status.walk = WalkRecord{};
            status.health = DetectorHealth{};
            status.state = value;
            status.lost = false;
            event.kind = MonitorEventKind::Replaced;
            return true;
        }
        status.state = value;
        // Back is reported even when the state is the same as before the loss.
        if (status.lost) {
            status.lost = false;
            event.kind = MonitorEventKind::Back;
            return true;
        }
        event.kind = MonitorEventKind::Change;
        // kind is Change in every case here, but it is reported only if the value differs.
        return changed;
    }
    // A lostAfter below 1 is treated as 1. With 3, the first two failures return false and the
    // third marks the detector lost; later failures return false until an answer clears lost.
    ++status.failuresInRow;
    if (status.lost || status.failuresInRow < std::max(1, lostAfter))
        return false;
    status.lost = true;
    // One that never answered is only marked; it was never there to lose.
    event.kind = MonitorEventKind::Lost;
    event.state = status.state;
    // A never-seen target still becomes lost, which thins its polling, but no event is reported.
    return status.seen;
}

// A lost target i is planned only when (cycle + i) % every is 0: with every 5 and i 2, in cycles
// 3, 8, 13. Indexes beyond lost's size count as not lost. Groups form in the order of their first
// target's setting.
std::vector<CycleGroup> PlanCycle(const std::vector<MonitorTarget>& targets,
                                  const std::vector<bool>& lost, unsigned long long cycle,
                                  int lostPollEvery, LinkSetting current)
{
    const unsigned long long every =
        static_cast<unsigned long long>(std::max(1, lostPollEvery));
    std::vector<CycleGroup> groups;
    for (size_t i = 0; i < targets.size(); ++i) {
        const bool isLost = i < lost.size() && lost[i];
        if (isLost && (cycle + i) % every != 0)
            continue;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const CycleGroup& c) {
            return c.setting == targets[i].setting;
        });
        if (g == groups.end()) {
            groups.push_back({targets[i].setting, {}});
            g = groups.end() - 1;
        }
        g->targets.push_back(i);
    }
    // The line stays where it is for the first group.
    auto here = std::find_if(groups.begin(), groups.end(),
                             [&](const CycleGroup& c) { return c.setting == current; });
    // rotate moves only the current setting's group to the front and keeps the rest in their
    // order; with no such group the order is left as built.
    if (here != groups.end())
        std::rotate(groups.begin(), here, here + 1);
    return groups;
}

// A ring buffer: once full, each Add overwrites the oldest slot, and count stays at the array
// size.
void RecentTimes::Add(long micros)
{
    times[next] = micros;
    next = (next + 1) % times.size();
    if (count < times.size())
        ++count;
}

// The newest value sits in the slot just before next, wrapping from 0 to the end.
long RecentTimes::Last() const
{
    return count == 0 ? -1 : times[(next + times.size() - 1) % times.size()];
}

std::vector<long> RecentTimes::Values() const
{
    std::vector<long> out;
    out.reserve(count);
    // With count below the size this is 0; once full it equals next, e.g. next 10 makes slot 10
    // the oldest.
    const size_t first = (next + times.size() - count) % times.size();
    for (size_t i = 0; i < count; ++i)
        out.push_back(times[(first + i) % times.size()]);
    return out;
}

// Taken by value so that nth_element may reorder it; for an even count the lower middle wins, so
// four values give the second smallest.
long MedianOf(std::vector<long> values)
{
    if (values.empty())
        return -1;
    const size_t middle = (values.size() - 1) / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(middle), values.end());
    return values[middle];
}

// Per target: request plus answer bytes at its character time, then the larger of turnaround and
// line silence, then one more silence; with a turnaround of 0 that is the bytes plus two silences.
long long CycleFloorMicros(const std::vector<MonitorTarget>& targets, int turnaroundMs)
{
    long long sum = 0;
    for (const MonitorTarget& t : targets) {
        const double character = CharacterMicros(t.setting.baudRate, t.setting.stopBits);
        const long silence = SilenceMicros(t.setting.baudRate, t.setting.stopBits);
        sum += static_cast<long long>((kProbeRequestBytes + kProbeAnswerBytes) * character) +
               std::max(static_cast<long>(turnaroundMs) * 1000L, silence) + silence;
    }
    return sum;
}

std::string WalkSummaryText(const WalkSummary& summary)
{
    return "проверено " + std::to_string(summary.tested) + " из " + std::to_string(summary.total);
}

// Tested means a fire was seen while armed; fault or reset alone never makes a detector tested.
WalkSummary MonitorSnapshot::Summary() const
{
    WalkSummary s;
    s.total = detectors.size();
    for (const DetectorStatus& d : detectors)
        if (d.walk.Tested())
            ++s.tested;
    return s;
}

// A line index with no detectors gives 0 of 0.
WalkSummary MonitorSnapshot::SummaryOf(size_t line) const
{
    WalkSummary s;
    for (const DetectorStatus& d : detectors) {
        if (d.line != line)
            continue;
        ++s.total;
        if (d.walk.Tested())
            ++s.tested;
    }
    return s;
}

// lost is not checked, so a detector lost after a latched answer is still listed; one that never
// answered is not.
std::vector<size_t> LatchedTargets(const MonitorSnapshot& snapshot)
{
    std::vector<size_t> out;
    for (size_t i = 0; i < snapshot.detectors.size(); ++i) {
        const DetectorStatus& d = snapshot.detectors[i];
        if (d.seen && Latched(d.state))
            out.push_back(i);
    }
    return out;
}

