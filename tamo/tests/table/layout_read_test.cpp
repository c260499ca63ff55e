// What every row does with a layout that was set before the program started: a locomotive
// driven elsewhere and switches thrown elsewhere are read from the station once the program
// watches them, the first speed step starts from the station's speed and changes nothing else,
// and a switch set here keeps the ones another device set. Rows that cannot read say so here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/sim_transport.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo::test {
namespace {

constexpr uint32_t kMarklin6050 = 1;
constexpr uint32_t kMarklin6023 = 4;
constexpr uint32_t kSelectrix = 11;
constexpr uint32_t kLoco = 10;
constexpr uint32_t kMarkerLoco = 12;
constexpr int32_t kElsewhereSpeed = 80;
constexpr uint32_t kLightAndF1 = 0x3;
constexpr int kReadBoundMs = 10000;  // a bound for a loaded machine, never a figure

bool CanRead(uint32_t protocol) {
    return protocol != kMarklin6050 && protocol != kMarklin6023;
}

// Two switches thrown elsewhere, on addresses no decoder or sensor of the test uses (Selectrix:
// bus addresses 3 and 12, XpressNet groups 6 and 24; the loop's sensors are on the first), and
// one set here beside the first (on Selectrix in the same byte).
struct Switches {
    uint32_t thrownElsewhere[2];
    uint32_t setHere;
};
Switches SwitchesOf(uint32_t protocol) {
    (void)protocol;
    return {{27, 100}, 28};
}

template <typename Check>
bool LayoutShows(Check check) {
    return WaitFor([&] {
        bool shown = false;
        InspectSimLayout([&](const SimLayout& layout) { shown = check(layout); });
        return shown;
    });
}

SimLoco LocoOnLayout(uint32_t address) {
    SimLoco loco;
    InspectSimLayout([&](const SimLayout& layout) { loco = layout.Loco(address); });
    return loco;
}

class LayoutRead : public testing::TestWithParam<ProtocolRow> {};

TEST_P(LayoutRead, ALocomotiveAndSwitchesSetElsewhereAreReadAndKept) {
    const ProtocolRow& row = GetParam();
    const Switches sw = SwitchesOf(row.number);
    // The layout as another controller left it before the program started.
    auto keep = KeepSimLayout();
    ASSERT_TRUE(ChangeSimLayout([&](SimLayout& l) {
        l.SetTurnout(sw.thrownElsewhere[0], true, kOriginKeys);
        l.SetTurnout(sw.thrownElsewhere[1], true, kOriginKeys);
        l.SetLocoSpeed(kLoco, kElsewhereSpeed, kOriginKeys);
        l.SetLocoFunctions(kLoco, kLightAndF1, kOriginKeys);
    }));
    const uint8_t stationSpeed = LocoOnLayout(kLoco).speed;

    const uint32_t channel = TamoOpen("SIM", row.number, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    ASSERT_EQ(TamoWatchTurnouts(channel, 1, 256), 0);
    ASSERT_EQ(TamoWatchLoc(channel, 0, kLoco), 0);
    ASSERT_TRUE(WaitFor([&] { return TamoQueryLocRead(channel, kLoco) == 1; })) << "never read";

    int32_t speed = TamoQueryLocSpeed(channel, kLoco);
    uint32_t bits = TamoQueryLocFunction(channel, kLoco);
    if (CanRead(row.number)) {
        // The station's own steps: within one of its coarsest (14 steps) of what it drives.
        EXPECT_LE(std::abs(speed - kElsewhereSpeed), 10) << speed;
        EXPECT_EQ(bits & kLightAndF1, kLightAndF1);
        for (uint32_t n : sw.thrownElsewhere)
            // The reads go one by one at the line's pace: switch 100 comes after 99 others.
            EXPECT_TRUE(
                WaitFor([&] { return (TamoQueryTurnout(channel, n) & 1) == 1; }, kReadBoundMs))
                << "switch " << n;
    } else {
        // Nothing can be read back: the image shows what was sent from here, nothing yet.
        EXPECT_EQ(speed, 0);
        EXPECT_EQ(bits, 0u);
    }

    // The program's first PgUp: one step up from what it shows, the functions as they are.
    ASSERT_EQ(TamoControlLocSpeed(channel, kLoco, speed + 1, 0, 0), 0);
    ASSERT_EQ(TamoControlLocFunction(channel, kLoco, bits, 0), 0);
    ASSERT_EQ(TamoControlTurnout(channel, sw.setHere, 3, 0), 0);
    // A locomotive after it in the same lane: once it runs, the station has had the first.
    ASSERT_EQ(TamoControlLocSpeed(channel, kMarkerLoco, 20, 0, 0), 0);
    ASSERT_TRUE(LayoutShows([](const SimLayout& l) { return l.Loco(kMarkerLoco).speed > 0; }));
    ASSERT_TRUE(LayoutShows([&](const SimLayout& l) { return l.TurnoutThrown(sw.setHere); }));

    const SimLoco after = LocoOnLayout(kLoco);
    if (CanRead(row.number)) {
        EXPECT_TRUE(after.forward);
        EXPECT_LE(std::abs(static_cast<int>(after.speed) - static_cast<int>(stationSpeed)), 10)
            << "the first step went from " << int{stationSpeed} << " to " << int{after.speed};
        EXPECT_EQ(after.functions & kLightAndF1, kLightAndF1) << "functions changed";
    }
    InspectSimLayout([&](const SimLayout& l) {
        EXPECT_TRUE(l.TurnoutThrown(sw.thrownElsewhere[0]))
            << "a switch set elsewhere was put back";
    });
    EXPECT_EQ(TamoClose(channel), 0u);
}

// Selectrix: a switch on the bus address of a watched decoder or of a sensor group is no
// turnout; writing it would change that device's byte.
TEST(LayoutReadSelectrix, SwitchesSharingABusAddressAreRefused) {
    const uint32_t channel = TamoOpen("SIM", kSelectrix, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    ASSERT_EQ(TamoEnableSensorGroup(channel, 3), 0);  // bus address 2
    ASSERT_EQ(TamoWatchLoc(channel, 0, kLoco), 0);
    // Once the decoder is read, the channel has handed the driver the group and the slot.
    ASSERT_TRUE(WaitFor([&] { return TamoQueryLocRead(channel, kLoco) == 1; }));
    EXPECT_EQ(TamoControlTurnout(channel, 17, 3, 0), static_cast<int32_t>(TAMO_E_SHARED_ADDRESS));
    EXPECT_EQ(TamoControlTurnout(channel, 8 * kLoco + 1, 3, 0),
              static_cast<int32_t>(TAMO_E_SHARED_ADDRESS));
    EXPECT_EQ(TamoControlTurnout(channel, 8 * kLoco + 8, 2, 0),
              static_cast<int32_t>(TAMO_E_SHARED_ADDRESS));
    EXPECT_EQ(TamoControlTurnout(channel, 8 * kLoco + 9, 3, 0), 0);
    // The slot given another address frees its old one.
    ASSERT_EQ(TamoWatchLoc(channel, 0, kLoco + 2), 0);
    EXPECT_EQ(TamoControlTurnout(channel, 8 * kLoco + 1, 3, 0), 0);
    EXPECT_EQ(TamoClose(channel), 0u);
}

std::string RowName(const testing::TestParamInfo<ProtocolRow>& info) {
    return "Protocol" + std::to_string(info.param.number);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, LayoutRead,
                         testing::ValuesIn(Protocols().begin(), Protocols().end()), RowName);

}  // namespace
}  // namespace tamo::test
