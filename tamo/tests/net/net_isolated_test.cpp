// Faults of the network itself, each in a network of the case's own: every packet on the
// loopback dropped under a live connection (the line is Lost within its bound, and a command
// written during the outage never reaches the station afterwards), and a name server that
// never answers (the open ends within its bound with 104 and the reason).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/station_runner.h"
#include "net_sandbox.h"
#include "net_serving.h"
#include "net_test_support.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"

namespace tamo::test {
namespace {

constexpr uint32_t kLoconet = 16;
constexpr uint32_t kIntellibox = 18;

// Collects what a case finds wrong, a line each.
struct Findings {
    std::string text;
    bool Check(bool ok, const std::string& what) {
        if (!ok) text += what + "\n";
        return ok;
    }
};

long MillisSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

bool Lost(uint32_t channel) {
    return (TamoQueryState(channel) & TAMO_STATE_LOST) != 0;
}

// An LbServer keeps every client's connection until it fails, so a command the kernel still
// held for the old connection could reach the station there once packets pass again. The
// server's old connection ends (its next write meets a reset) only if ours was aborted.
std::string DropEveryPacketUnderALiveConnection() {
    Findings f;
    const std::string tc = SystemProgram("tc");
    if (!f.Check(!tc.empty(), "tc (iproute2) is not installed")) return f.text;
    SimLayout layout;
    const ProtocolRow* row = FindProtocol(kLoconet);
    std::unique_ptr<Station> station = row->station(layout);
    korvan_station::NetServer server;
    std::string why;
    if (!f.Check(server.Start({}, nullptr, why), "the LbServer: " + why)) return f.text;
    StationRunner runner(server.StationFd(), *station, row->driver(DeviceKind::Pts).line);
    runner.Start();
    auto atStation = [&](auto look) {
        bool result = false;
        runner.WithStation([&](Station&) { result = look(layout); });
        return result;
    };
    NetFolder folder;
    folder.Write("NET1 " + server.Url() + "\n");
    const uint32_t channel = TamoOpen("NET1", kLoconet, 0);
    if (!f.Check(channel != 0, std::string("open: ") + TamoQueryErrorText(TamoErrno)))
        return f.text;

    std::string said;
    const int dropped =
        RunProgram({tc, "qdisc", "add", "dev", "lo", "root", "pfifo", "limit", "0"}, said);
    if (!f.Check(dropped == 0, "tc could not drop the loopback's packets: " + said)) {
        TamoClose(channel);
        return f.text;
    }
    const auto outage = std::chrono::steady_clock::now();
    // Written into the connection while nothing passes: the kernel keeps it for a resend.
    f.Check(TamoControlTurnout(channel, 21, 3, 0) == 0, "the switch during the outage");
    // Unacknowledged data ends the connection after TCP_USER_TIMEOUT (2 s); without it the
    // kernel resends for about 15 minutes, and keepalive does not run meanwhile.
    const bool lost = WaitFor([&] { return Lost(channel); }, 15000);
    const long lostAfter = MillisSince(outage);
    f.Check(lost, "the line was not Lost within 15 s of the outage");
    said.clear();
    f.Check(RunProgram({tc, "qdisc", "del", "dev", "lo", "root"}, said) == 0,
            "tc could not end the outage: " + said);
    f.Check(WaitFor([&] { return !Lost(channel); }), "the line did not come back");
    // The server's end of the old connection fails once it writes there (the station's
    // answers go to every client): after that nothing of it can reach the station.
    f.Check(WaitFor([&] { return server.Clients() == 1; }), "the old connection lives on");
    f.Check(!atStation([](SimLayout& l) { return l.TurnoutThrown(21); }),
            "the switch of the outage reached the station after it");
    // The new connection carries what is typed now.
    f.Check(TamoControlTurnout(channel, 22, 3, 0) == 0, "the switch after the outage");
    f.Check(WaitFor([&] { return atStation([](SimLayout& l) { return l.TurnoutThrown(22); }); }),
            "the switch after the outage did not reach the station");
    f.Check(!atStation([](SimLayout& l) { return l.TurnoutThrown(21); }),
            "the switch of the outage reached the station after the next one");
    TamoClose(channel);
    runner.Stop();
    server.Stop();
    std::printf("the line was Lost %ld ms after every packet was dropped\n", lostAfter);
    return f.text;
}

TEST(NetIsolated, EveryPacketDroppedUnderALiveConnectionIsALostLine) {
    const SandboxOutcome outcome = RunInSandbox({}, DropEveryPacketUnderALiveConnection);
    if (!outcome.ran) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
}

// The name server on the case's own loopback takes the queries and never answers; the system
// resolver would wait for it far longer than the open's bound.
std::string AskANameServerThatNeverAnswers() {
    Findings f;
    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(53);
    if (!f.Check(::bind(dns, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0,
                 std::string("no name server on port 53: ") + std::strerror(errno)))
        return f.text;
    NetFolder folder;
    folder.Write("NET1 socket://layout-pi.korvan.test:2217\n");
    const auto start = std::chrono::steady_clock::now();
    const uint32_t channel = TamoOpen("NET1", kIntellibox, 0);
    const long took = MillisSince(start);
    f.Check(channel == 0, "the open succeeded");
    f.Check(TamoErrno == TAMO_E_NO_RESPONSE, "TamoErrno " + std::to_string(TamoErrno));
    const std::string text = TamoQueryErrorText(TamoErrno);
    f.Check(text.find("did not resolve within 2 s") != std::string::npos, "the text: " + text);
    char query[512];
    f.Check(::recv(dns, query, sizeof query, MSG_DONTWAIT) > 0,
            "the resolver never asked the name server");
    std::printf("the open ended after %ld ms: %s\n", took, text.c_str());
    return f.text;
}

TEST(NetIsolated, ANameServerThatNeverAnswersEndsTheOpenWithinItsBound) {
    const SandboxOutcome outcome =
        RunInSandbox({{"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n"},
                      {"/etc/hosts", "127.0.0.1 localhost\n"},
                      {"/etc/nsswitch.conf", "hosts: files dns\n"}},
                     AskANameServerThatNeverAnswers);
    if (!outcome.ran) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace tamo::test
