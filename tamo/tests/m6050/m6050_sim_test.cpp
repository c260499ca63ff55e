// The 6050 driver through the library's calls: on the SIM device (a socket pair to the
// emulated interface) for protocols 1 and 4, and on a pseudo-terminal served by a station
// runner at the line's pace, as tools/ does.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "core/station_runner.h"
#include "m6050/m6050_protocol.h"
#include "m6050/m6050_station.h"
#include "pty_station.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo::m6050::test {
namespace {

constexpr uint32_t kMarklin = 1;
constexpr uint32_t kMarklin6023 = 4;

using tamo::test::WaitFor;

void SessionOnTheSimDevice(uint32_t protocol) {
    uint32_t channel = TamoOpen("SIM", protocol, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    // The interface cannot tell the track power: Go only once it was sent.
    EXPECT_EQ(TamoQueryState(channel), TAMO_STATE_STOPPED);
    EXPECT_EQ(TamoEnableSensorGroup(channel, 1), 0);
    EXPECT_EQ(TamoEnableSensorGroup(channel, 2), 0);
    EXPECT_EQ(TamoGo(channel), 0);
    EXPECT_EQ(TamoQueryState(channel), 0u);
    EXPECT_EQ(TamoControlLocSpeed(channel, 10, 0, 0, 0), 0);
    EXPECT_EQ(TamoControlLocFunction(channel, 10, 0, 0), 0);
    EXPECT_EQ(TamoControlLocSpeed(channel, 10, -127, 0, 0), 0);
    EXPECT_EQ(TamoControlTurnout(channel, 5, 3, 0), 0);
    EXPECT_EQ(TamoControlTurnout(channel, 256, 3, 250), 0);
    EXPECT_EQ(TamoQueryTurnout(channel, 5), 3u);
    EXPECT_EQ(TamoQueryLocSpeed(channel, 10), -127);
    // The train runs round its loop of contacts on module 1; the s88 cycle sees it.
    EXPECT_TRUE(WaitFor([&] {
        return (TamoQuerySensorGroup(channel, 1) | TamoQuerySensorGroup(channel, 2)) != 0;
    }));
    EXPECT_EQ(TamoStop(channel), 0);
    EXPECT_EQ(TamoQueryState(channel), TAMO_STATE_STOPPED);
    // No turnout without track power: refused at the call once the driver has the Stop, else
    // when its turn comes, told then; either way it shows what it was.
    int32_t turnout = TamoControlTurnout(channel, 6, 3, 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnout(channel, 6) == 0u; }));
    uint32_t status = 0;
    if (turnout == 0) {
        EXPECT_TRUE(
            WaitFor([&] { return TamoQueryRefusal(channel, nullptr, nullptr, &status) != 0; }));
    }
    EXPECT_TRUE(turnout == static_cast<int32_t>(TAMO_E_REFUSED) || status == TAMO_E_REFUSED)
        << turnout << " " << status;
    EXPECT_EQ(TamoControlTurnout(channel, 7, 3, 0), static_cast<int32_t>(TAMO_E_REFUSED));
    EXPECT_GT(TamoQueryStatistics(channel, 2), 0u);  // the s88 reads
    EXPECT_GT(TamoQueryStatistics(channel, 6), 0u);
    EXPECT_GT(TamoQueryStatistics(channel, 7), 0u);
    EXPECT_EQ(TamoClose(channel), 0u);
}

TEST(M6050Sim, WholeSessionOnTheSimDeviceAt2400) {
    SessionOnTheSimDevice(kMarklin);
}
TEST(M6050Sim, WholeSessionOnTheSimDeviceAt19200) {
    SessionOnTheSimDevice(kMarklin6023);
}

TEST(M6050Sim, LineSettingsOfBothProtocols) {
    for (auto [protocol, baud] : {std::pair{kMarklin, 2400u}, std::pair{kMarklin6023, 19200u}}) {
        const ProtocolRow* row = FindProtocol(protocol);
        ASSERT_NE(row, nullptr) << protocol;
        DriverChoice choice = row->driver(DeviceKind::Com);
        ASSERT_TRUE(choice.driver) << protocol;
        EXPECT_EQ(choice.line.baud, baud);
        EXPECT_EQ(choice.line.dataBits, 8);
        EXPECT_EQ(choice.line.parity, 'N');
        EXPECT_EQ(choice.line.stopBits, 2);
        EXPECT_TRUE(choice.line.ctsHandshake);
    }
}

// The interface at the given rate, at the line's pace.
struct PtyStation : tamo::test::PtyStation<M6050Station> {
    explicit PtyStation(uint32_t baud)
        : tamo::test::PtyStation<M6050Station>(M6050Line(baud), Options(baud)) {}
    static StationOptions Options(uint32_t baud) {
        StationOptions o;
        o.baud = baud;
        o.slackMicros = kRealTimeSlackMicros;
        return o;
    }
};

void SessionOverAPseudoTerminal(uint32_t protocol, uint32_t baud) {
    PtyStation pty(baud);
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(pty.runner->Start());
    pty.runner->WithStation([&](Station&) { pty.layout.SetInput(18, true, kOriginKeys); });
    uint32_t channel = TamoOpen(pty.deviceName.c_str(), protocol, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    for (uint32_t g = 1; g <= 4; ++g) EXPECT_EQ(TamoEnableSensorGroup(channel, g), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQuerySensorGroup(channel, 3) == 0x40u; }));
    EXPECT_EQ(TamoGo(channel), 0);
    EXPECT_EQ(TamoControlLocSpeed(channel, 20, 1, 0, 0), 0);
    EXPECT_EQ(TamoControlLocSpeed(channel, 20, -1, 0, 0), 0);
    EXPECT_EQ(TamoControlLocSpeed(channel, 20, -60, 0, 0), 0);
    EXPECT_EQ(TamoControlLocFunction(channel, 20, 1, 0), 0);
    for (uint32_t n = 1; n <= 3; ++n) EXPECT_EQ(TamoControlTurnout(channel, n, 3, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return pty.Look([&] { return pty.layout.TurnoutThrown(3); }); }));
    EXPECT_TRUE(
        WaitFor([&] { return pty.Look([&] { return pty.layout.Loco(20).functions == 1u; }); }));
    EXPECT_EQ(pty.Look([&] { return pty.layout.Loco(20).speed; }), SpeedOfStep(StepOfSpeed(60)));
    EXPECT_FALSE(pty.Look([&] { return pty.layout.Loco(20).forward; }));
    EXPECT_EQ(TamoClose(channel), 0u);
    // The last off is on its way over the line when the close returns.
    EXPECT_TRUE(WaitFor([&] { return pty.Look([&] { return pty.station.SolenoidOn() == 0; }); }));
    EXPECT_EQ(pty.Look([&] { return pty.station.LostBytes(); }), 0u);
    EXPECT_EQ(pty.Look([&] { return pty.station.SolenoidOverlaps(); }), 0u);
    EXPECT_EQ(pty.Look([&] { return pty.station.UnknownBytes(); }), 0u);
}

TEST(M6050Pty, DriverAndInterfaceOverAPseudoTerminalAt2400) {
    SessionOverAPseudoTerminal(kMarklin, 2400);
}
TEST(M6050Pty, DriverAndInterfaceOverAPseudoTerminalAt19200) {
    SessionOverAPseudoTerminal(kMarklin6023, 19200);
}

TEST(M6050Pty, AnInterfaceThatFallsSilentIsShownSoAndComesBack) {
    PtyStation pty(2400);
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(pty.runner->Start());
    uint32_t channel = TamoOpen(pty.deviceName.c_str(), kMarklin, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoEnableSensorGroup(channel, 1), 0);
    EXPECT_EQ(TamoGo(channel), 0);
    // Only s88 answers can be heard; without them for three rounds the line is silent.
    pty.runner->WithStation([&](Station&) { pty.station.SetSilent(true); });
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(channel) & TAMO_STATE_SILENT) != 0; }));
    EXPECT_EQ(TamoQueryState(channel) & TAMO_STATE_STOPPED, 0u);  // the last known state
    pty.runner->WithStation([&](Station&) { pty.station.SetSilent(false); });
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(channel) & TAMO_STATE_SILENT) == 0; }));
    EXPECT_EQ(TamoControlTurnout(channel, 2, 3, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return pty.Look([&] { return pty.layout.TurnoutThrown(2); }); }));
    TamoClose(channel);
}

TEST(M6050Pty, AnInterfaceThatDoesNotAnswerIsNotResponding) {
    // Nothing serves the other end: no answer to the open's read.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string path = ::ttyname(slave);
    ::close(slave);
    std::string name = "PTS" + path.substr(std::string("/dev/pts/").size());
    EXPECT_EQ(TamoOpen(name.c_str(), kMarklin, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
    EXPECT_NE(std::string(TamoQueryErrorText(TamoErrno)).find("6050 interface"), std::string::npos);
    ::close(master);
}

}  // namespace
}  // namespace tamo::m6050::test
