// The LocoNet driver through the library's calls: on the SIM device (a socket pair to the
// emulated station) and on a pseudo-terminal served by a station runner, as tools/ does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/published_image.h"
#include "core/station_runner.h"
#include "loconet/loconet_driver.h"
#include "loconet/loconet_station.h"
#include "pty_station.h"
#include "sim/sim_layout.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo::loconet::test {
namespace {

// Runs whole sessions through the public calls, first on the built-in SIM device and then on a
// pseudo-terminal whose other end a station runner serves. The number here is the interface type
// given to TamoOpen, which returns 0 on failure and leaves the reason in TamoErrno. Channel and
// station work alongside the test, so effects on the other side are awaited with WaitFor, and the
// pseudo-terminal's layout is reached through WithStation or Look while the runner is active. The
// runner must be started before TamoOpen, since opening needs the station's answers.
constexpr uint32_t kLocoNet = 16;

using tamo::test::WaitFor;

TEST(LoconetSim, WholeSessionOnTheSimDevice) {
    uint32_t channel = TamoOpen("SIM", kLocoNet, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoQueryState(channel), 0u);
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 20, 0, 0), 0);
    EXPECT_EQ(TamoControlLocFunction(channel, 3, 1, 0), 0);
    EXPECT_EQ(TamoControlTurnout(channel, 5, 3, 0), 0);
    // Read without waiting: the image takes a command at the call, before the station has seen it.
    EXPECT_EQ(TamoQueryTurnout(channel, 5), 3u);
    // A turnout not yet on the wire when Stop goes out would be dropped.
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnoutsPending(channel) == 0; }));
    EXPECT_EQ(TamoStop(channel), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(channel) == TAMO_STATE_STOPPED; }));
    EXPECT_EQ(TamoGo(channel), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(channel) == 0u; }));
    // Stop and Go leave the image's speed, functions and turnouts as they were.
    EXPECT_EQ(TamoQueryLocSpeed(channel, 3), 20);
    EXPECT_EQ(TamoQueryLocFunction(channel, 3), 1u);
    EXPECT_EQ(TamoQueryTurnout(channel, 5), 3u);
    // Every control that went out was accepted; bytes went both ways.
    EXPECT_GT(TamoQueryStatistics(channel, kBytesWritten), 0u);
    EXPECT_GT(TamoQueryStatistics(channel, kBytesRead), 0u);
    EXPECT_EQ(TamoQueryStatistics(channel, kDiscarded), 0u);
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 0, 0, 0), 0);
    EXPECT_EQ(TamoClose(channel), 0u);
}

TEST(LoconetSim, RangeErrorsAreRefusedAtTheCall) {
    uint32_t channel = TamoOpen("SIM", kLocoNet, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    // The control calls return a signed result while the error codes are unsigned, hence the cast.
    // Speed 200 is beyond 127, and turnouts count from 1.
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 200, 0, 0), static_cast<int32_t>(TAMO_E_RANGE));
    EXPECT_EQ(TamoControlTurnout(channel, 0, 3, 0), static_cast<int32_t>(TAMO_E_RANGE));
    EXPECT_EQ(TamoClose(channel), 0u);
}

// Takes the line settings from the driver made for a pseudo-terminal, so that both ends agree on
// them.
struct PtyStation : tamo::test::PtyStation<LoconetStation> {
    PtyStation()
        : tamo::test::PtyStation<LoconetStation>(MakeLoconetDriver(DeviceKind::Pts).line) {}
};

TEST(LoconetPty, DriverAndStationOverAPseudoTerminal) {
    PtyStation pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(pty.runner->Start());
    // The runner is already at work, so the input is set under WithStation; it must be on before
    // the open.
    pty.runner->WithStation([&](Station&) { pty.layout.SetInput(10, true, kOriginKeys); });
    uint32_t channel = TamoOpen(pty.deviceName.c_str(), kLocoNet, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    // The interrogation at open brings the input already on.
    EXPECT_TRUE(WaitFor([&] { return TamoQuerySensorGroup(channel, 2) == 0x40u; }));
    EXPECT_EQ(TamoControlLocSpeed(channel, 1234, -30, 0, 0), 0);
    EXPECT_EQ(TamoControlTurnout(channel, 12, 3, 0), 0);
    EXPECT_TRUE(
        WaitFor([&] { return pty.Look([&] { return pty.layout.Loco(1234).speed == 30; }); }));
    // Read without waiting, so the direction must be at the layout by the time the speed is.
    EXPECT_FALSE(pty.Look([&] { return pty.layout.Loco(1234).forward; }));
    EXPECT_TRUE(WaitFor([&] { return pty.Look([&] { return pty.layout.TurnoutThrown(12); }); }));
    // Changes at the station reach the program.
    pty.runner->WithStation([&](Station&) {
        pty.layout.SetTurnout(12, false, kOriginKeys);
        pty.layout.SetPower(false, kOriginKeys);
    });
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnout(channel, 12) == 0u; }));
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(channel) == TAMO_STATE_STOPPED; }));
    EXPECT_EQ(TamoClose(channel), 0u);
    // Closing gave the slot back.
    bool common = pty.Look([&] {
        // Looked up by address, since the test does not know the slot. There is no wait here: the
        // release must have reached the station when TamoClose returns. If no slot holds 1234 the
        // result is false.
        for (uint8_t s = 1; s <= kLastLocoSlot; ++s)
            if (pty.station.SlotAt(s).address == 1234)
                return (pty.station.SlotAt(s).stat1 & kStatusMask) == kStatusCommon;
        return false;
    });
    EXPECT_TRUE(common);
}

TEST(LoconetPty, SilentStationIsNotResponding) {
    PtyStation pty;
    ASSERT_GE(pty.master, 0);
    // Set before the runner starts, so nothing else is using the station yet.
    pty.station.SetSilent(true);
    ASSERT_TRUE(pty.runner->Start());
    EXPECT_EQ(TamoOpen(pty.deviceName.c_str(), kLocoNet, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
}

TEST(LoconetPty, LostLineIsReported) {
    PtyStation pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(pty.runner->Start());
    uint32_t channel = TamoOpen(pty.deviceName.c_str(), kLocoNet, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    // The runner goes first, so that it is not using the descriptor when it is closed.
    pty.runner->Stop();
    ::close(pty.master);
    // The number may be given to another file once closed, so it must not be kept.
    pty.master = -1;
    // The loss is noticed some time after the close, and calls may still be accepted until then,
    // so the control is repeated until it reports the lost line.
    EXPECT_TRUE(WaitFor([&] {
        return TamoControlLocSpeed(channel, 3, 1, 0, 0) == static_cast<int32_t>(TAMO_E_LINE_LOST);
    }));
    TamoClose(channel);
}

}  // namespace
}  // namespace tamo::loconet::test
