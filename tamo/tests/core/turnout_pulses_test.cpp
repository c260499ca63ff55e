// Turnout pulses on a made-up station that takes a switch message every `spacing` ms and
// confirms each on at once: the times of ons and offs, pacing, outputs on at once.
#include "core/turnout_pulses.h"

#include <gtest/gtest.h>

#include <map>

namespace tamo::test {
namespace {

using Kind = PulseStep::Kind;

struct Sent {
    Millis at;
    Kind kind;
    uint32_t number;
};

// Runs the pulses millisecond by millisecond as a driver would, confirming each on when sent.
std::vector<Sent> RunSweep(TurnoutPulses& pulses, uint32_t count, Millis& now, Millis onTime = 0) {
    std::vector<Sent> out;
    uint32_t next = 1;
    for (int guard = 0; guard < 1000000 && (next <= count || !pulses.Idle()); ++guard) {
        for (;;) {
            while (next <= count && pulses.CanTake()) pulses.Take(next++, false, onTime, now);
            auto step = pulses.Next(now);
            if (!step) break;
            pulses.Sent(*step, now);
            if (step->kind == Kind::On) pulses.Started(step->number, now);
            out.push_back({now, step->kind, step->number});
        }
        Millis wake = pulses.NextWake(now);
        now = wake == kNever ? now + 1 : std::max(now + 1, wake);
    }
    return out;
}

PulseOptions Paced(Millis spacing, uint32_t maxOn, uint32_t depth = 1) {
    PulseOptions o;
    o.defaultOnTime = 100;
    o.spacing = spacing;
    o.maxOn = maxOn;
    o.queueDepth = depth;
    return o;
}

TEST(TurnoutPulses, OnThenOffAfterTheOnTime) {
    struct Case {
        Millis asked, want;
    };
    for (Case c : {Case{0, 100}, Case{250, 250}, Case{9000, 5000}}) {
        TurnoutPulses pulses(Paced(0, 4));
        Millis now = 1000;
        EXPECT_EQ(pulses.Take(5, true, c.asked, now), 0u);
        auto on = pulses.Next(now);
        ASSERT_TRUE(on.has_value());
        EXPECT_EQ(on->kind, Kind::On);
        EXPECT_TRUE(on->thrown);
        pulses.Sent(*on, now);
        EXPECT_FALSE(pulses.Next(now + 500).has_value());  // not confirmed yet: no off
        now += 10;
        pulses.Started(5, now);
        EXPECT_EQ(pulses.NextWake(now), now + c.want);
        EXPECT_FALSE(pulses.Next(now + c.want - 1).has_value());
        auto off = pulses.Next(now + c.want);
        ASSERT_TRUE(off.has_value());
        EXPECT_EQ(off->kind, Kind::Off);
        EXPECT_EQ(off->number, 5u);
        EXPECT_TRUE(off->thrown);
        pulses.Sent(*off, now + c.want);
        EXPECT_TRUE(pulses.Idle());
        EXPECT_EQ(pulses.NextWake(now + c.want), kNever);
    }
}

TEST(TurnoutPulses, ASweepIsMeteredButPipelined) {
    TurnoutPulses pulses(Paced(18, 4));
    Millis start = 1000, now = start;
    std::vector<Sent> sent = RunSweep(pulses, 32, now);
    ASSERT_EQ(sent.size(), 64u);
    // Every message at least the spacing after the one before.
    for (size_t i = 1; i < sent.size(); ++i) EXPECT_GE(sent[i].at - sent[i - 1].at, 18u) << i;
    // The next switches go on before the first is off: not one switch after another.
    size_t firstOff = 0;
    while (sent[firstOff].kind != Kind::Off) ++firstOff;
    EXPECT_GE(firstOff, 3u);
    // Never more on than the limit, each on for at least its on-time and not much longer.
    std::map<uint32_t, Millis> onAt;
    size_t on = 0, most = 0;
    for (const Sent& s : sent) {
        if (s.kind == Kind::On) {
            onAt[s.number] = s.at;
            most = std::max(most, ++on);
        } else {
            --on;
            Millis lasted = s.at - onAt[s.number];
            EXPECT_GE(lasted, 100u) << s.number;
            EXPECT_LE(lasted, 150u) << s.number;
        }
    }
    EXPECT_LE(most, 4u);
    EXPECT_EQ(pulses.MostOnAtOnce(), most);
    // Close to the message rate: 64 messages at 18 ms, plus the last on-time.
    EXPECT_LE(now - start, 64u * 18 + 150);
}

TEST(TurnoutPulses, TheLimitOfOutputsOnHoldsWithLongOnTimes) {
    TurnoutPulses pulses(Paced(0, 3));
    Millis now = 1000;
    std::vector<Sent> sent = RunSweep(pulses, 10, now, 500);
    size_t on = 0;
    for (const Sent& s : sent) {
        on += s.kind == Kind::On ? 1 : 0;
        EXPECT_LE(on, 3u);
        on -= s.kind == Kind::Off ? 1 : 0;
    }
    EXPECT_EQ(pulses.MostOnAtOnce(), 3u);
}

TEST(TurnoutPulses, AQueueDepthLetsAFewGoAtOnce) {
    TurnoutPulses pulses(Paced(25, 8, 3));
    Millis now = 1000;
    for (uint32_t n = 1; n <= 2; ++n) pulses.Take(n, false, 0, now);
    int atOnce = 0;
    while (auto step = pulses.Next(now)) {
        pulses.Sent(*step, now);
        ++atOnce;
        if (!pulses.CanTake()) break;
        pulses.Take(static_cast<uint32_t>(10 + atOnce), false, 0, now);
    }
    EXPECT_EQ(atOnce, 3);
    EXPECT_EQ(pulses.NextWake(now), now + 25);  // one has reached the rails by then
}

TEST(TurnoutPulses, ANewerCommandReplacesAWaitingOneAndEndsARunningPulse) {
    TurnoutPulses pulses(Paced(0, 1));
    Millis now = 1000;
    pulses.Take(1, false, 0, now);
    auto on = pulses.Next(now);
    pulses.Sent(*on, now);
    pulses.Started(1, now);
    // Switch 2 waits (one output at a time); a newer command for it replaces it.
    EXPECT_EQ(pulses.Take(2, false, 0, now), 0u);
    EXPECT_EQ(pulses.Take(2, true, 0, now), 1u);
    // Switch 1 again while on: its off is due at once, then the new on.
    EXPECT_EQ(pulses.Take(1, true, 0, now + 10), 0u);
    auto off = pulses.Next(now + 10);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->kind, Kind::Off);
    EXPECT_EQ(off->number, 1u);
    pulses.Sent(*off, now + 10);
    auto next = pulses.Next(now + 10);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->number, 2u);
    EXPECT_TRUE(next->thrown);
}

TEST(TurnoutPulses, AStepTheStationDidNotTakeGoesAgainWithinItsLimit) {
    PulseOptions o = Paced(0, 4);
    o.resends = 2;
    TurnoutPulses pulses(o);
    Millis now = 1000;
    pulses.Take(3, false, 0, now);
    auto on = pulses.Next(now);
    pulses.Sent(*on, now);
    ASSERT_TRUE(pulses.Again(*on, now + 75));
    EXPECT_FALSE(pulses.Next(now + 74).has_value());
    auto again = pulses.Next(now + 75);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->attempts, 1u);
    pulses.Sent(*again, now + 75);
    ASSERT_TRUE(pulses.Again(*again, now + 150));
    auto third = pulses.Next(now + 150);
    pulses.Sent(*third, now + 150);
    EXPECT_FALSE(pulses.Again(*third, now + 225));  // the limit: the caller reports it
    EXPECT_TRUE(pulses.Idle());
    // An off that did not go stays on the books as an output on until it is taken.
    now += 300;
    pulses.Take(4, false, 0, now);
    auto on4 = pulses.Next(now);
    ASSERT_TRUE(on4.has_value());
    pulses.Sent(*on4, now);
    pulses.Started(4, now);
    auto off = pulses.Next(now + 100);
    ASSERT_TRUE(off.has_value());
    pulses.Sent(*off, now + 100);
    EXPECT_EQ(pulses.OnCount(), 0u);
    ASSERT_TRUE(pulses.Again(*off, now + 180));
    EXPECT_EQ(pulses.OnCount(), 1u);
    auto offAgain = pulses.Next(now + 180);
    ASSERT_TRUE(offAgain.has_value());
    EXPECT_EQ(offAgain->kind, Kind::Off);
}

TEST(TurnoutPulses, ARefusedOnNeedsNoOff) {
    TurnoutPulses pulses(Paced(0, 4));
    Millis now = 1000;
    pulses.Take(9, false, 0, now);
    pulses.Sent(*pulses.Next(now), now);
    pulses.Refused(9);
    EXPECT_TRUE(pulses.Idle());
    EXPECT_FALSE(pulses.Next(now + 1000).has_value());
}

TEST(TurnoutPulses, OtherSwitchMessagesTakeTheirTurnToo) {
    TurnoutPulses pulses(Paced(18, 4));
    Millis now = 1000;
    pulses.Occupy(now);  // a sensor interrogation, say
    pulses.Take(1, false, 0, now);
    EXPECT_FALSE(pulses.Next(now + 17).has_value());
    EXPECT_TRUE(pulses.Next(now + 18).has_value());
}

// An on that waits in the station's queue reaches the rails late; its on-time counts from
// there, so the output is never on at the rails for less than asked.
TEST(TurnoutPulses, TheOnTimeCountsFromTheRails) {
    TurnoutPulses pulses(Paced(25, 4, 3));
    Millis now = 1000;
    for (uint32_t n = 1; n <= 2; ++n) pulses.Take(n, false, 0, now);
    for (int i = 0; i < 2; ++i) {
        auto on = pulses.Next(now);
        ASSERT_TRUE(on.has_value());
        pulses.Sent(*on, now);
        pulses.Started(on->number, now);
    }
    // The second reaches the rails one spacing after the first.
    EXPECT_EQ(pulses.NextWake(now), now + 100);
    pulses.Sent(*pulses.Next(now + 100), now + 100);
    EXPECT_FALSE(pulses.Next(now + 124).has_value());
    auto off2 = pulses.Next(now + 125);
    ASSERT_TRUE(off2.has_value());
    EXPECT_EQ(off2->number, 2u);
}

TEST(TurnoutPulses, SlowDownWaitsForTheStationAndPacesSlower) {
    TurnoutPulses pulses(Paced(20, 8, 2));
    Millis now = 1000;
    pulses.SlowDown(12, now);
    EXPECT_EQ(pulses.Spacing(), 25u);
    pulses.Take(1, false, 0, now);
    // 12 queued at 25 ms: room for the next message when one fewer than the depth remains.
    EXPECT_FALSE(pulses.Next(now + Millis{11} * 25 - 1).has_value());
    EXPECT_TRUE(pulses.Next(now + Millis{11} * 25).has_value());
    for (int i = 0; i < 20; ++i) pulses.SlowDown(0, now);
    EXPECT_EQ(pulses.Spacing(), pulses.Options().slowestSpacing);
}

TEST(TurnoutPulses, DroppingTheWaitingKeepsTheOffs) {
    TurnoutPulses pulses(Paced(0, 1));
    Millis now = 1000;
    pulses.Take(1, false, 0, now);
    pulses.Sent(*pulses.Next(now), now);
    pulses.Started(1, now);
    pulses.Take(2, false, 0, now);
    pulses.Take(3, false, 0, now);
    EXPECT_EQ(pulses.TakeWaiting().size(), 2u);
    auto off = pulses.Next(now + 100);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->kind, PulseStep::Kind::Off);
    pulses.Sent(*off, now + 100);
    EXPECT_TRUE(pulses.Idle());
}

TEST(TurnoutPulses, HurryBringsEveryOffForward) {
    TurnoutPulses pulses(Paced(0, 4));
    Millis now = 1000;
    pulses.Take(1, false, 3000, now);
    pulses.Sent(*pulses.Next(now), now);
    pulses.Started(1, now);
    pulses.Hurry(now + 100);
    EXPECT_EQ(pulses.NextWake(now), now + 100);
    auto off = pulses.Next(now + 100);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->kind, Kind::Off);
}

// A Stop in the middle of a sweep: the ons not yet sent come back with their commands, the
// outputs that may be on keep their offs, and those go first once the power is back.
TEST(TurnoutPulses, AtPowerOffTheWaitingAreDroppedAndTheOffsWaitForThePower) {
    PulseOptions o = Paced(0, 2);
    o.waitingLimit = 4;
    TurnoutPulses pulses(o);
    Millis now = 1000;
    for (uint32_t n = 1; n <= 4; ++n) pulses.Take({Command::Kind::Turnout, n, 3, 200}, now);
    pulses.Sent(*pulses.Next(now), now);  // 1 on, confirmed
    pulses.Started(1, now);
    pulses.Sent(*pulses.Next(now), now);  // 2 on, not yet confirmed
    EXPECT_EQ(pulses.WaitingCount(), 2u);
    EXPECT_EQ(pulses.MaybeOn(), (std::vector<uint32_t>{1, 2}));

    std::vector<PulseStep> dropped = pulses.PowerOff();
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(CommandOf(dropped[0]).target, 3u);
    EXPECT_EQ(CommandOf(dropped[0]).value, 3);
    EXPECT_EQ(CommandOf(dropped[0]).extra, 200u);
    EXPECT_EQ(CommandOf(dropped[1]).target, 4u);
    EXPECT_EQ(pulses.WaitingCount(), 0u);
    // No off while the power is off, however late; the outputs may still be on.
    EXPECT_FALSE(pulses.Next(now + 5000).has_value());
    EXPECT_TRUE(pulses.Idle());
    EXPECT_EQ(pulses.MaybeOn(), (std::vector<uint32_t>{1, 2}));
    // An on that was still unanswered, refused after all, needs no off.
    pulses.Take(9, true, 0, now);
    pulses.Sent(*pulses.Next(now), now);
    std::vector<PulseStep> none = pulses.PowerOff();
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(pulses.MaybeOn(), (std::vector<uint32_t>{1, 2, 9}));
    pulses.Refused(9);
    EXPECT_EQ(pulses.MaybeOn(), (std::vector<uint32_t>{1, 2}));
    // A turnout asked for meanwhile goes on (the station may refuse it); one of a switch
    // whose off is kept waits for that off.
    pulses.Take(7, true, 0, now + 10);
    pulses.Take(1, true, 0, now + 10);
    auto on7 = pulses.Next(now + 10);
    ASSERT_TRUE(on7.has_value());
    EXPECT_EQ(on7->number, 7u);
    pulses.Sent(*on7, now + 10);
    pulses.Refused(7);
    EXPECT_FALSE(pulses.Next(now + 10).has_value());

    // Go: the kept offs first, then the waiting on.
    pulses.PowerOn();
    EXPECT_EQ(pulses.NextWake(now + 20), now + 20);
    std::vector<std::pair<Kind, uint32_t>> order;
    for (int i = 0; i < 3; ++i) {
        auto step = pulses.Next(now + 20);
        ASSERT_TRUE(step.has_value()) << i;
        order.emplace_back(step->kind, step->number);
        pulses.Sent(*step, now + 20);
    }
    EXPECT_EQ(order, (std::vector<std::pair<Kind, uint32_t>>{
                         {Kind::Off, 1}, {Kind::Off, 2}, {Kind::On, 1}}));
}

TEST(TurnoutPulses, AnOffRefusedForPowerOffGoesAgainWhenThePowerIsBack) {
    TurnoutPulses pulses(Paced(0, 4));
    Millis now = 1000;
    pulses.Take(5, false, 0, now);
    pulses.Sent(*pulses.Next(now), now);
    pulses.Started(5, now);
    auto off = pulses.Next(now + 100);
    ASSERT_TRUE(off.has_value());
    pulses.Sent(*off, now + 100);
    pulses.OffRefused(*off);
    EXPECT_FALSE(pulses.Powered());
    EXPECT_FALSE(pulses.Next(now + 1000).has_value());
    EXPECT_EQ(pulses.MaybeOn(), (std::vector<uint32_t>{5}));
    pulses.PowerOn();
    auto again = pulses.Next(now + 1000);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind, Kind::Off);
    EXPECT_EQ(again->number, 5u);
    pulses.Sent(*again, now + 1000);
    EXPECT_TRUE(pulses.MaybeOn().empty());
    EXPECT_TRUE(pulses.Idle());
}

// A station that stays busy: an on goes again until its command is stale, an off for ever.
TEST(TurnoutPulses, AnOnIsGivenUpWhenStaleAnOffNever) {
    PulseOptions o = Paced(0, 4);
    o.resends = 1000;
    o.staleBound = 2000;
    TurnoutPulses pulses(o);
    Millis now = 1000;
    pulses.Take(3, false, 0, now);
    uint32_t sends = 0;
    for (;;) {
        auto on = pulses.Next(now);
        ASSERT_TRUE(on.has_value());
        pulses.Sent(*on, now);
        ++sends;
        Millis pause = GrowingPause(25, on->attempts);
        if (!pulses.Again(*on, now + pause)) break;
        now += pause;
    }
    EXPECT_LE(now, Millis{1000} + 2000);
    EXPECT_GT(sends, 3u);
    EXPECT_TRUE(pulses.Idle());

    pulses.Take(4, false, 0, now);
    pulses.Sent(*pulses.Next(now), now);
    pulses.Started(4, now);
    now += 100;
    for (int i = 0; i < 50; ++i) {
        auto off = pulses.Next(now);
        ASSERT_TRUE(off.has_value()) << i;
        ASSERT_EQ(off->kind, Kind::Off);
        pulses.Sent(*off, now);
        Millis pause = GrowingPause(25, off->attempts);
        ASSERT_TRUE(pulses.Again(*off, now + pause)) << i;
        now += pause;
    }
    EXPECT_EQ(pulses.MaybeOn(), (std::vector<uint32_t>{4}));
}

}  // namespace
}  // namespace tamo::test
