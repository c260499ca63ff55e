// LocoNet over TCP against korvan-station serving its LocoNet station as an LbServer: the
// whole open and every kind of control through one console, two consoles on one LbServer
// seeing each other's changes, and the server going away and coming back.
#include <gtest/gtest.h>

#include <string>

#include "net_test_support.h"
#include "tamo.h"

namespace tamo::test {
namespace {

constexpr uint32_t kLoconet = 16;

class LbServerConsoles : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(station_.Url().empty()) << "korvan-station did not say where it serves";
        folder_.Write("NET1 " + station_.Url() + "\n");
    }
    uint32_t Open() {
        uint32_t channel = TamoOpen("NET1", kLoconet, 0);
        EXPECT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
        return channel;
    }
    NetStation station_{"D", "lbserver"};
    NetFolder folder_;
};

TEST_F(LbServerConsoles, ControlsReachTheStationAndItsReportsComeBack) {
    const uint32_t channel = Open();
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(TamoGo(channel), 0);
    EXPECT_EQ(TamoControlTurnout(channel, 7, 3, 0), 0);
    EXPECT_FALSE(station_.Process().LineWith("PC B0 06").empty()) << "the switch request";
    EXPECT_EQ(TamoEnableSensorGroup(channel, 1), 0);
    station_.Process().Type("s 3 on");
    EXPECT_TRUE(WaitFor([&] { return (TamoQuerySensorGroup(channel, 1) & 0x20) != 0; }, 3000));
    station_.Process().Type("stop");
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(channel) & TAMO_STATE_STOPPED) != 0; }, 3000));
    EXPECT_EQ(TamoControlLocSpeed(channel, 10, 40, 0, 0), 0);
    EXPECT_FALSE(station_.Process().LineWith("PC BF 00 0A").empty()) << "the slot request";
    EXPECT_EQ(TamoClose(channel), 0u);
}

TEST_F(LbServerConsoles, TwoConsolesSeeEachOthersChanges) {
    const uint32_t first = Open();
    const uint32_t second = Open();
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    // A switch set on one console shows on the other, as set elsewhere (without bit 1).
    EXPECT_EQ(TamoControlTurnout(first, 12, 3, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryTurnout(second, 12) & 1u) == 1u; }, 3000));
    EXPECT_EQ(TamoControlTurnout(second, 12, 2, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryTurnout(first, 12) & 1u) == 0u; }, 3000));
    // Power from either console.
    EXPECT_EQ(TamoStop(first), 0);
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(second) & TAMO_STATE_STOPPED) != 0; }, 3000));
    EXPECT_EQ(TamoGo(second), 0);
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(first) & TAMO_STATE_STOPPED) == 0; }, 3000));
    // A sensor input both enabled (input 9 is the top bit of group 2).
    EXPECT_EQ(TamoEnableSensorGroup(first, 2), 0);
    EXPECT_EQ(TamoEnableSensorGroup(second, 2), 0);
    station_.Process().Type("s 9 on");
    EXPECT_TRUE(WaitFor([&] { return (TamoQuerySensorGroup(first, 2) & 0x80) != 0; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return (TamoQuerySensorGroup(second, 2) & 0x80) != 0; }, 3000));
    // One console ending leaves the other driving.
    EXPECT_EQ(TamoClose(first), 0u);
    EXPECT_EQ(TamoControlTurnout(second, 13, 3, 0), 0);
    EXPECT_FALSE(station_.Process().LineWith("PC B0 0C").empty());
    EXPECT_EQ(TamoQueryState(second) & (TAMO_STATE_LOST | TAMO_STATE_SILENT), 0u);
    EXPECT_EQ(TamoClose(second), 0u);
}

// A locomotive one console drives shows on the other console that has it in a slot: its
// speed, direction and functions as the LocoNet carries them.
TEST_F(LbServerConsoles, ALocomotiveDrivenOnOneConsoleShowsOnTheOther) {
    const uint32_t first = Open();
    const uint32_t second = Open();
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(TamoGo(first), 0);
    EXPECT_EQ(TamoControlLocSpeed(first, 10, 20, 0, 0), 0);
    EXPECT_FALSE(station_.Process().LineWith("PC A0").empty()) << "the first console's speed";
    EXPECT_EQ(TamoWatchLoc(second, 0, 10), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryLocRead(second, 10) == 1; }, 3000));
    EXPECT_TRUE(WaitFor([&] { return TamoQueryLocSpeed(second, 10) == 20; }, 3000))
        << TamoQueryLocSpeed(second, 10);
    // Later changes follow.
    EXPECT_EQ(TamoControlLocSpeed(first, 10, -50, 0, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryLocSpeed(second, 10) == -50; }, 3000))
        << TamoQueryLocSpeed(second, 10);
    EXPECT_EQ(TamoControlLocFunction(first, 10, 1, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryLocFunction(second, 10) == 1u; }, 3000))
        << TamoQueryLocFunction(second, 10);
    EXPECT_EQ(TamoClose(second), 0u);
    EXPECT_EQ(TamoClose(first), 0u);
}

// A locomotive the other console holds is held elsewhere: it is not taken over, the refusal
// puts this console's image back, and the other console keeps driving it.
TEST_F(LbServerConsoles, ALocomotiveHeldByTheOtherConsoleIsNotTaken) {
    const uint32_t first = Open();
    const uint32_t second = Open();
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(TamoGo(first), 0);
    EXPECT_EQ(TamoControlLocSpeed(first, 10, 20, 0, 0), 0);
    EXPECT_FALSE(station_.Process().LineWith("PC A0").empty()) << "the first console's speed";
    EXPECT_EQ(TamoControlLocSpeed(second, 10, 60, 0, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryLocSpeed(second, 10) != 60; }, 3000));
    EXPECT_EQ(TamoQueryLocSpeed(first, 10), 20);
    // The second console's end gives back nothing of the first's: the train runs on.
    EXPECT_EQ(TamoClose(second), 0u);
    station_.Process().Type("show");
    const std::string shown = station_.Process().LineWith("power ");
    EXPECT_NE(shown.find("loco 10 speed +"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("loco 10 speed +0 "), std::string::npos) << shown;
    EXPECT_EQ(TamoControlLocSpeed(first, 10, 30, 0, 0), 0);
    EXPECT_EQ(TamoQueryState(first) & (TAMO_STATE_LOST | TAMO_STATE_SILENT), 0u);
    EXPECT_EQ(TamoClose(first), 0u);
}

// The station tool's refuse key: every SEND is answered SENT ERROR, the switch shows its old
// position again; once it accepts again the same switch reaches the station.
TEST_F(LbServerConsoles, ASwitchTheServerRefusesShowsItsOldPosition) {
    const uint32_t channel = Open();
    ASSERT_NE(channel, 0u);
    station_.Process().Type("refuse on");
    ASSERT_FALSE(station_.Process().LineWith("every SEND is refused").empty());
    EXPECT_EQ(TamoControlTurnout(channel, 7, 3, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryTurnout(channel, 7) & 1u) == 0u; }, 3000));
    station_.Process().Type("refuse off");
    ASSERT_FALSE(station_.Process().LineWith("SENDs go to the net again").empty());
    EXPECT_EQ(TamoControlTurnout(channel, 7, 3, 0), 0);
    EXPECT_FALSE(station_.Process().LineWith("PC B0 06").empty()) << "the switch request";
    EXPECT_EQ(TamoQueryTurnout(channel, 7) & 1u, 1u);
    EXPECT_EQ(TamoClose(channel), 0u);
}

// A server that stays connected but passes nothing on is a silent line, as a serial one is.
TEST_F(LbServerConsoles, AStationThatFallsSilentBehindTheServerIsMute) {
    const uint32_t channel = Open();
    ASSERT_NE(channel, 0u);
    station_.Process().Type("mute on");
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(channel) & TAMO_STATE_SILENT) != 0; }, 5000));
    EXPECT_EQ(TamoQueryState(channel) & TAMO_STATE_LOST, 0u);
    station_.Process().Type("mute off");
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(channel) & TAMO_STATE_SILENT) == 0; }, 5000));
    EXPECT_EQ(TamoClose(channel), 0u);
}

TEST_F(LbServerConsoles, AServerThatHangsUpIsALostLineAndComesBack) {
    const uint32_t channel = Open();
    ASSERT_NE(channel, 0u);
    station_.Process().Type("hangup 500");
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(channel) & TAMO_STATE_LOST) != 0; }, 3000));
    EXPECT_EQ(TamoControlTurnout(channel, 3, 3, 0), static_cast<int32_t>(TAMO_E_LINE_LOST));
    // Back within a second of the server taking clients again.
    EXPECT_TRUE(WaitFor(
        [&] { return (TamoQueryState(channel) & (TAMO_STATE_LOST | TAMO_STATE_SILENT)) == 0; },
        3000));
    EXPECT_EQ(TamoControlTurnout(channel, 4, 3, 0), 0);
    EXPECT_FALSE(station_.Process().LineWith("PC B0 03").empty());
    EXPECT_EQ(TamoClose(channel), 0u);
}

}  // namespace
}  // namespace tamo::test
