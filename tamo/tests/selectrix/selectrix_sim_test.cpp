// The Selectrix driver through the library's calls: on the SIM device (a socket pair to the
// emulated central unit) and on a pseudo-terminal served by a station runner, as tools/ does.
#include <gtest/gtest.h>

#include <string>

#include "core/api_internal.h"
#include "core/sim_transport.h"
#include "core/station_runner.h"
#include "pty_station.h"
#include "selectrix/selectrix_protocol.h"
#include "selectrix/selectrix_station.h"
#include "sim/sim_layout.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo::selectrix::test {
namespace {

using tamo::test::WaitFor;

constexpr uint32_t kSelectrix = 11;
// These numbers are the second argument of TamoQueryStatistics. They are plain literals, so the
// compiler will not notice if the library numbers its counters differently.
constexpr uint32_t kAccepted = 1;
constexpr uint32_t kDiscarded = 3;
constexpr uint32_t kPurged = 5;
constexpr uint32_t kWritten = 6;
constexpr uint32_t kRead = 7;

// Polls until check is true for the layout or WaitFor gives up. The result leaves the callback
// through shown, which starts false in each round. The check can run many times, so it should only
// look at the layout.
template <typename Check>
bool LayoutShows(Check check) {
    return WaitFor([&] {
        bool shown = false;
        InspectSimLayout([&](const SimLayout& layout) { shown = check(layout); });
        return shown;
    });
}

// Commands travel to the layout in the background, so their effects there are polled with
// LayoutShows, while return values and the channel's own image are checked directly.
TEST(SelectrixSim, WholeSessionOnTheSimDevice) {
    uint32_t channel = TamoOpen("SIM", kSelectrix, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoQueryState(channel), 0u);
    for (uint32_t g = 1; g <= 2; ++g) EXPECT_EQ(TamoEnableSensorGroup(channel, g), 0);
    EXPECT_EQ(TamoControlLocSpeed(channel, 12, 40, 0, 0), 0);
    EXPECT_EQ(TamoControlLocFunction(channel, 12, 1, 0), 0);
    // Eight switches of address 40, one write.
    for (uint32_t n = 321; n <= 328; ++n) EXPECT_EQ(TamoControlTurnout(channel, n, 3, 0), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) {
        for (uint32_t n = 321; n <= 328; ++n)
            if (!l.TurnoutThrown(n)) return false;
        // Only a speed above zero is asked for, since the bus carries one of 31 steps and the
        // layout need not show exactly 40. The channel's own image, queried further down, does
        // keep the 40.
        return l.Loco(12).speed > 0 && l.Loco(12).forward && l.Loco(12).functions == 1u;
    }));
    // The train runs round the loop of inputs 1..16: groups 1 and 2 show it.
    EXPECT_TRUE(WaitFor([&] {
        // Both groups are combined because the moving train can be in either half of the loop at
        // the moment of the query.
        return (TamoQuerySensorGroup(channel, 1) | TamoQuerySensorGroup(channel, 2)) != 0;
    }));
    EXPECT_EQ(TamoStop(channel), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return !l.PowerOn(); }));
    EXPECT_EQ(TamoQueryState(channel), TAMO_STATE_STOPPED);
    EXPECT_EQ(TamoGo(channel), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return l.PowerOn(); }));
    EXPECT_EQ(TamoQueryLocSpeed(channel, 12), 40);
    EXPECT_EQ(TamoQueryTurnout(channel, 321), 3u);
    // Every command is sent, or merged into another (purged), or still waiting.
    EXPECT_TRUE(WaitFor([&] {
        // The counters settle only once the queue has drained, so the balance is polled and not
        // checked once.
        uint64_t sent = SentCount(channel);
        uint32_t accepted = TamoQueryStatistics(channel, kAccepted);
        return accepted == sent + TamoQueryStatistics(channel, kPurged);
    }));
    // Eight switches in one byte leave seven commands merged away. The bound is a minimum because
    // the loco's speed and function share a byte as well and may also merge.
    EXPECT_GE(TamoQueryStatistics(channel, kPurged), 7u);
    EXPECT_GT(TamoQueryStatistics(channel, kWritten), 0u);
    EXPECT_GT(TamoQueryStatistics(channel, kRead), 0u);
    EXPECT_EQ(TamoQueryStatistics(channel, kDiscarded), 0u);
    EXPECT_EQ(TamoControlLocSpeed(channel, 12, 0, 0, 0), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return l.Loco(12).speed == 0; }));
    EXPECT_EQ(TamoClose(channel), 0u);
}

// Switches 513 to 768 fill the 32 addresses 64 to 95. With one write for each address, 256
// commands leave 256 - 32 = 224 purged. If an address went out early with only some of its
// switches, a second write would follow and the count would fall short.
TEST(SelectrixSim, ASweepThroughTheQueueIsOneWritePerAddress) {
    uint32_t channel = TamoOpen("SIM", kSelectrix, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    // Taken before the sweep so that only the sweep's own merges are counted.
    uint32_t purged = TamoQueryStatistics(channel, kPurged);
    for (uint32_t n = 513; n <= 768; ++n) EXPECT_EQ(TamoControlTurnout(channel, n, 3, 0), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) {
        for (uint32_t n = 513; n <= 768; ++n)
            if (!l.TurnoutThrown(n)) return false;
        return true;
    }));
    EXPECT_EQ(TamoQueryStatistics(channel, kPurged) - purged, 224u);
    // The low bit of the value is the position: 3 throws the switch and 2 sets it back, so this
    // sweep must clear every bit that the first one set.
    for (uint32_t n = 513; n <= 768; ++n) EXPECT_EQ(TamoControlTurnout(channel, n, 2, 0), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) {
        for (uint32_t n = 513; n <= 768; ++n)
            if (l.TurnoutThrown(n)) return false;
        return true;
    }));
    EXPECT_EQ(TamoClose(channel), 0u);
}

// Usable addresses end at 103. Loco 104 is one too many, and switch 833 would be output 1 of
// address 104. The loco byte has room for two functions, light (0x1) and horn (0x2), so 0x4 has no
// bit to go to.
TEST(SelectrixSim, RefusesWhatTheBusCannotCarry) {
    uint32_t channel = TamoOpen("SIM", kSelectrix, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoControlLocSpeed(channel, 104, 10, 0, 0), static_cast<int32_t>(TAMO_E_RANGE));
    EXPECT_EQ(TamoControlTurnout(channel, 833, 3, 0), static_cast<int32_t>(TAMO_E_RANGE));
    EXPECT_EQ(TamoControlLocFunction(channel, 3, 0x4, 0),
              static_cast<int32_t>(TAMO_E_NOT_SUPPORTED));
    // Each refused call counts as discarded, and the channel is new, so the three calls above give
    // exactly 3.
    EXPECT_EQ(TamoQueryStatistics(channel, kDiscarded), 3u);
    EXPECT_EQ(TamoClose(channel), 0u);
}

// Takes the line settings from the driver itself, so that both ends of the pseudo-terminal agree
// without a second copy of them here.
struct PtyStation : tamo::test::PtyStation<SelectrixStation> {
    PtyStation()
        : tamo::test::PtyStation<SelectrixStation>(MakeSelectrixDriver(DeviceKind::Pts).line) {}
};

TEST(SelectrixPty, DriverAndCentralUnitOverAPseudoTerminal) {
    PtyStation pty;
    ASSERT_GE(pty.master, 0);
    // The station must be served before TamoOpen, because opening needs an answer from the
    // interface, as the silent case below shows.
    ASSERT_TRUE(pty.runner->Start());
    uint32_t channel = TamoOpen(pty.deviceName.c_str(), kSelectrix, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoEnableSensorGroup(channel, 1), 0);
    EXPECT_EQ(TamoControlLocSpeed(channel, 50, -127, 0, 0), 0);
    // Switch 97 is output 1 of address 12, since 12 * 8 + 1 = 97. The bus write further down uses
    // the same address.
    EXPECT_EQ(TamoControlTurnout(channel, 97, 3, 0), 0);
    // Once the runner has started, the layout is read through Look and changed through
    // WithStation. Keep to that in new checks.
    EXPECT_TRUE(
        WaitFor([&] { return pty.Look([&] { return pty.layout.Loco(50).speed == 127; }); }));
    // Needs no wait of its own: direction and speed share one byte, so they arrive together.
    EXPECT_FALSE(pty.Look([&] { return pty.layout.Loco(50).forward; }));
    EXPECT_TRUE(WaitFor([&] { return pty.Look([&] { return pty.layout.TurnoutThrown(97); }); }));
    // Another device on the bus: a switch of the same address, the loco, an input.
    pty.runner->WithStation([&](Station&) {
        // 0x81 has bits 0 and 7 set: switch 97 stays thrown and switch 104 (12 * 8 + 8) is new.
        pty.station.WriteFromBus(12, 0x81);
        pty.layout.SetInput(2, true, kOriginKeys);
    });
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnout(channel, 104) == 1u; }));
    // The bit of switch 97 did not change, so it keeps the commanded value 3, while switch 104,
    // learnt from the bus, reads 1.
    EXPECT_EQ(TamoQueryTurnout(channel, 97), 3u);
    // Input 2 is bit 1 on the bus and, with the bit order reversed, bit 6 (0x40) in the library's
    // group.
    EXPECT_TRUE(WaitFor([&] { return (TamoQuerySensorGroup(channel, 1) & 0x40u) != 0; }));
    // 0x45 is step 5 (0x05) forward with the light on (0x40). The driver sees only the step, so
    // the speed it reports is SpeedOfStep(5).
    pty.runner->WithStation([&](Station&) { pty.station.WriteFromBus(50, 0x45); });
    EXPECT_TRUE(WaitFor([&] { return TamoQueryLocSpeed(channel, 50) == SpeedOfStep(5); }));
    EXPECT_EQ(TamoQueryLocFunction(channel, 50), 1u);
    pty.runner->WithStation([&](Station&) { pty.layout.SetPower(false, kOriginKeys); });
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(channel) == TAMO_STATE_STOPPED; }));
    EXPECT_EQ(TamoClose(channel), 0u);
}

TEST(SelectrixPty, SilentInterfaceIsNotResponding) {
    PtyStation pty;
    ASSERT_GE(pty.master, 0);
    // Set before the runner starts, so that not even the first request gets an answer.
    pty.station.SetSilent(true);
    ASSERT_TRUE(pty.runner->Start());
    EXPECT_EQ(TamoOpen(pty.deviceName.c_str(), kSelectrix, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
}

}  // namespace
}  // namespace tamo::selectrix::test
