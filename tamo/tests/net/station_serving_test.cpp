// korvan-station serving its emulated stations as a raw TCP port and as an RFC 2217 port,
// with nothing else between it and Korvan's library: the open, a control out, a report back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/telnet_codec.h"
#include "net_serving.h"
#include "net_test_support.h"
#include "tamo.h"

namespace tamo::test {
namespace {

struct Served {
    const char* kind;
    const char* letter;
    uint32_t protocol;
};

class StationServing : public testing::TestWithParam<Served> {};

TEST_P(StationServing, ControlsGoOutAndReportsComeBack) {
    const Served& c = GetParam();
    NetStation station(c.letter, c.kind);
    ASSERT_FALSE(station.Url().empty());
    EXPECT_EQ(station.Url().rfind(std::string(c.kind) + "://127.0.0.1:", 0), 0u) << station.Url();
    NetFolder folder;
    folder.Write("NET3 " + station.Url() + "\n");
    const uint32_t channel = TamoOpen("NET3", c.protocol, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_FALSE(station.Process().LineWith("net: client connected").empty());
    EXPECT_EQ(TamoEnableSensorGroup(channel, 1), 0);
    station.Process().Type("s 1 on");
    EXPECT_TRUE(WaitFor([&] { return TamoQuerySensorGroup(channel, 1) != 0; }, 5000));
    // Switch 20: on Selectrix a bus address of its own, apart from the enabled inputs'.
    EXPECT_EQ(TamoControlTurnout(channel, 20, 3, 0), 0);
    EXPECT_FALSE(station.Process().LineWith("PC ").empty());
    EXPECT_EQ(TamoClose(channel), 0u);
}

std::string ServedName(const testing::TestParamInfo<Served>& info) {
    return std::string(info.param.kind) + "_" + info.param.letter;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StationServing,
                         testing::Values(Served{"socket", "U", 18}, Served{"rfc2217", "U", 18},
                                         Served{"socket", "L", 2}, Served{"rfc2217", "T", 11},
                                         Served{"rfc2217", "M", 1}),
                         ServedName);

// The station tool's RFC 2217 port answers as ser2net with a pseudo-terminal does: DTR on and
// RTS on get no answer, a modem-state mask is answered with a modem-state notice, and
// FLOWCONTROL-SUSPEND with flow control "none".
TEST(StationServingRfc2217, AnswersAsSer2netWithAPseudoTerminal) {
    using namespace tamo::net;
    korvan_station::NetServer server;
    korvan_station::ServeOptions options;
    options.kind = korvan_station::ServeKind::Rfc2217;
    std::string why;
    ASSERT_TRUE(server.Start(options, nullptr, why)) << why;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.Port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A guard only: a read that never ends fails the case instead of hanging it.
    timeval guard{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::vector<uint8_t> out;
    auto comPort = [&](uint8_t code, std::vector<uint8_t> value) {
        out.insert(out.end(), {kIac, kSb, kOptionComPort, code});
        AppendTelnetData(value, out);
        out.insert(out.end(), {kIac, kSe});
    };
    comPort(static_cast<uint8_t>(ComPort::SetControl), {8});   // DTR on
    comPort(static_cast<uint8_t>(ComPort::SetControl), {11});  // RTS on
    comPort(static_cast<uint8_t>(ComPort::SetModemStateMask), {0x10});
    comPort(8, {});  // FLOWCONTROL-SUSPEND
    comPort(static_cast<uint8_t>(ComPort::Signature), {});
    ASSERT_EQ(::send(client, out.data(), out.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(out.size()));
    TelnetDecoder decoder;
    std::vector<uint8_t> data;
    std::vector<TelnetEvent> events;
    std::vector<std::vector<uint8_t>> answers;
    uint8_t buffer[256];
    while (answers.empty() || answers.back().empty() ||
           answers.back()[0] != kServerAnswer + static_cast<uint8_t>(ComPort::Signature)) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        events.clear();
        decoder.Feed({buffer, static_cast<size_t>(n)}, data, events);
        for (const TelnetEvent& e : events)
            if (e.kind == TelnetEvent::Kind::SubNegotiation && e.option == kOptionComPort)
                answers.push_back(e.data);
    }
    const std::vector<std::vector<uint8_t>> expected = {
        {kServerAnswer + static_cast<uint8_t>(ComPort::NotifyModemState), 0x10},
        {kServerAnswer + static_cast<uint8_t>(ComPort::SetControl), 1},
        {kServerAnswer + static_cast<uint8_t>(ComPort::Signature), 'k', 'o', 'r', 'v', 'a', 'n'}};
    EXPECT_EQ(answers, expected);
    ::close(client);
    server.Stop();
}

}  // namespace
}  // namespace tamo::test
