// The outputs at the rails: pulses, the longest on-time, outputs on together.
#include "sim/rail_outputs.h"

#include <gtest/gtest.h>

#include "sim/sim_layout.h"

namespace tamo {
namespace {

TEST(RailOutputs, APulseIsMeasuredFromItsOnToItsOff) {
    RailOutputs outputs;
    outputs.Switch(5, true, true, 1000);
    EXPECT_EQ(outputs.OnNow(), 1u);
    EXPECT_EQ(outputs.LongestOn(1250), 250u);  // still on: counted up to now
    outputs.Switch(5, true, true, 1100);       // on again: the first time stays
    // The pulse runs from the first on at 1000 to this off at 1300, so it is 300 long; counting
    // from the repeated on at 1100 would give 200.
    outputs.Switch(5, true, false, 1300);
    EXPECT_EQ(outputs.OnNow(), 0u);
    EXPECT_EQ(outputs.Totals().pulses, 1u);
    EXPECT_EQ(outputs.Totals().longestOn, 300u);
    EXPECT_EQ(outputs.Totals().longestOnNumber, 5u);
    EXPECT_EQ(outputs.LongestOn(9000), 300u);
    ASSERT_EQ(outputs.History().size(), 1u);
    EXPECT_EQ(outputs.History()[0].Length(), 300u);
    EXPECT_TRUE(outputs.History()[0].thrown);
}

TEST(RailOutputs, TheTwoCoilsOfATurnoutAreTwoOutputs) {
    RailOutputs outputs;
    outputs.Switch(7, true, true, 0);
    // An off for a coil that is not on is only counted as such: it makes no pulse and leaves the
    // turnout's other coil on.
    outputs.Switch(7, false, false, 10);  // the straight coil was never on
    EXPECT_EQ(outputs.OnNow(), 1u);
    EXPECT_EQ(outputs.Totals().offWithoutOn, 1u);
    outputs.Switch(7, false, true, 20);
    EXPECT_EQ(outputs.Totals().mostOnAtOnce, 2u);
    // Ends both pulses at 120: the thrown coil's lasted 120 (from 0), the straight coil's 100
    // (from 20), so the longest is 120.
    outputs.AllOff(120);
    EXPECT_EQ(outputs.OnNow(), 0u);
    EXPECT_EQ(outputs.Totals().pulses, 2u);
    EXPECT_EQ(outputs.Totals().longestOn, 120u);
}

TEST(RailOutputs, MostOnAtOnceAndReset) {
    RailOutputs outputs;
    for (uint32_t n = 1; n <= 3; ++n) outputs.Switch(n, false, true, n);
    outputs.Switch(1, false, false, 100);
    // Output 1 went off first, so the number on goes 3, 2, 3: four outputs were used, but never
    // more than three together.
    outputs.Switch(4, false, true, 101);
    EXPECT_EQ(outputs.Totals().mostOnAtOnce, 3u);
    outputs.ResetStatistics();
    EXPECT_EQ(outputs.Totals().pulses, 0u);
    EXPECT_EQ(outputs.Totals().mostOnAtOnce, 3u);  // three are still on
    EXPECT_TRUE(outputs.History().empty());
}

TEST(RailOutputs, TheHistoryIsBounded) {
    RailOutputs outputs;
    for (uint32_t i = 0; i < RailOutputs::kHistoryLimit + 10; ++i) {
        outputs.Switch(1, false, true, Millis{i} * 2);
        outputs.Switch(1, false, false, Millis{i} * 2 + 1);
    }
    EXPECT_EQ(outputs.History().size(), RailOutputs::kHistoryLimit);
    // Pulse i goes on at 2 * i. Ten more than the limit push out the oldest ten, i = 0 to 9, which
    // leaves i = 10 in front, on at 20.
    EXPECT_EQ(outputs.History().front().on, 20u);
}

TEST(RailOutputs, TheLayoutSetsTheTurnoutOnlyWhenAnOutputGoesOn) {
    SimLayout layout;
    layout.SetOutput(9, true, true, 50, kOriginKeys);
    EXPECT_TRUE(layout.TurnoutThrown(9));
    layout.SetOutput(9, false, false, 60, kOriginKeys);  // an off moves nothing
    EXPECT_TRUE(layout.TurnoutThrown(9));
    layout.SetOutput(0, true, true, 70, kOriginKeys);  // out of range: ignored
    layout.SetOutput(SimLayout::kTurnouts + 1, true, true, 70, kOriginKeys);
    EXPECT_EQ(layout.Outputs().OnNow(), 1u);
    // The off at 60 was for the other coil, so this pulse ran on from 50 to 150.
    layout.SetOutput(9, true, false, 150, kOriginKeys);
    EXPECT_EQ(layout.Outputs().Totals().longestOn, 100u);
}

}  // namespace
}  // namespace tamo
