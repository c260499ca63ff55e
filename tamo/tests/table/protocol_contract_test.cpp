// What every row of the protocol table keeps: a driver for every kind of device and an
// emulated station, and through SIM every kind of control reaches that station's layout,
// sensor reports come back, and the channel closes.
// A row that misses a driver or a station fails here; it is never skipped.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "core/driver.h"
#include "core/published_image.h"
#include "core/sim_transport.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo {
// Names a row in the test's output.
void PrintTo(const ProtocolRow& row, std::ostream* out);
void PrintTo(const ProtocolRow& row, std::ostream* out) {
    *out << row.number << " " << row.name;
}
}  // namespace tamo

namespace tamo::test {
namespace {

constexpr DeviceKind kEveryDevice[] = {DeviceKind::Com, DeviceKind::Usb, DeviceKind::Acm,
                                       DeviceKind::Ama, DeviceKind::Pts, DeviceKind::Sim};

class ProtocolContract : public testing::TestWithParam<ProtocolRow> {};

TEST_P(ProtocolContract, HasADriverForEveryDeviceAndAStation) {
    const ProtocolRow& row = GetParam();
    ASSERT_NE(row.driver, nullptr) << row.name << " has no driver";
    ASSERT_NE(row.station, nullptr) << row.name << " has no emulated station";
    EXPECT_NE(row.name, nullptr);
    EXPECT_TRUE(row.letter >= 'A' && row.letter <= 'Z') << row.letter;
    for (DeviceKind device : kEveryDevice) {
        SCOPED_TRACE(static_cast<int>(device));
        DriverChoice choice = row.driver(device);
        EXPECT_NE(choice.driver, nullptr);
        EXPECT_GT(choice.line.baud, 0u);
    }
}

// True once the shared simulated layout (what reached the emulated station) satisfies check.
template <typename Check>
bool LayoutShows(Check check) {
    return WaitFor([&] {
        bool shown = false;
        InspectSimLayout([&](const SimLayout& layout) { shown = check(layout); });
        return shown;
    });
}

TEST_P(ProtocolContract, EveryKindOfControlReachesTheEmulator) {
    const ProtocolRow& row = GetParam();
    ASSERT_NE(row.driver, nullptr) << row.name << " has no driver";
    ASSERT_NE(row.station, nullptr) << row.name << " has no emulated station";
    const uint32_t channel = TamoOpen("SIM", row.number, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    auto stopped = [&] { return (TamoQueryState(channel) & TAMO_STATE_STOPPED) != 0; };

    EXPECT_EQ(TamoStop(channel), 0);
    EXPECT_TRUE(stopped());
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return !l.PowerOn(); })) << "Stop";
    EXPECT_EQ(TamoGo(channel), 0);
    EXPECT_FALSE(stopped());
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return l.PowerOn(); })) << "Go";

    EXPECT_EQ(TamoControlTurnout(channel, 5, 3, 0), 0);
    EXPECT_EQ(TamoQueryTurnout(channel, 5) & 1u, 1u);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return l.TurnoutThrown(5); })) << "thrown";
    EXPECT_EQ(TamoControlTurnout(channel, 5, 2, 0), 0);
    EXPECT_EQ(TamoQueryTurnout(channel, 5) & 1u, 0u);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return !l.TurnoutThrown(5); })) << "straight";
    // Every output switched on is switched off again at the rails (a protocol whose turnouts
    // take no pulses, as Selectrix's, switches none on).
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return l.Outputs().OnNow() == 0; }))
        << "outputs off";

    EXPECT_EQ(TamoControlLocSpeed(channel, 3, -40, 0, 0), 0);
    EXPECT_EQ(TamoQueryLocSpeed(channel, 3), -40);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) {
        return l.Loco(3).speed > 0 && !l.Loco(3).forward;
    })) << "backwards";
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 40, 0, 0), 0);
    EXPECT_EQ(TamoQueryLocSpeed(channel, 3), 40);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) {
        return l.Loco(3).speed > 0 && l.Loco(3).forward;
    })) << "forwards";
    EXPECT_EQ(TamoControlLocFunction(channel, 3, 0x3, 0), 0);
    EXPECT_EQ(TamoQueryLocFunction(channel, 3), 0x3u);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return (l.Loco(3).functions & 0x1F) == 0x3; }))
        << "functions";

    // The locomotive now stands on the loop's first input, in group 1; its report comes back.
    EXPECT_EQ(TamoEnableSensorGroup(channel, 1), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQuerySensorGroup(channel, 1) != 0; })) << "sensor group";

    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 0, 0, 0), 0);
    EXPECT_TRUE(LayoutShows([](const SimLayout& l) { return l.Loco(3).speed == 0; })) << "standing";

    EXPECT_GT(TamoQueryStatistics(channel, kBytesWritten), 0u);
    EXPECT_GT(TamoQueryStatistics(channel, kBytesRead), 0u);
    EXPECT_EQ(TamoQueryStatistics(channel, kDiscarded), 0u);
    EXPECT_EQ(TamoClose(channel), 0u);
    EXPECT_EQ(TamoQueryState(channel), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_BAD_HANDLE);
}

std::string RowName(const testing::TestParamInfo<ProtocolRow>& info) {
    return "Protocol" + std::to_string(info.param.number);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, ProtocolContract,
                         testing::ValuesIn(Protocols().begin(), Protocols().end()), RowName);

}  // namespace
}  // namespace tamo::test
