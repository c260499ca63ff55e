// Faults of a network line are line faults: a server that goes away is Lost and is connected
// again by name when it is back, a busy port's refusal text is shown and never read as an
// answer, the wrong kind of port is refused, and hostile or broken servers (endless lines,
// Telnet option floods, silence, a close mid-message) end the open within its bound.
#include <gtest/gtest.h>
#include <pty.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/station_runner.h"
#include "net_test_support.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"

namespace tamo::test {
namespace {

constexpr uint32_t kIntellibox = 18;
constexpr uint32_t kLoconet = 16;

// A simulated Intellibox on the master end of a pseudo-terminal; path names the slave end, which
// the tests give ser2net as its serial device. The runner works on station and station is built on
// layout, so they are declared in that order and destroyed in reverse.
struct IntelliboxOnPty {
    IntelliboxOnPty() {
        const ProtocolRow* row = FindProtocol(kIntellibox);
        station = row->station(layout);
        int slave = -1;
        // On failure runner stays null and path empty, which is why the destructor tests both
        // runner and master.
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        path = ::ttyname(slave);
        ::close(slave);
        // With the slave closed above, the master sees a hangup until ser2net opens the path, and
        // again after ser2net is killed. The runner has to outlast both.
        StationRunner::Options options;
        options.keepRunningOnHangup = true;
        options.hangupRetry = 5;
        runner = std::make_unique<StationRunner>(master, *station,
                                                 row->driver(DeviceKind::Usb).line, options);
        runner->Start();
    }
    // The runner stops before the descriptor it works on is closed.
    ~IntelliboxOnPty() {
        if (runner) runner->Stop();
        if (master >= 0) ::close(master);
    }
    SimLayout layout;
    std::unique_ptr<Station> station;
    int master = -1;
    std::string path;
    std::unique_ptr<StationRunner> runner;
};

// A server of the test's own: accepts one client after another and answers each with what
// the case gives it.
class FakeServer {
  public:
    using Talk = std::function<void(int client, const std::atomic<bool>& stop)>;
    // The port in the address stays 0, so the kernel picks a free one and getsockname tells which.
    // The thread starts last because it uses the listener at once.
    explicit FakeServer(Talk talk) : talk_(std::move(talk)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                // The wait is cut into 20 ms steps so that stop_ is seen soon; a blocking accept
                // with no client would hold up the join in the destructor.
                if (::poll(&p, 1, 20) <= 0) continue;
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                // Runs on the server's thread, so a second client waits in the backlog until talk
                // returns. A talk that waits or loops has to watch stop, or the destructor's join
                // would not end.
                talk_(client, stop_);
                ::close(client);
            }
        });
    }
    ~FakeServer() {
        // The flag goes first to end the loop, then the join, and the listener is closed after
        // that because the thread polls it until it ends.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    uint16_t Port() const { return port_; }

  private:
    Talk talk_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// send may take a part of the bytes, so done moves on by what was taken: after 1000 of 4096 the
// next call offers 3096. MSG_NOSIGNAL turns a client that has gone into an error instead of a
// SIGPIPE that would kill the test; the rest is then dropped silently.
void SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads what the client sends until it goes (or stop), so that its writes never block.
void Drain(int fd, const std::atomic<bool>& stop) {
    char b[4096];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        // Zero means the client closed, a negative result that the connection failed, for example
        // by a reset; both end the talk.
        if (::recv(fd, b, sizeof b, 0) <= 0) return;
    }
}

// Reads TamoErrno at the moment of the call, so it belongs right after the call that failed.
std::string ErrorText() {
    return TamoQueryErrorText(TamoErrno);
}

TEST(NetFaults, ASer2netThatGoesAwayIsLostAndIsConnectedAgainWhenBack) {
    for (const char* scheme : {"rfc2217", "socket"}) {
        SCOPED_TRACE(scheme);
        // Declared before the server, so ser2net is gone before the pseudo-terminal it has open is
        // closed.
        IntelliboxOnPty station;
        // The scheme in the URL and ser2net's accepter have to agree: rfc2217 needs the telnet
        // layer with that option, socket plain TCP.
        const bool telnet = std::string(scheme) == "rfc2217";
        Ser2net server(telnet ? "telnet(rfc2217),tcp" : "tcp", station.path, "19200n82");
        NetFolder folder;
        folder.Write(std::string("NET1 ") + scheme +
                     "://127.0.0.1:" + std::to_string(server.Port()) + "\n");
        const uint32_t channel = TamoOpen("NET1", kIntellibox, 0);
        ASSERT_NE(channel, 0u) << ErrorText();
        EXPECT_EQ(TamoGo(channel), 0);
        // Gone without a word: the connection ends, the line is lost, controls are refused.
        server.Stop(SIGKILL);
        EXPECT_TRUE(
            WaitFor([&] { return (TamoQueryState(channel) & TAMO_STATE_LOST) != 0; }, 5000));
        EXPECT_EQ(TamoControlTurnout(channel, 9, 3, 0), static_cast<int32_t>(TAMO_E_LINE_LOST));
        // The user's word on power is kept for when it is back.
        EXPECT_EQ(TamoStop(channel), 0);
        // The file is not written again and still names the same port, so the way back depends on
        // the server listening there once more.
        server.Start();
        EXPECT_TRUE(WaitFor(
            [&] { return (TamoQueryState(channel) & (TAMO_STATE_LOST | TAMO_STATE_SILENT)) == 0; },
            5000));
        bool stopped = false;
        EXPECT_TRUE(WaitFor([&] {
            // The layout is read inside WithStation because the runner is working on the station
            // meanwhile. TamoGo had switched the power on, so finding it off shows that the Stop
            // given during the loss arrived.
            station.runner->WithStation([&](Station&) { stopped = !station.layout.PowerOn(); });
            return stopped;
        }));
        // The switch refused while lost never reaches the station.
        bool thrown = true;
        // thrown starts as true, so the check also fails if the lambda does not run.
        station.runner->WithStation([&](Station&) { thrown = station.layout.TurnoutThrown(9); });
        EXPECT_FALSE(thrown);
        EXPECT_EQ(TamoClose(channel), 0u);
    }
}

TEST(NetFaults, ABusyPortsTextIsShownAndTheOpenRefused) {
    for (const char* scheme : {"rfc2217", "socket"}) {
        SCOPED_TRACE(scheme);
        IntelliboxOnPty station;
        const bool telnet = std::string(scheme) == "rfc2217";
        // Without kickolduser the first client keeps the port.
        Ser2net server(telnet ? "telnet(rfc2217),tcp" : "tcp", station.path, "19200n82",
                       "    kickolduser: false\n");
        // A bare TCP connection that sends nothing is enough to occupy the port.
        int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.Port());
        ASSERT_EQ(::connect(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        NetFolder folder;
        folder.Write(std::string("NET1 ") + scheme +
                     "://127.0.0.1:" + std::to_string(server.Port()) + "\n");
        // Once ser2net has given the port to the holder, every open is refused with its text.
        uint32_t opened = 0;
        // The first tries may come before ser2net has taken the holder in, so both a success and a
        // refusal with another text lead to a new try.
        EXPECT_TRUE(WaitFor([&] {
            opened = TamoOpen("NET1", kIntellibox, 0);
            return opened == 0 && ErrorText().find("Port already in use") != std::string::npos;
        })) << ErrorText();
        if (opened != 0) TamoClose(opened);
        EXPECT_EQ(TamoErrno, TAMO_E_NOT_AVAILABLE);
        // The text must also name the ser2net setting that decides whether a new client displaces
        // the old one.
        EXPECT_NE(ErrorText().find("kickolduser"), std::string::npos) << ErrorText();
        ::close(holder);
    }
}

TEST(NetFaults, ATelnetPortWithoutRfc2217IsRefused) {
    IntelliboxOnPty station;
    // This accepter speaks Telnet but lacks the RFC 2217 option, so the line settings could not be
    // negotiated through it.
    Ser2net server("telnet,tcp", station.path, "19200n82");
    NetFolder folder;
    folder.Write("NET1 rfc2217://127.0.0.1:" + std::to_string(server.Port()) + "\n");
    EXPECT_EQ(TamoOpen("NET1", kIntellibox, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NOT_AVAILABLE);
    EXPECT_NE(ErrorText().find("does not offer RFC 2217"), std::string::npos) << ErrorText();
}

// One hostile server: name and scheme label the trace, scheme and protocol make up the open, and
// talk is what the server does with its client.
struct Hostile {
    const char* name;
    const char* scheme;
    uint32_t protocol;
    FakeServer::Talk talk;
};

TEST(NetFaults, HostileServersEndTheOpenWithinItsBound) {
    const Hostile kCases[] = {
        {"silent", "rfc2217", kIntellibox, Drain},
        {"silent", "socket", kIntellibox, Drain},
        {"silent", "lbserver", kLoconet, Drain},
        {"endless line", "lbserver", kLoconet,
         [](int fd, const std::atomic<bool>& stop) {
             // 2000 chunks of 4096 bytes make 8,192,000 bytes without a line end, so a reader that
             // collects until the end of the line would keep growing.
             const std::string chunk(4096, '8');
             SendAll(fd, "RECEIVE ");
             for (int i = 0; i < 2000 && !stop; ++i) SendAll(fd, chunk);
             Drain(fd, stop);
         }},
        {"garbage lines", "lbserver", kLoconet,
         [](int fd, const std::atomic<bool>& stop) {
             // Three bad lines a round, up to 60,000 in all: a word that is not hex, an unknown
             // result and a lone control byte.
             for (int i = 0; i < 20000 && !stop; ++i)
                 SendAll(fd, "RECEIVE ZZ\r\nSENT MAYBE\r\n\x01\r\n");
             Drain(fd, stop);
         }},
        {"option flood", "rfc2217", kIntellibox,
         [](int fd, const std::atomic<bool>& stop) {
             std::string flood;
             // DO and WILL for each of the 256 option codes, 1536 bytes a round. A client that
             // answers them one by one is kept busy for 500 rounds.
             for (int o = 0; o < 256; ++o)
                 flood += std::string{'\xFF', '\xFD', static_cast<char>(o)} +
                          std::string{'\xFF', '\xFB', static_cast<char>(o)};
             for (int i = 0; i < 500 && !stop; ++i) SendAll(fd, flood);
             Drain(fd, stop);
         }},
        {"endless sub-negotiation", "rfc2217", kIntellibox,
         [](int fd, const std::atomic<bool>& stop) {
             // Opens a sub-negotiation of option 44, the one of RFC 2217. The filler holds no 0xFF
             // byte, so the IAC SE that would end it never comes.
             SendAll(fd, std::string{'\xFF', '\xFA', '\x2C', '\x65'});
             const std::string chunk(4096, 'x');
             for (int i = 0; i < 2000 && !stop; ++i) SendAll(fd, chunk);
             Drain(fd, stop);
         }},
        {"closes mid-message", "lbserver", kLoconet,
         [](int fd, const std::atomic<bool>&) { SendAll(fd, "VERSION x\r\nRECEIVE B2 0"); }},
        {"closes mid-answer", "rfc2217", kIntellibox,
         [](int fd, const std::atomic<bool>&) {
             // Asks for option 44, begins an answer and stops inside it; the server closes the
             // client when the talk returns. The bytes are a braced list because a string literal
             // would end at the zero byte.
             SendAll(fd,
                     std::string{'\xFF', '\xFD', '\x2C', '\xFF', '\xFA', '\x2C', '\x65', '\x00'});
         }},
        {"text then close", "socket", kIntellibox,
         [](int fd, const std::atomic<bool>&) {
             // On a raw socket nothing marks this as a message from the server rather than bytes
             // from the station.
             SendAll(fd, "Device open failure: Value or file not found\r\n");
         }},
    };
    for (const Hostile& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.scheme);
        FakeServer server(c.talk);
        NetFolder folder;
        folder.Write(std::string("NET1 ") + c.scheme +
                     "://127.0.0.1:" + std::to_string(server.Port()) + "\n");
        EXPECT_EQ(TamoOpen("NET1", c.protocol, 0), 0u);
        // The code differs with the kind of fault, so the check asks for some error with a text
        // and not for a particular one.
        EXPECT_NE(TamoErrno, 0u);
        EXPECT_FALSE(ErrorText().empty());
    }
}

}  // namespace
}  // namespace tamo::test
