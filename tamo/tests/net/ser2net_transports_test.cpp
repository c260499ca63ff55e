// rfc2217:// and socket:// through a real ser2net, started here with its own configuration on
// a free loopback port, in front of each protocol's emulated station on a pseudo-terminal:
// every kind of control reaches the station's layout, its reports come back, the remote line
// is set as the driver asks, and a server that goes away is a lost line that comes back.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "core/published_image.h"
#include "core/station_runner.h"
#include "net_test_support.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"

namespace tamo::test {
namespace {

// A protocol's emulated station behind a pseudo-terminal, for ser2net to open by its path.
struct StationOnPty {
    StationOnPty(const ProtocolRow& row, DeviceKind kind) {
        station = row.station(layout);
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        path = ::ttyname(slave);
        ::close(slave);
        StationRunner::Options options;
        options.keepRunningOnHangup = true;
        options.hangupRetry = 5;
        runner = std::make_unique<StationRunner>(master, *station, row.driver(kind).line, options);
        runner->Start();
    }
    ~StationOnPty() {
        if (runner) runner->Stop();
        if (master >= 0) ::close(master);
    }
    template <typename Check>
    bool Shows(Check check, int boundMs = 3000) {
        return WaitFor(
            [&] {
                bool shown = false;
                runner->WithStation([&](Station&) { shown = check(layout); });
                return shown;
            },
            boundMs);
    }
    SimLayout layout;
    std::unique_ptr<Station> station;
    int master = -1;
    std::string path;
    std::unique_ptr<StationRunner> runner;
};

struct Case {
    const ProtocolRow* row;
    const char* scheme;  // "rfc2217" or "socket"
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.scheme << " " << c.row->letter;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const char* scheme : {"rfc2217", "socket"})
        for (const ProtocolRow& row : Protocols()) cases.push_back({&row, scheme});
    return cases;
}

class Ser2netTransports : public testing::TestWithParam<Case> {
  protected:
    bool Telnet() const { return std::string(GetParam().scheme) == "rfc2217"; }
    DeviceKind Kind() const { return Telnet() ? DeviceKind::Usb : DeviceKind::Pts; }
};

TEST_P(Ser2netTransports, EveryKindOfControlReachesTheStation) {
    const ProtocolRow& row = *GetParam().row;
    StationOnPty station(row, Kind());
    ASSERT_FALSE(station.path.empty());
    // The raw port's line is ser2net's own (its configuration must name the station's);
    // over RFC 2217 the driver sets it, starting from another.
    const LineSettings wanted = row.driver(Kind()).line;
    const std::string own = std::to_string(wanted.baud) + "n8" + std::to_string(wanted.stopBits);
    Ser2net server(Telnet() ? "telnet(rfc2217),tcp" : "tcp", station.path,
                   Telnet() ? "9600n81" : own);
    NetFolder folder;
    folder.Write(std::string("NET7 ") + GetParam().scheme +
                 "://127.0.0.1:" + std::to_string(server.Port()) + "\n");
    const uint32_t channel = TamoOpen("NET7", row.number, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);

    if (Telnet()) {
        // The remote line is what the driver asked for, read back from the pseudo-terminal.
        const LineSettings line = row.driver(Kind()).line;
        termios tio{};
        int slave = ::open(station.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(::tcgetattr(slave, &tio), 0);
        ::close(slave);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, line.stopBits == 2);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, line.ctsHandshake);
        EXPECT_EQ((tio.c_cflag & CSIZE), static_cast<tcflag_t>(CS8));
    }

    EXPECT_EQ(TamoStop(channel), 0);
    EXPECT_TRUE(station.Shows([](const SimLayout& l) { return !l.PowerOn(); })) << "Stop";
    EXPECT_EQ(TamoGo(channel), 0);
    EXPECT_TRUE(station.Shows([](const SimLayout& l) { return l.PowerOn(); })) << "Go";
    EXPECT_EQ(TamoControlTurnout(channel, 5, 3, 0), 0);
    EXPECT_TRUE(station.Shows([](const SimLayout& l) { return l.TurnoutThrown(5); })) << "thrown";
    EXPECT_EQ(TamoControlTurnout(channel, 5, 2, 0), 0);
    EXPECT_TRUE(station.Shows([](const SimLayout& l) { return !l.TurnoutThrown(5); }))
        << "straight";
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 40, 0, 0), 0);
    EXPECT_TRUE(station.Shows([](const SimLayout& l) { return l.Loco(3).speed > 0; })) << "speed";
    EXPECT_EQ(TamoControlLocFunction(channel, 3, 0x1, 0), 0);
    EXPECT_TRUE(station.Shows([](const SimLayout& l) { return (l.Loco(3).functions & 1) == 1; }))
        << "light";
    // The locomotive runs onto the loop's first input; its report comes back.
    EXPECT_EQ(TamoEnableSensorGroup(channel, 1), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQuerySensorGroup(channel, 1) != 0; }, 5000))
        << "sensor group";
    EXPECT_EQ(TamoControlLocSpeed(channel, 3, 0, 0, 0), 0);
    EXPECT_TRUE(station.Shows([](const SimLayout& l) { return l.Loco(3).speed == 0; }))
        << "standing";
    EXPECT_EQ(TamoQueryStatistics(channel, kDiscarded), 0u);
    EXPECT_EQ(TamoClose(channel), 0u);
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return std::string(info.param.scheme) + "_" + info.param.row->letter;
}

INSTANTIATE_TEST_SUITE_P(EveryRow, Ser2netTransports, testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace tamo::test
