// A caught signal ends the run at once: the main loop returns its number on the next pass, and
// a sweep stops between two switches.
#include <gtest/gtest.h>
#include <signal.h>

#include "config/settings.h"
#include "console/console.h"
#include "control/handle_key.h"
#include "control/main_loop.h"
#include "key_harness.h"
#include "screen/panel_state.h"
#include "tamo.h"

// The linker routes the program's turnout commands here, so that a signal can arrive in the
// middle of a sweep, as it would from outside.
namespace {
int turnoutCalls = 0;
int signalAtCall = 0;
int signalToRaise = 0;
}  // namespace

extern "C" int32_t __real_TamoControlTurnout(uint32_t, uint32_t, uint32_t, uint32_t);
extern "C" int32_t __wrap_TamoControlTurnout(uint32_t, uint32_t, uint32_t, uint32_t);
extern "C" int32_t __wrap_TamoControlTurnout(uint32_t channel, uint32_t number, uint32_t state,
                                             uint32_t onTime) {
    const int32_t status = __real_TamoControlTurnout(channel, number, state, onTime);
    if (++turnoutCalls == signalAtCall) raise(signalToRaise);
    return status;
}

namespace {

class SignalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        key_harness::ResetProgram();
        InstallSignalRecorder();
        turnoutCalls = 0;
        signalAtCall = 0;
    }
};

TEST_F(SignalTest, LoopReturnsTheSignalNumberBeforeTheNextKey) {
    raise(SIGTERM);
    key_harness::QueueKeys({' '});
    fake_tamo::TakeCalls();
    EXPECT_EQ(RunMainLoop(), SIGTERM);
    EXPECT_TRUE(fake_tamo::TakeControls().empty());
}

TEST_F(SignalTest, SweepStopsBetweenSwitches) {
    settings.firstSwitch = 1;
    settings.lastSwitch = 16;
    cursorRow = 6;  // switch 1
    cursorColumn = 0;
    signalAtCall = 3;
    signalToRaise = SIGINT;
    fake_tamo::TakeCalls();
    key_harness::QueueKeys({0, 117});
    EXPECT_EQ(RunMainLoop(), SIGINT);
    const std::vector<fake_tamo::Call> expected = {{"TamoControlTurnout", {1, 1, 2, 0}},
                                                   {"TamoControlTurnout", {1, 2, 2, 0}},
                                                   {"TamoControlTurnout", {1, 3, 2, 0}}};
    EXPECT_EQ(fake_tamo::TakeControls(), expected);
    // The message was up while the sweep ran.
    EXPECT_EQ(key_harness::RowText(22, 0, 51),
              "Switches 1 to 16 being set straight . . . wait . . ");
}

}  // namespace
