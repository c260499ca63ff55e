// The SIM device with the library's own drivers and stations.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/api_internal.h"
#include "core/driver.h"
#include "core/published_image.h"
#include "tamo.h"
#include "test_driver.h"
#include "test_support.h"

namespace tamo::test {
namespace {

constexpr uint32_t kIntellibox = 18;

TEST(SimDevice, IntelliboxRunsThroughTheSimulatedStation) {
    uint32_t channel = TamoOpen("SIM", kIntellibox, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    uint32_t written = TamoQueryStatistics(channel, kBytesWritten);
    EXPECT_GT(written, 0u);
    EXPECT_GT(TamoQueryStatistics(channel, kBytesRead), 0u);
    EXPECT_EQ(TamoControlTurnout(channel, 5, 3, 0), 0);
    EXPECT_EQ(TamoQueryTurnout(channel, 5), 3u);
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 20, 0, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryStatistics(channel, kBytesWritten) > written; }));
    EXPECT_EQ(TamoQueryLocSpeed(channel, 3), 20);
    EXPECT_EQ(TamoClose(channel), 0u);
}

TEST(SimDevice, EverySimChannelIsOnTheSameLayout) {
    uint32_t first = TamoOpen("SIM", kIntellibox, 0);
    ASSERT_NE(first, 0u) << TamoQueryErrorText(TamoErrno);
    uint32_t second = TamoOpen("SIM1", kIntellibox, 0);
    ASSERT_NE(second, 0u) << TamoQueryErrorText(TamoErrno);
    // Thrown from one interface, the other station reports it as a change made elsewhere.
    EXPECT_EQ(TamoControlTurnout(first, 7, 3, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnout(second, 7) == 1u; }));
    EXPECT_EQ(TamoClose(second), 0u);
    EXPECT_EQ(TamoClose(first), 0u);
}

TEST(SimDevice, CallsFromSeveralThreadsWhileTheChannelCloses) {
    uint32_t channel = TamoOpen("SIM", kIntellibox, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    std::vector<std::thread> callers;
    callers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Whatever each call answers, none may crash, hang or race with the close.
                TamoControlLocSpeed(channel, 1 + static_cast<uint32_t>(t), i % 100, 0, 0);
                // Few enough turnouts that the station's FIFO (one command on the rails every
                // 25 ms) takes what is left queued at the close within the close's bound.
                TamoControlTurnout(channel, 1 + static_cast<uint32_t>(i % 16), 2 + (i & 1), 0);
                TamoQueryTurnout(channel, 1 + static_cast<uint32_t>(i % 16));
                TamoQueryLocSpeed(channel, 1);
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return TamoQueryStatistics(channel, kAccepted) > 100; }));
    EXPECT_EQ(TamoClose(channel), 0u);
    for (auto& c : callers) c.join();
    EXPECT_EQ(TamoGo(channel), static_cast<int32_t>(TAMO_E_BAD_HANDLE));
}

DriverChoice MakeTestDriver(DeviceKind) {
    return {std::make_unique<TestDriver>(), LineSettings{}};
}

TEST(SimDevice, ProtocolWithoutAStationIsNotAvailable) {
    // A driver with no emulated station behind it.
    const ProtocolFactories factories{MakeTestDriver, nullptr};
    EXPECT_EQ(OpenDevice("SIM", 40, &factories), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NOT_AVAILABLE);
    EXPECT_STREQ(TamoQueryErrorText(TamoErrno),
                 "SIM: there is no simulated station for protocol 40");
}

TEST(SimDevice, ProtocolWithoutADriverIsNotAvailable) {
    EXPECT_EQ(TamoOpen("SIM", 33, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NOT_AVAILABLE);
    EXPECT_STREQ(TamoQueryErrorText(TamoErrno), "SIM: protocol 33 is not supported by the library");
}

}  // namespace
}  // namespace tamo::test
