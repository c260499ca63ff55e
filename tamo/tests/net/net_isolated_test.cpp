// Faults of the network itself, each in a network of the case's own: every packet on the
// loopback dropped under a live connection to an LbServer and to a real ser2net (raw and RFC
// 2217) (the line is Lost within its bound, and a command written during the outage never
// reaches the station afterwards), a name server that never answers (the open ends within its
// bound with 104 and the reason), and a name that moves to another address while the server is
// away (the way back follows it).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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

// The server of a case: its URL, the station behind it, and whether the connection that was
// live before the outage is gone at the server's end (after that nothing of it can reach the
// station).
struct Served {
    virtual ~Served() = default;
    virtual bool Started() const = 0;
    virtual std::string Url() const = 0;
    virtual uint32_t Protocol() const = 0;
    virtual bool Thrown(uint32_t turnout) = 0;
    virtual bool OldConnectionGone() = 0;
};

// An LbServer keeps every client's connection until it fails: its end of the old one fails
// once it writes there (the station's answers go to every client) and meets a reset.
struct ServedByLbServer : Served {
    ServedByLbServer() {
        const ProtocolRow* row = FindProtocol(kLoconet);
        station = row->station(layout);
        std::string why;
        started = server.Start({}, nullptr, why);
        runner = std::make_unique<StationRunner>(server.StationFd(), *station,
                                                 row->driver(DeviceKind::Pts).line);
        started = started && runner->Start();
    }
    ~ServedByLbServer() override {
        runner->Stop();
        server.Stop();
    }
    bool Started() const override { return started; }
    std::string Url() const override { return server.Url(); }
    uint32_t Protocol() const override { return kLoconet; }
    bool Thrown(uint32_t turnout) override {
        bool thrown = false;
        runner->WithStation([&](Station&) { thrown = layout.TurnoutThrown(turnout); });
        return thrown;
    }
    bool OldConnectionGone() override { return server.Clients() == 1; }

    SimLayout layout;
    std::unique_ptr<Station> station;
    korvan_station::NetServer server;
    std::unique_ptr<StationRunner> runner;
    bool started = false;
};

// ser2net in front of an Intellibox on a pseudo-terminal; with kickolduser the new connection
// ends the old one at the server.
struct ServedBySer2net : Served {
    explicit ServedBySer2net(bool telnet) : telnet_(telnet) {
        const ProtocolRow* row = FindProtocol(kIntellibox);
        station = row->station(layout);
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        const std::string path = ::ttyname(slave);
        ::close(slave);
        StationRunner::Options options;
        options.keepRunningOnHangup = true;
        options.hangupRetry = 5;
        runner = std::make_unique<StationRunner>(master, *station,
                                                 row->driver(DeviceKind::Usb).line, options);
        // ser2net looks its listening address up with AI_ADDRCONFIG, which finds nothing on a
        // host with only its loopback: an address of the documentation range on the
        // namespace's loopback (nothing is sent to it) makes 127.0.0.1 resolve there.
        std::string said;
        const std::string ip = SystemProgram("ip");
        addressed =
            !ip.empty() && RunProgram({ip, "addr", "add", "192.0.2.1/32", "dev", "lo"}, said) == 0;
        started = addressed && runner->Start() && !SystemProgram("ser2net").empty();
        if (started)
            server =
                std::make_unique<Ser2net>(telnet ? "telnet(rfc2217),tcp" : "tcp", path, "19200n82");
    }
    ~ServedBySer2net() override {
        if (server) server->Stop(SIGKILL);
        server.reset();
        if (runner) runner->Stop();
        if (master >= 0) ::close(master);
    }
    bool Started() const override { return started; }
    std::string Url() const override {
        return std::string(telnet_ ? "rfc2217" : "socket") +
               "://127.0.0.1:" + std::to_string(server->Port());
    }
    uint32_t Protocol() const override { return kIntellibox; }
    bool Thrown(uint32_t turnout) override {
        bool thrown = false;
        runner->WithStation([&](Station&) { thrown = layout.TurnoutThrown(turnout); });
        return thrown;
    }
    bool OldConnectionGone() override { return true; }

    bool telnet_;
    SimLayout layout;
    std::unique_ptr<Station> station;
    int master = -1;
    std::unique_ptr<StationRunner> runner;
    std::unique_ptr<Ser2net> server;
    bool addressed = false;
    bool started = false;
};

// Every packet on the loopback dropped under the live connection, a switch written into it,
// the packets let through again.
std::string DropEveryPacketUnderALiveConnection(Served& served) {
    Findings f;
    const std::string tc = SystemProgram("tc");
    if (!f.Check(!tc.empty(), "tc (iproute2) is not installed")) return f.text;
    if (!f.Check(served.Started(), "the server did not start (or no address for it)"))
        return f.text;
    NetFolder folder;
    folder.Write("NET1 " + served.Url() + "\n");
    const uint32_t channel = TamoOpen("NET1", served.Protocol(), 0);
    if (!f.Check(channel != 0, std::string("open: ") + TamoQueryErrorText(TamoErrno)))
        return f.text;
    TamoGo(channel);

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
    f.Check(WaitFor([&] { return served.OldConnectionGone(); }), "the old connection lives on");
    f.Check(!served.Thrown(21), "the switch of the outage reached the station after it");
    // The new connection carries what is typed now, and nothing of the old comes after it.
    f.Check(TamoControlTurnout(channel, 22, 3, 0) == 0, "the switch after the outage");
    f.Check(WaitFor([&] { return served.Thrown(22); }),
            "the switch after the outage did not reach the station");
    f.Check(!served.Thrown(21), "the switch of the outage reached the station after the next one");
    TamoClose(channel);
    std::printf("%s: the line was Lost %ld ms after every packet was dropped\n",
                served.Url().c_str(), lostAfter);
    return f.text;
}

TEST(NetIsolated, EveryPacketDroppedUnderALiveConnectionIsALostLine) {
    for (const char* kind : {"lbserver", "socket", "rfc2217"}) {
        SCOPED_TRACE(kind);
        const SandboxOutcome outcome = RunInSandbox({}, [kind] {
            std::unique_ptr<Served> served;
            if (std::string(kind) == "lbserver")
                served = std::make_unique<ServedByLbServer>();
            else
                served = std::make_unique<ServedBySer2net>(std::string(kind) == "rfc2217");
            return DropEveryPacketUnderALiveConnection(*served);
        });
        if (!outcome.ran) GTEST_SKIP() << outcome.text;
        EXPECT_EQ(outcome.text, "");
    }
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

// The hosts file names the server's machine; the server comes back at another address under
// the same name (the file changed meanwhile), and the way back finds it there through the
// system's resolver.
std::string FollowTheNameToAnotherAddress() {
    Findings f;
    const ProtocolRow* row = FindProtocol(kLoconet);
    SimLayout firstLayout;
    std::unique_ptr<Station> firstStation = row->station(firstLayout);
    auto first = std::make_unique<korvan_station::NetServer>();
    std::string why;
    if (!f.Check(first->Start({}, nullptr, why), "the first server: " + why)) return f.text;
    auto firstRunner = std::make_unique<StationRunner>(first->StationFd(), *firstStation,
                                                       row->driver(DeviceKind::Pts).line);
    firstRunner->Start();
    const uint16_t port = first->Port();
    NetFolder folder;
    folder.Write("NET1 lbserver://layout-pi:" + std::to_string(port) + "\n");
    const uint32_t channel = TamoOpen("NET1", kLoconet, 0);
    if (!f.Check(channel != 0, std::string("open: ") + TamoQueryErrorText(TamoErrno)))
        return f.text;
    firstRunner->Stop();
    first->Stop();
    f.Check(WaitFor([&] { return Lost(channel); }), "the line was not Lost");
    // The old address takes connections and closes them at once: once one came, the way back
    // has tried the address the name had. Staying with it would never get the line back.
    const int old = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int one = 1;
    ::setsockopt(old, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    f.Check(::bind(old, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(old, 8) == 0,
            "the old address cannot listen again");
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread closer([&] {
        while (!stop) {
            pollfd p{old, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            const int client = ::accept4(old, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ::close(client);
                ++taken;
            }
        }
    });
    f.Check(WaitFor([&] { return taken > 0; }), "the way back never tried the old address");
    std::ofstream("/etc/hosts") << "127.0.0.1 localhost\n127.0.0.2 layout-pi\n";
    SimLayout layout;
    std::unique_ptr<Station> station = row->station(layout);
    korvan_station::NetServer second;
    korvan_station::ServeOptions options;
    options.address = "127.0.0.2";
    options.port = port;
    if (!f.Check(second.Start(options, nullptr, why), "the second server: " + why)) {
        TamoClose(channel);
        stop = true;
        closer.join();
        ::close(old);
        return f.text;
    }
    StationRunner runner(second.StationFd(), *station, row->driver(DeviceKind::Pts).line);
    runner.Start();
    f.Check(WaitFor([&] { return (TamoQueryState(channel) & TAMO_STATE_LOST) == 0; }),
            "the line did not come back at the name's new address");
    f.Check(TamoStop(channel) == 0, "Stop");
    f.Check(WaitFor([&] {
                bool on = true;
                runner.WithStation([&](Station&) { on = layout.PowerOn(); });
                return !on;
            }),
            "the Stop did not reach the station at the new address");
    TamoClose(channel);
    runner.Stop();
    second.Stop();
    stop = true;
    closer.join();
    ::close(old);
    return f.text;
}

TEST(NetIsolated, TheWayBackFollowsTheNameToAnotherAddress) {
    const SandboxOutcome outcome =
        RunInSandbox({{"/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 layout-pi\n"},
                      {"/etc/nsswitch.conf", "hosts: files\n"}},
                     FollowTheNameToAnotherAddress);
    if (!outcome.ran) GTEST_SKIP() << outcome.text;
    EXPECT_EQ(outcome.text, "");
}

}  // namespace
}  // namespace tamo::test
