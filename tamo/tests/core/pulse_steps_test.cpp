// Turnout pulse steps carried in a request and back, and what a busy station's answer makes
// of a step: sent again, dropped after a power-off, or refused once it is stale.
#include "core/pulse_steps.h"

#include <gtest/gtest.h>

#include "recording_host.h"
#include "tamo.h"

namespace tamo::test {
namespace {

constexpr uint32_t kBusy = TAMO_E_REFUSED + 9;

TEST(PulseSteps, ARequestCarriesTheStepAndItsCommand) {
    TurnoutPulses pulses;
    pulses.Take(Command{Command::Kind::Turnout, 700, 3, 250}, 1234);
    std::optional<PulseStep> step = pulses.Next(1300);
    ASSERT_TRUE(step.has_value());
    step->attempts = 7;
    Request r;
    CarryStep(r, *step);
    EXPECT_EQ(r.target, 700u);
    EXPECT_EQ(r.takenAt, 1234u);
    EXPECT_EQ(r.command.kind, Command::Kind::Turnout);
    EXPECT_EQ(r.command.value, 3);
    EXPECT_EQ(r.command.extra, 250u);
    PulseStep back = CarriedStep(r, PulseStep::Kind::Off);
    EXPECT_EQ(back.kind, PulseStep::Kind::Off);
    EXPECT_EQ(back.number, 700u);
    EXPECT_TRUE(back.thrown);
    EXPECT_EQ(back.onTime, 250u);
    EXPECT_EQ(back.attempts, 7u);
    EXPECT_EQ(back.value, 3);
    EXPECT_EQ(back.takenAt, 1234u);
}

TEST(PulseSteps, ABusyAnswerSendsAgainDropsOrRefuses) {
    struct Case {
        const char* what;
        PulseStep::Kind kind;
        bool powerOff;      // a Stop came before the answer
        Millis answeredAt;  // the command was taken at 0; the stale bound is 2000
        BusyOutcome outcome;
    };
    const Case cases[] = {
        {"an on, soon", PulseStep::Kind::On, false, 100, BusyOutcome::Again},
        {"an on past the stale bound", PulseStep::Kind::On, false, 2500, BusyOutcome::Refused},
        {"an on after a Stop", PulseStep::Kind::On, true, 100, BusyOutcome::Dropped},
        {"an off, however late", PulseStep::Kind::Off, false, 60000, BusyOutcome::Again},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TurnoutPulses pulses;
        RecordingHost host;
        pulses.Take(Command{Command::Kind::Turnout, 5, 3, 0}, 0);
        std::optional<PulseStep> step = pulses.Next(0);
        ASSERT_TRUE(step.has_value());
        pulses.Sent(*step, 0);
        if (c.kind == PulseStep::Kind::Off) {
            pulses.Started(5, 0);
            step = pulses.Next(1000);
            ASSERT_TRUE(step.has_value());
            ASSERT_EQ(step->kind, PulseStep::Kind::Off);
            pulses.Sent(*step, 1000);
        }
        if (c.powerOff) pulses.PowerOff();
        EXPECT_EQ(RetryBusy(pulses, host, *step, c.answeredAt, 20, kBusy), c.outcome);
        EXPECT_EQ(host.dropped.size(), c.outcome == BusyOutcome::Dropped ? 1u : 0u);
        ASSERT_EQ(host.refusals.size(), c.outcome == BusyOutcome::Refused ? 1u : 0u);
        if (c.outcome == BusyOutcome::Refused) {
            EXPECT_EQ(host.refusals[0].status, kBusy);
            EXPECT_EQ(host.refusals[0].command.target, 5u);
        }
        // Sent again: not before the pause, and then the same message.
        if (c.outcome == BusyOutcome::Again) {
            EXPECT_FALSE(pulses.Next(c.answeredAt).has_value());
            std::optional<PulseStep> again = pulses.Next(c.answeredAt + 20);
            ASSERT_TRUE(again.has_value());
            EXPECT_EQ(again->kind, c.kind);
            EXPECT_EQ(again->number, 5u);
        }
        // Only an off sent again leaves its output as maybe on.
        EXPECT_EQ(pulses.MaybeOn().empty(), c.kind == PulseStep::Kind::On);
    }
}

}  // namespace
}  // namespace tamo::test
