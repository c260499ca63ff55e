// A station's switch queue: its capacity, its pace on the rails, and when outputs reach them.
#include "sim/switch_queue.h"

#include <gtest/gtest.h>

namespace tamo {
namespace {

constexpr Origin kStation = 9;

TEST(SwitchQueue, ABurstReachesTheRailsOneCommandPerTurn) {
    SimLayout layout;
    SwitchQueue queue({16, 25});
    // The fields are turnout, thrown and output on. Pushed together at 1000, the four get the
    // turns 1000, 1025, 1050 and 1075.
    for (uint32_t n = 1; n <= 4; ++n) ASSERT_TRUE(queue.Push({n, true, true}, 1000));
    queue.Run(layout, kStation, 1000);
    EXPECT_TRUE(layout.TurnoutThrown(1));  // the first goes at once
    EXPECT_FALSE(layout.TurnoutThrown(2));
    EXPECT_EQ(queue.NextTurn(), 1025u);
    // One late call catches up with the turns 1025 and 1050, but stops 1 ms short of the fourth at
    // 1075.
    queue.Run(layout, kStation, 1074);
    EXPECT_TRUE(layout.TurnoutThrown(3));
    EXPECT_FALSE(layout.TurnoutThrown(4));
    queue.Run(layout, kStation, 5000);  // late: each still at its own turn
    // 0 stands for "nothing waits", not for a time.
    EXPECT_EQ(queue.NextTurn(), 0u);
    EXPECT_EQ(layout.Outputs().LongestOn(1075), 75u);  // turnout 1, on since 1000
}

TEST(SwitchQueue, AnOffQueuedBehindOthersReachesTheRailsLate) {
    SimLayout layout;
    SwitchQueue queue({16, 25});
    ASSERT_TRUE(queue.Push({1, true, true}, 0));
    for (uint32_t n = 2; n <= 8; ++n) ASSERT_TRUE(queue.Push({n, true, true}, 0));
    // The eight ons hold the turns 0 to 175, so this off gets 200: the 100 ms pulse the PC meant
    // lasts 200 ms on the rails.
    ASSERT_TRUE(queue.Push({1, true, false}, 100));  // the PC's off after 100 ms
    queue.Run(layout, kStation, 1000);
    // Only turnout 1 was switched off again; the seven outputs still on are not counted as pulses.
    EXPECT_EQ(layout.Outputs().Totals().pulses, 1u);
    EXPECT_EQ(layout.Outputs().Totals().longestOn, 200u);  // eighth place: 8 * 25
}

TEST(SwitchQueue, FullUntilTheFirstCommandsTimeOnTheRailsIsOver) {
    SimLayout layout;
    SwitchQueue queue({4, 25});
    for (uint32_t n = 1; n <= 4; ++n) ASSERT_TRUE(queue.Push({n, false, true}, 0));
    queue.Run(layout, kStation, 0);
    // The command sent at 0 still holds its place until its 25 ms are over, so all 4 places stay
    // taken although only three commands wait.
    EXPECT_EQ(queue.Held(0), 4u);
    EXPECT_FALSE(queue.Push({5, false, true}, 24));
    EXPECT_EQ(queue.Held(25), 3u);
    // Exactly at 25 the first place is free again; 1 ms earlier the push was refused.
    EXPECT_TRUE(queue.Push({5, false, true}, 25));
    queue.Run(layout, kStation, 200);
    EXPECT_EQ(queue.Held(200), 0u);
    // Four commands and the one accepted at 25. The push refused at 24 left nothing behind, and no
    // off was ever queued.
    EXPECT_EQ(layout.Outputs().OnNow(), 5u);
}

TEST(SwitchQueue, NoPaceMeansAtOnce) {
    SimLayout layout;
    SwitchQueue queue({2, 0});
    for (uint32_t n = 1; n <= 10; ++n) {
        // Ten commands in the same millisecond pass through 2 places, because without a pace each
        // Run frees the place at once.
        ASSERT_TRUE(queue.Push({n, true, true}, 7));
        queue.Run(layout, kStation, 7);
    }
    EXPECT_TRUE(layout.TurnoutThrown(10));
    EXPECT_EQ(queue.Held(7), 0u);
}

TEST(SwitchQueue, ClearDropsWhatWaitsAndTheNextFollowsTheLastOnTheRails) {
    SimLayout layout;
    SwitchQueue queue({16, 25});
    for (uint32_t n = 1; n <= 5; ++n) ASSERT_TRUE(queue.Push({n, true, true}, 0));
    queue.Run(layout, kStation, 30);  // 1 and 2 are out
    queue.Clear();
    EXPECT_EQ(queue.NextTurn(), 0u);
    ASSERT_TRUE(queue.Push({9, true, true}, 30));
    // Turnout 2 went out at 25, so the next turn is 25 + 25 = 50, not 30: Clear drops the waiting
    // commands but keeps the pace on the rails.
    EXPECT_EQ(queue.NextTurn(), 50u);
    queue.Run(layout, kStation, 1000);
    EXPECT_TRUE(layout.TurnoutThrown(9));
    EXPECT_FALSE(layout.TurnoutThrown(3));
}

TEST(SwitchQueue, AnOutputLeftOnGoesOffAfterTheLongestOnTime) {
    SimLayout layout;
    // The third value is the longest time in ms an output may stay on before the queue switches it
    // off itself.
    SwitchQueue queue({16, 25, 5000});
    ASSERT_TRUE(queue.Push({1, true, true}, 0));
    ASSERT_TRUE(queue.Push({2, true, true}, 0));
    ASSERT_TRUE(queue.Push({2, true, false}, 100));  // 2 is switched off by the PC
    // The turns are 0 for turnout 1, 25 for turnout 2 and 100 for its off, so only turnout 1 is
    // left on.
    queue.Run(layout, kStation, 100);
    EXPECT_EQ(queue.NextTurn(), 5000u);  // turnout 1's own off
    queue.Run(layout, kStation, 4999);
    EXPECT_EQ(layout.Outputs().OnNow(), 1u);
    queue.Run(layout, kStation, 7000);
    EXPECT_EQ(layout.Outputs().OnNow(), 0u);
    // Although Run came only at 7000, the off counts at its due time: 0 + 5000, not 7000.
    EXPECT_EQ(layout.Outputs().Totals().longestOn, 5000u);
    EXPECT_EQ(queue.NextTurn(), 0u);
    // A new on after the off starts its own time.
    ASSERT_TRUE(queue.Push({1, true, true}, 8000));
    queue.Run(layout, kStation, 8000);
    EXPECT_EQ(queue.NextTurn(), 13000u);
}

}  // namespace
}  // namespace tamo
