// For every row of the protocol table, through SIM and its emulated station: a newer speed
// for a locomotive always reaches the station, however fast the keys come, and a Stop in the
// middle of a sweep leaves the screen as the station has it and no output on after the Go.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/sim_transport.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo {
void PrintTo(const ProtocolRow& row, std::ostream* out);
}  // namespace tamo

namespace tamo::test {
namespace {

template <typename Check>
bool LayoutShows(Check check, int boundMs = 6000) {
    return WaitFor(
        [&] {
            bool shown = false;
            InspectSimLayout([&](const SimLayout& layout) { shown = check(layout); });
            return shown;
        },
        boundMs);
}

class TurnoutLanes : public testing::TestWithParam<ProtocolRow> {};

// Ten speed keys in a row, each replacing the one before while it waits: the last one's
// speed is what the station ends with (the same as that speed given alone to another loco).
TEST_P(TurnoutLanes, TheLastOfTenSpeedKeysReachesTheStation) {
    const ProtocolRow& row = GetParam();
    const uint32_t channel = TamoOpen("SIM", row.number, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    ASSERT_EQ(TamoGo(channel), 0);
    for (int32_t v = 10; v <= 100; v += 10) ASSERT_EQ(TamoControlLocSpeed(channel, 3, v, 0, 0), 0);
    ASSERT_EQ(TamoControlLocSpeed(channel, 4, 100, 0, 0), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) {
        return l.Loco(4).speed > 0 && l.Loco(3).speed == l.Loco(4).speed && l.Loco(3).forward;
    })) << row.name;
    EXPECT_EQ(TamoQueryLocSpeed(channel, 3), 100);
    EXPECT_EQ(TamoClose(channel), 0u);
}

// Which switches of 1..count the screen shows otherwise than the station has them.
uint32_t Differing(uint32_t channel, uint32_t count) {
    uint32_t differ = 0;
    InspectSimLayout([&](const SimLayout& l) {
        for (uint32_t n = 1; n <= count; ++n)
            if (((TamoQueryTurnout(channel, n) & 1u) != 0) != l.TurnoutThrown(n)) ++differ;
    });
    return differ;
}

TEST_P(TurnoutLanes, AStopDuringASweepLeavesTheScreenAsTheStationAndNoOutputOnAfterGo) {
    const ProtocolRow& row = GetParam();
    const uint32_t channel = TamoOpen("SIM", row.number, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    ASSERT_EQ(TamoGo(channel), 0);
    constexpr uint32_t kCount = 64;
    for (uint32_t n = 1; n <= kCount; ++n) {
        int32_t status = TamoControlTurnout(channel, n, 3, 0);
        ASSERT_TRUE(status == 0 || status == static_cast<int32_t>(TAMO_E_QUEUE_FULL)) << status;
        if (status != 0) {
            ASSERT_TRUE(WaitFor([&] { return TamoControlTurnout(channel, n, 3, 0) == 0; }));
        }
    }
    // Some switches are at the station, most still to come.
    ASSERT_TRUE(LayoutShows([](const SimLayout& l) { return l.TurnoutThrown(2); }));
    ASSERT_EQ(TamoStop(channel), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return !l.PowerOn(); }));
    // Whatever was dropped or refused is shown back as the station has it.
    EXPECT_TRUE(WaitFor([&] { return Differing(channel, kCount) == 0; }, 6000))
        << row.name << ": " << Differing(channel, kCount) << " switches differ";
    ASSERT_EQ(TamoGo(channel), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return l.PowerOn(); }));
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return l.Outputs().OnNow() == 0; }))
        << row.name << ": outputs still on after the Go";
    EXPECT_EQ(Differing(channel, kCount), 0u) << row.name;
    EXPECT_EQ(TamoClose(channel), 0u);
}

std::string RowName(const testing::TestParamInfo<ProtocolRow>& info) {
    return "Protocol" + std::to_string(info.param.number);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, TurnoutLanes,
                         testing::ValuesIn(Protocols().begin(), Protocols().end()), RowName);

}  // namespace
}  // namespace tamo::test
