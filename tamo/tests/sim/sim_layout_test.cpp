// The simulated layout with a clock moved by the test.
#include "sim/sim_layout.h"

#include <gtest/gtest.h>

namespace tamo {
namespace {

// A made-up origin for commands. The journal test, which checks origins, takes its own from
// NewOrigin.
constexpr Origin kPc = 7;

// Returns the changes since cursor and moves cursor past them, so a second call gives only newer
// ones. It also fails the test if the journal has already dropped some; the test of an observer
// left behind therefore calls ReadChanges directly.
std::vector<SimLayout::Change> Read(const SimLayout& layout, uint64_t& cursor) {
    std::vector<SimLayout::Change> out;
    EXPECT_TRUE(layout.ReadChanges(cursor, out));
    return out;
}

TEST(SimLayout, StartsWithPowerOnAndNothingSet) {
    SimLayout layout;
    EXPECT_TRUE(layout.PowerOn());
    EXPECT_FALSE(layout.Halted());
    EXPECT_FALSE(layout.TurnoutThrown(1));
    EXPECT_FALSE(layout.InputOn(1));
    EXPECT_FALSE(layout.Moving());
}

// Distance is speed times milliseconds. With these options one input is 127 * 500 = 63500 units
// long, so 499 ms at full speed (63373 units) is just short of the next input and 500 ms just
// reaches it.
TEST(SimLayout, ATrainMovesRoundTheLoopAtItsSpeed) {
    SimLayout::Options o;
    o.loopInputs = 16;
    o.fullSpeedMillisPerInput = 500;
    SimLayout layout(o);
    layout.Advance(0);
    layout.SetLocoSpeed(16, 127, kPc);  // address 16 starts on input 1 (16 mod 16 = 0)
    EXPECT_EQ(layout.LocoInput(16), 1u);
    EXPECT_TRUE(layout.InputOn(1));
    layout.Advance(499);
    EXPECT_EQ(layout.LocoInput(16), 1u);
    layout.Advance(500);
    EXPECT_EQ(layout.LocoInput(16), 2u);
    EXPECT_FALSE(layout.InputOn(1));
    EXPECT_TRUE(layout.InputOn(2));
    // Half speed: half the pace.
    layout.SetLocoSpeed(16, 63, kPc);
    layout.Advance(500 + 1016);  // 63 * 1016 = 64008 units, one input is 127 * 500 = 63500
    EXPECT_EQ(layout.LocoInput(16), 3u);
    // Round the loop: 16 inputs at full speed is 8 s; one lap later it is where it was.
    layout.SetLocoSpeed(16, 127, kPc);
    // 127 * 8000 = 1016000 units is exactly 16 * 63500, so the 508 units travelled beyond the edge
    // of input 3 do not alter the result.
    layout.Advance(1516 + 8000);
    EXPECT_EQ(layout.LocoInput(16), 3u);
}

// A train starts at the near edge of its input. One millisecond in reverse takes it across that
// edge, and from input 1 the loop wraps to 16.
TEST(SimLayout, ReverseRunsBackwardsAndWrapsRound) {
    SimLayout layout;
    layout.Advance(0);
    layout.SetLocoSpeed(16, -127, kPc);
    layout.Advance(1);
    EXPECT_EQ(layout.LocoInput(16), 16u);
}

TEST(SimLayout, PowerOffStopsEveryTrainAndPowerOnLetsThemGo) {
    SimLayout layout;
    layout.Advance(0);
    layout.SetLocoSpeed(16, 127, kPc);
    layout.SetPower(false, kOriginKeys);
    EXPECT_FALSE(layout.Moving());
    layout.Advance(5000);
    EXPECT_EQ(layout.LocoInput(16), 1u);
    EXPECT_EQ(layout.Loco(16).speed, 127);  // kept for when power comes back
    layout.SetPower(true, kOriginKeys);
    // Only the 500 ms since power came back count. The 5000 ms without power are not made up, or
    // the train would be much further on.
    layout.Advance(5500);
    EXPECT_EQ(layout.LocoInput(16), 2u);
}

// Halt differs from power off: the track stays live, but the speeds are lost and have to be given
// again.
TEST(SimLayout, HaltSetsEverySpeedToZero) {
    SimLayout layout;
    layout.Advance(0);
    layout.SetLocoSpeed(1, 50, kPc);
    layout.SetLocoSpeed(2, -90, kPc);
    layout.Halt(kOriginKeys);
    EXPECT_TRUE(layout.Halted());
    EXPECT_TRUE(layout.PowerOn());
    EXPECT_EQ(layout.Loco(1).speed, 0);
    EXPECT_EQ(layout.Loco(2).speed, 0);
    EXPECT_FALSE(layout.Loco(2).forward);  // direction stays
    // Speeds given while halted wait for power on.
    layout.SetLocoSpeed(1, 127, kPc);
    // Loco 1 starts on input 1 mod 16 + 1 = 2 and must still be there, although it has a speed and
    // the power is on.
    layout.Advance(2000);
    EXPECT_EQ(layout.LocoInput(1), 2u);
    // Power was never off here, yet switching it on must still end the halt.
    layout.SetPower(true, kPc);
    EXPECT_FALSE(layout.Halted());
    layout.Advance(2500);
    EXPECT_EQ(layout.LocoInput(1), 3u);
}

// An input has to stay on while any train is on it; clearing it when the first one leaves would
// lose the other. Address 17 shares input 2 because 17 mod 16 = 1. In 500 ms at speed 10 it covers
// 5000 of 63500 units and stays there.
TEST(SimLayout, TwoTrainsOnOneInputKeepItOnUntilBothLeave) {
    SimLayout layout;
    layout.Advance(0);
    layout.SetLocoSpeed(1, 127, kPc);  // input 2
    layout.SetLocoSpeed(17, 10, kPc);  // input 2 as well
    layout.Advance(500);
    EXPECT_EQ(layout.LocoInput(1), 3u);
    EXPECT_TRUE(layout.InputOn(2));
    EXPECT_TRUE(layout.InputOn(3));
}

// What was set by hand and what a train causes are kept apart: the train leaving input 2 does not
// clear the hand setting, and once that is taken back too the input goes off.
TEST(SimLayout, InputsSetByHandStayOnUnderATrain) {
    SimLayout layout;
    layout.Advance(0);
    layout.SetInput(2, true, kOriginKeys);
    layout.SetLocoSpeed(1, 127, kPc);
    layout.Advance(500);
    EXPECT_TRUE(layout.InputOn(2));
    layout.SetInput(2, false, kOriginKeys);
    EXPECT_FALSE(layout.InputOn(2));
    layout.SetInput(4000, true, kOriginKeys);  // outside the loop
    EXPECT_TRUE(layout.InputOn(4000));
}

TEST(SimLayout, OutOfRangeNumbersAreIgnored) {
    SimLayout layout;
    // Taken before the calls, so the empty read below shows that ignored numbers leave no entry in
    // the journal either.
    uint64_t cursor = layout.Cursor();
    layout.SetTurnout(0, true, kPc);
    layout.SetTurnout(SimLayout::kTurnouts + 1, true, kPc);
    layout.SetInput(0, true, kPc);
    layout.SetInput(SimLayout::kInputs + 1, true, kPc);
    layout.SetLocoSpeed(SimLayout::kMaxLocoAddress + 1, 5, kPc);
    EXPECT_TRUE(Read(layout, cursor).empty());
    EXPECT_FALSE(layout.TurnoutThrown(0));
    EXPECT_EQ(layout.Loco(SimLayout::kMaxLocoAddress + 1).speed, 0);
    // The highest number is still valid: turnouts count from 1 up to and including kTurnouts.
    layout.SetTurnout(SimLayout::kTurnouts, true, kPc);
    EXPECT_TRUE(layout.TurnoutThrown(SimLayout::kTurnouts));
}

TEST(SimLayout, JournalTellsWhoChangedWhat) {
    SimLayout layout;
    Origin station = layout.NewOrigin();
    EXPECT_NE(station, kOriginLayout);
    EXPECT_NE(station, kOriginKeys);
    EXPECT_NE(layout.NewOrigin(), station);
    uint64_t cursor = layout.Cursor();
    layout.Advance(0);
    layout.SetTurnout(5, true, kOriginKeys);
    layout.SetTurnout(5, true, station);  // the same again still counts: a command
    // Giving the loco a speed also puts it on input 1. That adds a second entry under the layout's
    // origin, since no device asked for the input.
    layout.SetLocoSpeed(16, 127, station);
    layout.Advance(500);
    auto changes = Read(layout, cursor);
    // Two turnout commands, one loco command, input 1 on, input 1 off and input 2 on. The first
    // Advance adds nothing.
    ASSERT_EQ(changes.size(), 6u);
    EXPECT_EQ(changes[0].item, SimLayout::Item::Turnout);
    EXPECT_EQ(changes[0].origin, kOriginKeys);
    EXPECT_EQ(changes[1].origin, station);
    EXPECT_EQ(changes[2].item, SimLayout::Item::Loco);
    EXPECT_EQ(changes[3].item, SimLayout::Item::Input);  // input 1 comes on
    EXPECT_EQ(changes[3].number, 1u);
    EXPECT_EQ(changes[3].origin, kOriginLayout);
    EXPECT_EQ(changes[4].number, 1u);  // leaves input 1 before it reaches 2
    EXPECT_EQ(changes[5].number, 2u);
    EXPECT_LT(changes[0].sequence, changes[5].sequence);
    EXPECT_TRUE(Read(layout, cursor).empty());
}

TEST(SimLayout, AnObserverThatFellBehindIsTold) {
    SimLayout::Options o;
    o.journalLimit = 16;
    SimLayout layout(o);
    uint64_t cursor = layout.Cursor();
    for (uint32_t n = 1; n <= 40; ++n) layout.SetTurnout(n, true, kOriginKeys);
    std::vector<SimLayout::Change> out;
    // 40 changes do not fit in a journal of 16. The call reports the gap with false, still hands
    // over the 16 entries it holds and moves the cursor to the end, so the next read is whole
    // again. An observer told false has to take the full state from the layout.
    EXPECT_FALSE(layout.ReadChanges(cursor, out));
    EXPECT_EQ(out.size(), 16u);
    out.clear();
    EXPECT_TRUE(layout.ReadChanges(cursor, out));
    EXPECT_TRUE(out.empty());
}

TEST(SimLayout, TimeGoingBackIsIgnoredAndLongGapsDoNotOverflow) {
    SimLayout layout;
    layout.Advance(1000);
    layout.SetLocoSpeed(16, 127, kPc);
    // The clock must stay at 1000. If it went back to 500, the long step below would be 500 ms
    // longer and end on input 3.
    layout.Advance(500);
    EXPECT_EQ(layout.LocoInput(16), 1u);
    // A year is 31536000000 ms, which is 3942000 whole laps of 8000 ms and brings the train back
    // to input 1; the last 500 ms take it to input 2. The distance, 127 times that, is far beyond
    // 32 bits.
    layout.Advance(1000 + 365ull * 24 * 3600 * 1000 + 500);  // a year and half an input
    EXPECT_EQ(layout.LocoInput(16), 2u);
}

}  // namespace
}  // namespace tamo
