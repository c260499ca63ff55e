// The XpressNet driver through the library's calls: on the SIM device (a socket pair to the
// emulated station) and on a pseudo-terminal served by a station runner, as tools/ does, with
// the interface found by the probe at its own rate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/station_runner.h"
#include "pty_station.h"
#include "sim/sim_layout.h"
#include "tamo.h"
#include "test_support.h"
#include "xpressnet/xpressnet_protocol.h"
#include "xpressnet/xpressnet_station.h"

namespace tamo::xpressnet::test {
namespace {

// Drives the library's calls end to end against an emulated station, first through the SIM device
// names and then through a pseudo-terminal that a station runner serves. A control call can return
// before the station has acted on it, so the tests poll with WaitFor for state that has to travel
// over the line. On the pseudo-terminal the runner must be started before TamoOpen, because
// opening probes the line and needs an answer. From then on the runner works on the layout too, so
// the tests read it through Look and change it inside WithStation.
constexpr uint32_t kLenz = 2;

using tamo::test::WaitFor;

TEST(XpressnetSim, WholeSessionOnTheSimDevice) {
    uint32_t channel = TamoOpen("SIM", kLenz, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoQueryState(channel), 0u);
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 20, 0, 0), 0);
    EXPECT_EQ(TamoControlLocFunction(channel, 3, 1, 0), 0);
    EXPECT_EQ(TamoControlTurnout(channel, 5, 3, 0), 0);
    // The commanding channel reads back the 3 it was given. A channel that learns a thrown turnout
    // from the station reads 1 instead, as the two-channel test shows.
    EXPECT_EQ(TamoQueryTurnout(channel, 5), 3u);
    // A turnout not yet on the wire when Stop goes out would be dropped.
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnoutsPending(channel) == 0; }));
    EXPECT_EQ(TamoStop(channel), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(channel) == TAMO_STATE_STOPPED; }));
    EXPECT_EQ(TamoGo(channel), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(channel) == 0u; }));
    // Stop and Go must leave the channel's picture of speed, functions and turnouts untouched.
    EXPECT_EQ(TamoQueryLocSpeed(channel, 3), 20);
    EXPECT_EQ(TamoQueryLocFunction(channel, 3), 1u);
    EXPECT_EQ(TamoQueryTurnout(channel, 5), 3u);
    EXPECT_GT(TamoQueryStatistics(channel, 6), 0u);
    EXPECT_GT(TamoQueryStatistics(channel, 7), 0u);
    EXPECT_EQ(TamoQueryStatistics(channel, 3), 0u);
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 0, 0, 0), 0);
    EXPECT_EQ(TamoClose(channel), 0u);
}

TEST(XpressnetSim, TwoChannelsOnOneLayoutSeeEachOther) {
    // As "SIM:L SIM:L": the second interface's turnout and power reach the first.
    uint32_t a = TamoOpen("SIM", kLenz, 0);
    ASSERT_NE(a, 0u) << TamoQueryErrorText(TamoErrno);
    uint32_t b = TamoOpen("SIM1", kLenz, 0);
    ASSERT_NE(b, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoControlTurnout(b, 21, 3, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnout(a, 21) == 1u; }));
    EXPECT_EQ(TamoStop(b), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(a) == TAMO_STATE_STOPPED; }));
    // Go is given on the channel that did not send Stop, so power is seen to travel both ways: off
    // from b to a, on from a to b.
    EXPECT_EQ(TamoGo(a), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(b) == 0u; }));
    EXPECT_EQ(TamoClose(b), 0u);
    EXPECT_EQ(TamoClose(a), 0u);
}

TEST(XpressnetSim, RangeErrorsAreRefusedAtTheCall) {
    uint32_t channel = TamoOpen("SIM", kLenz, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    // Compared at once, without WaitFor: the refusal is the call's own return value, not something
    // learnt later from the station.
    EXPECT_EQ(TamoControlLocSpeed(channel, 10000, 5, 0, 0), static_cast<int32_t>(TAMO_E_RANGE));
    EXPECT_EQ(TamoControlTurnout(channel, 1025, 3, 0), static_cast<int32_t>(TAMO_E_RANGE));
    EXPECT_EQ(TamoClose(channel), 0u);
}

// The station's line at the rate its interface variant runs.
struct PtyStation : tamo::test::PtyStation<XpressnetStation> {
    explicit PtyStation(StationOptions options = {})
        : tamo::test::PtyStation<XpressnetStation>(Line(options), options) {}
    // Static because the constructor calls it to build the base's arguments, before the base
    // exists. It takes the driver's own pseudo-terminal settings and replaces the baud alone, so
    // both ends agree on the rest of the line and the probe has just the rate to find.
    static LineSettings Line(const StationOptions& options) {
        LineSettings line = MakeXpressnetDriver(DeviceKind::Pts).line;
        line.baud = RateOf(options.variant, options.rate);
        return line;
    }
};

StationOptions Lenz(Variant variant, uint32_t rate = 19200) {
    StationOptions o;
    o.variant = variant;
    o.rate = rate;
    return o;
}

TEST(XpressnetPty, AnLi100IsFoundAtNineThousandSixHundred) {
    PtyStation pty(Lenz(Variant::Li100));
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(pty.runner->Start());
    // Input 10 goes on before the channel is opened, so the group must show a state older than the
    // connection.
    pty.runner->WithStation([&](Station&) { pty.layout.SetInput(10, true, kOriginKeys); });
    uint32_t channel = TamoOpen(pty.deviceName.c_str(), kLenz, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    TamoEnableSensorGroup(channel, 2);
    // Group 2 covers inputs 9 to 16 with the lowest input in the top bit: input 9 would be 0x80,
    // so input 10 is 0x40.
    EXPECT_TRUE(WaitFor([&] { return TamoQuerySensorGroup(channel, 2) == 0x40u; }));
    // The sign carries the direction: -30 reaches the layout as speed 30 with forward false.
    EXPECT_EQ(TamoControlLocSpeed(channel, 1234, -30, 0, 0), 0);
    EXPECT_EQ(TamoControlTurnout(channel, 12, 3, 0), 0);
    EXPECT_TRUE(
        WaitFor([&] { return pty.Look([&] { return pty.layout.Loco(1234).speed == 30; }); }));
    EXPECT_FALSE(pty.Look([&] { return pty.layout.Loco(1234).forward; }));
    EXPECT_TRUE(WaitFor([&] { return pty.Look([&] { return pty.layout.TurnoutThrown(12); }); }));
    // Changes made as if at the station's keys, so the channel can learn of them from the station
    // alone.
    pty.runner->WithStation([&](Station&) {
        pty.layout.SetTurnout(12, false, kOriginKeys);
        pty.layout.SetPower(false, kOriginKeys);
    });
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnout(channel, 12) == 0u; }));
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(channel) == TAMO_STATE_STOPPED; }));
    EXPECT_EQ(TamoClose(channel), 0u);
    // Turnout 12 was switched on through this channel; once the channel is closed its output must
    // not be left on.
    EXPECT_EQ(pty.Look([&] { return pty.station.OutputsOn(); }), 0u);
}

TEST(XpressnetPty, AnLi101FIsFoundAtItsSetRate) {
    PtyStation pty(Lenz(Variant::Li101F, 115200));
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(pty.runner->Start());
    uint32_t channel = TamoOpen(pty.deviceName.c_str(), kLenz, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 50, 0, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return pty.Look([&] { return pty.layout.Loco(3).speed == 50; }); }));
    EXPECT_EQ(TamoClose(channel), 0u);
}

TEST(XpressnetPty, SilentStationIsNotRespondingAndSaysWhichRatesItTried) {
    PtyStation pty;
    ASSERT_GE(pty.master, 0);
    // Set before the runner starts, so that not even the first probe gets an answer.
    pty.station.SetSilent(true);
    ASSERT_TRUE(pty.runner->Start());
    EXPECT_EQ(TamoOpen(pty.deviceName.c_str(), kLenz, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
    EXPECT_NE(
        std::string(TamoQueryErrorText(TamoErrno)).find("19200, 9600, 38400, 57600 or 115200 baud"),
        std::string::npos)
        << TamoQueryErrorText(TamoErrno);
}

TEST(XpressnetPty, LostLineIsReported) {
    PtyStation pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(pty.runner->Start());
    uint32_t channel = TamoOpen(pty.deviceName.c_str(), kLenz, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    // The runner is stopped before its descriptor is closed, so it cannot go on using a number the
    // system may hand out again.
    pty.runner->Stop();
    ::close(pty.master);
    pty.master = -1;
    // The loss is noticed some time after the close, so the call is repeated until it returns the
    // error; earlier tries may still be accepted.
    EXPECT_TRUE(WaitFor([&] {
        return TamoControlLocSpeed(channel, 3, 1, 0, 0) == static_cast<int32_t>(TAMO_E_LINE_LOST);
    }));
    TamoClose(channel);
}

}  // namespace
}  // namespace tamo::xpressnet::test
