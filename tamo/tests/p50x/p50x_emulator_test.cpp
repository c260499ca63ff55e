// The driver against the emulated Intellibox, bytes carried in memory by the test.
#include <gtest/gtest.h>

#include "p50x_test_support.h"
#include "tamo.h"

namespace tamo::test {
namespace {

TEST(P50xWithEmulator, OpensFromMixedModeAndLeavesItAtClose) {
    MemoryLine line;
    line.Open();
    ASSERT_EQ(line.driver.State(), OpenState::Ready) << line.driver.FailureText();
    EXPECT_EQ(line.station.CurrentMode(), P50xStation::Mode::P50XOnly);
    line.driver.BeginClose(line.host, line.now);
    line.Shuttle();
    line.Run(50);
    EXPECT_TRUE(line.driver.Closed());
    EXPECT_EQ(line.station.CurrentMode(), P50xStation::Mode::Mixed);
    EXPECT_EQ(line.host.garbage, 0u);
    EXPECT_TRUE(line.host.failures.empty());
}

}  // namespace
}  // namespace tamo::test
