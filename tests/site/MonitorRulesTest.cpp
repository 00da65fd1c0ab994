// The monitor's pure parts: events from a run of polls, the walk-test
// record, the cycle plan, the median and the wire floor.
#include <gtest/gtest.h>

#include "detector/Protocol.h"
#include "site/MonitorRules.h"

#include <string>
#include <vector>

namespace {

using K = MonitorEventKind;
constexpr PollOutcome A = PollOutcome::Answer;
constexpr PollOutcome S = PollOutcome::Silent;
constexpr PollOutcome G = PollOutcome::Garbled;
constexpr PollOutcome X = PollOutcome::Exception;

// Each call counts from a fixed base 1000 s after a default WallTime, so no poll time equals
// WallTime{}. Times match exactly: in Events the n-th poll is at At(n-1).
WallTime At(int seconds)
{
    return WallTime{} + std::chrono::seconds(1000 + seconds);
}

// For a silent, garbled or exception poll the value is still passed to DerivePollEvent. The
// garbled case below requires that such a value never turns up as a state.
struct Poll {
    PollOutcome outcome;
    uint16_t value;
};

// The events of a run of polls, as "first:0x0800" etc.
std::vector<std::string> Events(const std::vector<Poll>& polls, DetectorStatus* end = nullptr)
{
    // Each run starts from a default status that has seen nothing. The address is set so the check
    // on each event's address shows DerivePollEvent takes it from the target.
    DetectorStatus status;
    status.target.address = 5;
    std::vector<std::string> out;
    int t = 0;
    for (const Poll& p : polls) {
        MonitorEvent e;
        // The cases below show kLostAfterFailures is three: a detector is lost on the third
        // failure in a row.
        if (DerivePollEvent(status, p.outcome, p.value, At(t++), kLostAfterFailures, e)) {
            char text[64];
            // Change and Replaced print old and new, as "change:0800>0801". Every other kind
            // prints only its state, so "lost:0800" shows the last valid state is kept.
            if (e.kind == K::Change || e.kind == K::Replaced)
                std::snprintf(text, sizeof text, "%s:%04X>%04X", EventKindName(e.kind).c_str(),
                              e.oldState, e.state);
            else
                std::snprintf(text, sizeof text, "%s:%04X", EventKindName(e.kind).c_str(),
                              e.state);
            out.push_back(text);
            EXPECT_EQ(e.address, 5);
        }
    }
    // The status is only copied out here and never read from *end. A second call with the same
    // pointer starts from scratch.
    if (end)
        *end = status;
    return out;
}

}  // namespace

TEST(MonitorEvents, FromRunsOfPolls)
{
    using V = std::vector<std::string>;
    const struct {
        const char* what;
        std::vector<Poll> polls;
        V events;
    } cases[] = {
        {"first answer, then the same", {{A, 0x0800}, {A, 0x0800}}, V{"first:0800"}},
        {"a change with old and new", {{A, 0x0800}, {A, 0x0801}, {A, 0x0801}, {A, 0x0800}},
         V{"first:0800", "change:0800>0801", "change:0801>0800"}},
        {"garbled, exception and silence are never a change",
         {{A, 0x0800}, {G, 0x0801}, {X, 0x0001}, {A, 0x0800}, {G, 0}, {A, 0x0800}},
         V{"first:0800"}},
        {"lost on the third failure in a row, and back",
         {{A, 0x0800}, {S, 0}, {G, 0}, {S, 0}, {S, 0}, {S, 0}, {A, 0x0800}},
         V{"first:0800", "lost:0800", "back:0800"}},
        {"an answer between failures starts the count again",
         {{A, 0x0800}, {S, 0}, {S, 0}, {A, 0x0800}, {S, 0}, {S, 0}, {A, 0x0800}},
         V{"first:0800"}},
        {"back in another state", {{A, 0x0800}, {S, 0}, {S, 0}, {S, 0}, {A, 0x0801}},
         V{"first:0800", "lost:0800", "back:0801"}},
        {"never answered: marked lost without an event, then its first answer",
         {{S, 0}, {S, 0}, {S, 0}, {S, 0}, {A, 0x0C04}}, V{"first:0C04"}},
        {"an exception from the start is no first answer", {{X, 0}, {X, 0}}, V{}},
        // The type is the detector's own: another type is another detector.
        {"another type at once", {{A, 0x0001}, {A, 0x0800}, {A, 0x0801}},
         V{"first:0001", "replaced:0001>0800", "change:0800>0801"}},
        {"lost, then another type instead of back",
         {{A, 0x0001}, {S, 0}, {S, 0}, {S, 0}, {A, 0x0800}, {A, 0x0800}},
         V{"first:0001", "lost:0001", "replaced:0001>0800"}},
    };
    // SCOPED_TRACE puts the case's description into any failure message from this iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Events(c.polls), c.events);
    }
}

TEST(MonitorEvents, StatusAfterARun)
{
    DetectorStatus s;
    // Polls at At(0) to At(4): first 0800, a change to 0801 at At(1), then silence at At(2), At(3)
    // and At(4), which makes the detector lost on the third.
    Events({{A, 0x0800}, {A, 0x0801}, {S, 0}, {S, 0}, {S, 0}}, &s);
    EXPECT_TRUE(s.seen);
    EXPECT_TRUE(s.lost);
    EXPECT_EQ(s.Mode(), DetectorMode::Lost);
    EXPECT_EQ(s.state, 0x0801);  // the last valid answer is kept
    // Becoming lost is no change of state: lastChange stays at the 0801 answer, not the poll at
    // At(4).
    EXPECT_EQ(s.lastChange, At(1));
    EXPECT_EQ(s.failuresInRow, 3);
    // Events starts from a fresh status, so this is one silent poll on a never-seen detector. It
    // is not yet lost, and its mode is Unknown.
    Events({{S, 0}}, &s);
    EXPECT_EQ(s.Mode(), DetectorMode::Unknown);
}

// As the monitor counts a poll: its event first, then the answer counted
// and the walk test updated.
TEST(MonitorEvents, AReplacedDetectorKeepsItsTestAndTheNewOneStartsUntested)
{
    DetectorStatus s;
    s.target.address = 1;
    // K::Ended stands for "no event". The event is derived before the answer is counted, so a
    // replaced detector is archived with only its own answers. Here that is three, and the new one
    // holds one.
    auto poll = [&s](uint16_t state, int t) {
        MonitorEvent e;
        const bool event = DerivePollEvent(s, A, state, At(t), kLostAfterFailures, e);
        ++s.health.answers;
        UpdateWalk(s.walk, state, At(t));
        return event ? e.kind : K::Ended;
    };
    EXPECT_EQ(poll(0x0000, 0), K::First);  // ИПП ИК/УФ
    EXPECT_EQ(poll(0x0001, 1), K::Change);  // in fire: tested
    EXPECT_EQ(poll(0x0000, 2), K::Change);  // reset
    // Fire at At(1), then 0000 at At(2), gives the record both the fire and the reset.
    ASSERT_TRUE(s.walk.Tested());
    EXPECT_EQ(poll(0x0800, 3), K::Replaced);  // ИПП 3ИК at its place
    EXPECT_FALSE(s.walk.Tested());
    EXPECT_FALSE(s.walk.resetSeen);
    EXPECT_EQ(s.health.answers, 1u);
    EXPECT_EQ(s.state, 0x0800);
    EXPECT_EQ(s.lastChange, At(3));
    ASSERT_EQ(s.replaced.size(), 1u);
    EXPECT_EQ(s.replacements, 1u);
    const ReplacedDetector& before = s.replaced[0];
    EXPECT_EQ(before.state, 0x0000);
    EXPECT_TRUE(before.walk.Tested());
    EXPECT_EQ(before.walk.fireAt, At(1));
    EXPECT_TRUE(before.walk.resetSeen);
    EXPECT_EQ(before.health.answers, 3u);
    EXPECT_EQ(before.replacedAt, At(3));
    // Already in fire when it comes: left from before, as at a first answer.
    EXPECT_EQ(poll(0x0001, 4), K::Replaced);
    EXPECT_FALSE(s.walk.Tested());

    // A type that flips on every answer keeps the latest few, and the count.
    for (int t = 5; t < 25; ++t)
        poll(t % 2 ? 0x0000 : 0x0800, t);
    // Only the newest kReplacedKept entries are kept, while replacements counts every one. The
    // newest is the last, at At(24).
    EXPECT_EQ(s.replaced.size(), kReplacedKept);
    EXPECT_EQ(s.replacements, 21u);
    EXPECT_EQ(s.replaced.back().replacedAt, At(24));
}

TEST(MonitorEvents, ModesAndTexts)
{
    EXPECT_EQ(ModeOfState(0x0800), DetectorMode::Standby);
    EXPECT_EQ(ModeOfState(0x0801), DetectorMode::Fire);
    EXPECT_EQ(ModeOfState(0x0C04), DetectorMode::Fault);
    EXPECT_EQ(ModeOfState(0x0005), DetectorMode::Fault);  // fault wins, as in the window
    EXPECT_STREQ(ModeText(DetectorMode::Fire), "Пожар");

    MonitorEvent change;
    change.kind = K::Change;
    change.oldState = 0x0800;
    change.state = 0x0801;
    // For a change, the text lists only the parts of the state that differ, old → new, joined by
    // "; ".
    EXPECT_EQ(EventText(change), "Изменение: Дежурный режим → Режим Пожар");
    change.oldState = 0x0C04;
    change.state = 0x0800;
    EXPECT_EQ(EventText(change), "Изменение: Подогрев выкл → Подогрев вкл; Режим Неисправность → "
                                 "Дежурный режим");
    MonitorEvent first;
    first.kind = K::First;
    first.state = 0x0000;
    // A first answer lists every part of the state, not only the mode.
    EXPECT_EQ(EventText(first), "Первый ответ: ИПП ИК/УФ, Чувствительность высокая, "
                                "Самотестирование вкл, Перегрузки нет, Дежурный режим");
    MonitorEvent replaced;
    replaced.kind = K::Replaced;
    replaced.oldState = 0x0001;
    replaced.state = 0x0800;
    EXPECT_EQ(EventText(replaced), "Другой извещатель: ИПП ИК/УФ → ИПП 3ИК, Подогрев вкл, "
                                   "Чувствительность высокая, Самотестирование вкл, Перегрузки "
                                   "нет, Дежурный режим");
    EXPECT_EQ(EventKindName(K::Replaced), "replaced");
}

TEST(WalkTest, RecordOfOneDetector)
{
    {
        SCOPED_TRACE("lamp, then the reset");
        // fireAt stays at the first fire (At(5)) through the repeat at At(6). The reset is
        // recorded only once a fire has been seen.
        WalkRecord r;
        UpdateWalk(r, 0x0800, At(0));
        EXPECT_FALSE(r.Tested());
        UpdateWalk(r, 0x0801, At(5));
        UpdateWalk(r, 0x0801, At(6));
        EXPECT_TRUE(r.Tested());
        EXPECT_EQ(r.fireAt, At(5));
        EXPECT_FALSE(r.resetSeen);
        UpdateWalk(r, 0x0800, At(9));
        EXPECT_TRUE(r.resetSeen);
        EXPECT_EQ(r.resetAt, At(9));
        EXPECT_FALSE(r.faultSeen);
    }
    {
        SCOPED_TRACE("a fire left from before the test is no test");
        WalkRecord r;
        UpdateWalk(r, 0x0801, At(0));
        EXPECT_FALSE(r.Tested());
        EXPECT_FALSE(r.resetSeen);
        UpdateWalk(r, 0x0800, At(1));  // reset by the installer
        // With no fire recorded, the return to standby is no reset.
        EXPECT_FALSE(r.resetSeen);
        UpdateWalk(r, 0x0801, At(2));  // now the lamp
        EXPECT_TRUE(r.Tested());
        EXPECT_EQ(r.fireAt, At(2));
    }
    {
        SCOPED_TRACE("a fault counts at once; latched again, the reset is due again");
        WalkRecord r;
        UpdateWalk(r, 0x0C04, At(0));
        EXPECT_TRUE(r.faultSeen);
        EXPECT_EQ(r.faultAt, At(0));
        // After a fault, this state counts as its reset. The fire at At(4) then clears resetSeen,
        // so the next reset (At(7)) is due again.
        UpdateWalk(r, 0x0C00, At(3));
        EXPECT_TRUE(r.resetSeen);
        UpdateWalk(r, 0x0C01, At(4));
        EXPECT_TRUE(r.Tested());
        EXPECT_FALSE(r.resetSeen);
        UpdateWalk(r, 0x0C00, At(7));
        EXPECT_EQ(r.resetAt, At(7));
        EXPECT_EQ(r.faultAt, At(0));  // the first one seen stays
    }
}

TEST(WalkTest, SummaryAndLatched)
{
    // Summary counts walk.fireSeen, not the present state, so 2 of 4 are tested. Latched are those
    // seen and still in fire or fault (0 and 2). Detector 3 is left out since it never answered.
    MonitorSnapshot s;
    s.detectors.resize(4);
    s.detectors[0].seen = true;
    s.detectors[0].state = 0x0801;
    s.detectors[0].walk.fireSeen = true;
    s.detectors[1].seen = true;
    s.detectors[1].state = 0x0800;
    s.detectors[1].walk.fireSeen = true;
    s.detectors[2].seen = true;
    s.detectors[2].state = 0x0C04;
    s.detectors[3].state = 0x0001;  // never answered: nothing known to reset
    EXPECT_EQ(WalkSummaryText(s.Summary()), "проверено 2 из 4");
    EXPECT_EQ(LatchedTargets(s), (std::vector<size_t>{0, 2}));
}

TEST(CyclePlan, GroupsBySettingAndPollsLostOnesSeldom)
{
    std::vector<MonitorTarget> targets{
        {1, {19200, 2}, ""}, {2, {9600, 1}, ""}, {3, {19200, 2}, ""},
        {4, {9600, 1}, ""},  {5, {38400, 2}, ""},
    };
    // Renders the plan as "baud/stopbits:indices " per group, e.g. "19200/2:02 " for targets 0 and
    // 2.
    auto show = [](const std::vector<CycleGroup>& plan) {
        std::string out;
        for (const CycleGroup& g : plan) {
            out += std::to_string(g.setting.baudRate) + "/" + std::to_string(g.setting.stopBits) +
                   ":";
            for (size_t i : g.targets)
                out += std::to_string(i);
            out += " ";
        }
        return out;
    };
    const std::vector<bool> none(5, false);
    // Targets are grouped by setting. The group at the line's present setting goes first, and the
    // rest follow in order of first appearance. Within a group, indices keep target order.
    EXPECT_EQ(show(PlanCycle(targets, none, 0, 5, {19200, 2})), "19200/2:02 9600/1:13 38400/2:4 ");
    // The line is at 9600/1 after the last cycle: it starts there.
    EXPECT_EQ(show(PlanCycle(targets, none, 1, 5, {9600, 1})), "9600/1:13 19200/2:02 38400/2:4 ");
    EXPECT_EQ(show(PlanCycle(targets, none, 1, 5, {38400, 2})), "38400/2:4 19200/2:02 9600/1:13 ");

    // Lost ones once in five cycles, each in its own cycle.
    std::vector<bool> lost{false, true, false, true, true};
    // Over 100 cycles with period 5, each lost target is polled 20 times. Three lost in five
    // cycles never share one, so no cycle polls more than 3.
    std::vector<int> polls(5, 0);
    for (unsigned long long cycle = 0; cycle < 100; ++cycle) {
        size_t count = 0;
        for (const CycleGroup& g : PlanCycle(targets, lost, cycle, 5, {19200, 2}))
            for (size_t i : g.targets) {
                ++polls[i];
                ++count;
            }
        EXPECT_LE(count, 3u);  // two answering, at most one lost
    }
    EXPECT_EQ(polls, (std::vector<int>{100, 20, 100, 20, 20}));
    // All lost and none due: an empty cycle.
    EXPECT_TRUE(PlanCycle({targets[1]}, {true}, 1, 5, {9600, 1}).empty());
}

TEST(CyclePlan, MedianAndFloor)
{
    // Empty gives -1. With an even count the lower middle is taken: {1,2,3,4} gives 2.
    EXPECT_EQ(MedianOf({}), -1);
    EXPECT_EQ(MedianOf({7}), 7);
    EXPECT_EQ(MedianOf({9, 1, 5}), 5);
    EXPECT_EQ(MedianOf({4, 1, 3, 2}), 2);

    // 19200/2: 11 bits a character, 15 characters, 3 ms turnaround, 2 ms silence.
    const std::vector<MonitorTarget> one{{1, {19200, 2}, ""}};
    // 15 × 11 bits at 19200 baud is 8593.75 µs. Plus 3000 and 2006, that is about 13599.75 µs,
    // within 2 µs.
    const long long floor = CycleFloorMicros(one, 3);
    EXPECT_NEAR(static_cast<double>(floor), 15 * 11 * 1e6 / 19200 + 3000 + 2006, 2.0);
    std::vector<MonitorTarget> thirty(30, one.front());
    // The floor is the per-target floor times the number of targets, exactly.
    EXPECT_EQ(CycleFloorMicros(thirty, 3), 30 * floor);
    // A turnaround shorter than the silence still waits the silence.
    EXPECT_EQ(CycleFloorMicros(one, 0), CycleFloorMicros(one, 1));
    // A turnaround longer than the silence adds to the floor.
    EXPECT_GT(CycleFloorMicros(one, 3), CycleFloorMicros(one, 2));
}

// The window keeps the newest times in their order however often it wraps.
TEST(RecentTimesTest, KeepsTheNewestInOrder)
{
    // Counts cover empty, one, just short of, at and just past the window's size, and several
    // wraps plus 7.
    for (size_t added : {size_t{0}, size_t{1}, kResponseWindow - 1, kResponseWindow,
                         kResponseWindow + 1, 3 * kResponseWindow + 7}) {
        RecentTimes r;
        for (size_t i = 0; i < added; ++i)
            r.Add(static_cast<long>(i));
        std::vector<long> expected;
        // Expected are the last min(added, kResponseWindow) values in order. For 3W+7 added, that
        // is 2W+7 to 3W+6.
        for (size_t i = added > kResponseWindow ? added - kResponseWindow : 0; i < added; ++i)
            expected.push_back(static_cast<long>(i));
        EXPECT_EQ(expected, r.Values()) << added;
        // Last() is -1 on an empty window, otherwise the value added last.
        EXPECT_EQ(added == 0 ? -1 : static_cast<long>(added - 1), r.Last()) << added;
        EXPECT_EQ(added == 0, r.Empty()) << added;
        r.Clear();
        EXPECT_TRUE(r.Values().empty());
        // After Clear, one Add must give just [42]: nothing from before the Clear comes back.
        r.Add(42);
        EXPECT_EQ(std::vector<long>{42}, r.Values());
    }
}
