// The client transports on a socket pair, the test playing the server: what RFC 2217 sends
// for a protocol's line and never sends (FLOWCONTROL-SUSPEND/RESUME), how it
// answers options, the LbServer transport's one SEND at a time and its refusals, and the
// socket options that bound a dead connection.
#include "net/net_transport.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <string>

#include "net/net_socket.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo::net {
namespace {

using Bytes = std::vector<uint8_t>;

struct Pair {
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~Pair() {
        if (fds[1] >= 0) ::close(fds[1]);
    }
    Bytes Take() {
        Bytes got;
        uint8_t b[4096];
        ssize_t n;
        while ((n = ::recv(fds[1], b, sizeof b, MSG_DONTWAIT)) > 0) got.insert(got.end(), b, b + n);
        return got;
    }
    void Give(const Bytes& bytes) { ::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void Give(const std::string& text) { Give(Bytes(text.begin(), text.end())); }
    int fds[2] = {-1, -1};
};

std::vector<TelnetEvent> Commands(const Bytes& bytes, Bytes* data = nullptr) {
    TelnetDecoder d;
    Bytes out;
    std::vector<TelnetEvent> events;
    d.Feed(bytes, out, events, 1000);
    if (data) *data = out;
    return events;
}

// The sub-negotiations of COM-PORT-OPTION in order: code and value.
std::vector<Bytes> ComPortCommands(const Bytes& bytes) {
    std::vector<Bytes> out;
    for (const TelnetEvent& e : Commands(bytes))
        if (e.kind == TelnetEvent::Kind::SubNegotiation && e.option == kOptionComPort)
            out.push_back(e.data);
    return out;
}

TEST(Rfc2217Transport, SetsTheLineOfTheExampleAndNeverSuspendsFlow) {
    Pair pair;
    LineSettings line;
    line.baud = 19200;
    line.stopBits = 2;
    line.ctsHandshake = true;
    Rfc2217Transport t(pair.fds[0], line);
    const uint8_t data[] = {0x41, 0xFF, 0x42};
    EXPECT_EQ(t.WriteSome(data, sizeof data), 3);
    t.SetLineRate(57600);
    t.SetBreak(true);
    t.SetBreak(false);
    Bytes plain;
    const Bytes sent = pair.Take();
    Commands(sent, &plain);
    EXPECT_EQ(plain, (Bytes{0x41, 0xFF, 0x42}));
    const std::vector<Bytes> c = ComPortCommands(sent);
    ASSERT_GE(c.size(), 6u);
    EXPECT_EQ(c[0], (Bytes{0x01, 0x00, 0x00, 0x4B, 0x00}));  // 19200
    EXPECT_EQ(c[1], (Bytes{0x02, 0x08}));
    EXPECT_EQ(c[2], (Bytes{0x03, 0x01}));
    EXPECT_EQ(c[3], (Bytes{0x04, 0x02}));
    EXPECT_EQ(c[4], (Bytes{0x05, 0x03}));  // hardware flow control at the server's UART
    bool rate = false;
    bool breakOn = false;
    for (const Bytes& command : c) {
        // ser2net reads FLOWCONTROL-SUSPEND as "flow control off".
        EXPECT_NE(command[0], 8);
        EXPECT_NE(command[0], 9);
        rate |= command == Bytes{0x01, 0x00, 0x00, 0xE1, 0x00};
        breakOn |= command == Bytes{0x05, 0x05};
    }
    EXPECT_TRUE(rate) << "the probe's new rate";
    EXPECT_TRUE(breakOn) << "the break";
}

// A station that fell silent behind the server (its CTS off): what the server holds for it
// is purged there, so that it never reaches the station seconds later.
TEST(Rfc2217Transport, ASilentLinePurgesTheServersTransmitBuffer) {
    Pair pair;
    Rfc2217Transport t(pair.fds[0], LineSettings{});
    pair.Take();
    t.LineFellSilent();
    const std::vector<Bytes> c = ComPortCommands(pair.Take());
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], (Bytes{0x0C, 0x02}));
}

TEST(Rfc2217Transport, DataWaitsForTheSettingsAndOptionsAreAnsweredOnce) {
    Pair pair;
    LineSettings line;
    Rfc2217Transport t(pair.fds[0], line);
    pair.Take();
    uint8_t buffer[256];
    // Text before the settings are answered is the server's own, never the station's.
    pair.Give(std::string("Port already in use\r\n"));
    EXPECT_EQ(t.ReadSome(buffer, sizeof buffer), -1);
    EXPECT_FALSE(t.SettingsAnswered());
    // An unknown option asked twice: one refusal, no loop.
    pair.Give(Bytes{0xFF, 0xFD, 0x63, 0xFF, 0xFD, 0x63, 0xFF, 0xFB, 0x63, 0xFF, 0xFB, 0x63});
    t.ReadSome(buffer, sizeof buffer);
    const auto answers = Commands(pair.Take());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].verb, kWont);
    EXPECT_EQ(answers[1].verb, kDont);
    pair.Give(Bytes{0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x4B, 0x00, 0xFF, 0xF0, 0xFF, 0xFA,
                    0x2C, 0x66, 0x08, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x67, 0x01, 0xFF, 0xF0,
                    0xFF, 0xFA, 0x2C, 0x68, 0x01, 0xFF, 0xF0, 0x43, 0xFF, 0xFF, 0x44});
    ASSERT_EQ(t.ReadSome(buffer, sizeof buffer), 3);
    EXPECT_TRUE(t.SettingsAnswered());
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x43, 0xFF, 0x44}));
    // A modem-state notice is kept for display only.
    pair.Give(Bytes{0xFF, 0xFA, 0x2C, 0x6B, 0x10, 0xFF, 0xF0});
    EXPECT_EQ(t.ReadSome(buffer, sizeof buffer), -1);
    EXPECT_TRUE(t.RemoteCts());
}

TEST(Rfc2217Transport, AServerRefusingTheOptionOrSettingOtherValuesEndsTheSession) {
    {
        Pair pair;
        Rfc2217Transport t(pair.fds[0], LineSettings{});
        pair.Give(Bytes{0xFF, 0xFE, 0x2C});
        uint8_t buffer[16];
        EXPECT_EQ(t.ReadSome(buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_NE(t.Refused().find("does not offer RFC 2217"), std::string::npos);
    }
    {
        Pair pair;
        Rfc2217Transport t(pair.fds[0], LineSettings{});
        pair.Give(Bytes{0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0});
        uint8_t buffer[16];
        EXPECT_EQ(t.ReadSome(buffer, sizeof buffer), -1);
        EXPECT_NE(t.Refused().find("9600"), std::string::npos) << t.Refused();
    }
}

std::string Text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(LbServerTransport, OneSendAtATimeAndEachSentAnswersIt) {
    Pair pair;
    LbServerTransport t(pair.fds[0], 60000);
    // Two messages written at once, the second in two pieces.
    const Bytes first = {0xB0, 0x04, 0x30, 0x7B};
    const Bytes second = {0x83, 0x7C};
    EXPECT_EQ(t.WriteSome(first.data(), first.size()), 4);
    EXPECT_EQ(t.WriteSome(second.data(), 1), 1);
    EXPECT_EQ(t.WriteSome(second.data() + 1, 1), 1);
    EXPECT_EQ(Text(pair.Take()), "SEND B0 04 30 7B\r\n");
    EXPECT_GT(t.Unsent(), 0u);
    uint8_t buffer[64];
    pair.Give(std::string("VERSION test\r\nRECEIVE B0 04 30 7B\r\nSENT OK\r\n"));
    ASSERT_EQ(t.ReadSome(buffer, sizeof buffer), 4);
    EXPECT_EQ(Bytes(buffer, buffer + 4), first);
    EXPECT_EQ(t.Version(), "test");
    EXPECT_EQ(Text(pair.Take()), "SEND 83 7C\r\n");
    // The server could not put it on the net: the refusal names the message, with a status
    // of its opcode. A SENT ERROR with no SEND in flight names none.
    pair.Give(std::string("SENT ERROR Did not receive echo from LocoBuffer\r\nSENT ERROR x\r\n"));
    EXPECT_EQ(t.ReadSome(buffer, sizeof buffer), -1);
    std::optional<LineRefusal> refusal = t.TakeRefusal();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, TAMO_E_REFUSED + 0x03u);
    EXPECT_EQ(refusal->message, second);
    EXPECT_FALSE(t.TakeRefusal().has_value());
}

TEST(LbServerTransport, BytesThatFormNoMessageAreNotSent) {
    Pair pair;
    LbServerTransport t(pair.fds[0], 60000);
    // Data bytes without an opcode, an opcode cut off by the next, a bad count byte.
    const Bytes bytes = {0x01, 0x02, 0xB0, 0x04, 0x83, 0x7C, 0xE7, 0x01, 0x00};
    EXPECT_EQ(t.WriteSome(bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(Text(pair.Take()), "SEND 83 7C\r\n");
    EXPECT_GE(t.Garbage(), 5u);
}

TEST(NetSocket, AConnectionIsBoundedWhenItsPeerGoesSilent) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::string why;
    auto addresses = ResolveHost("127.0.0.1", ntohs(a.sin_port), why);
    ASSERT_FALSE(addresses.empty()) << why;
    bool refused = false;
    int fd = ConnectWithin(addresses, 1000, why, refused);
    ASSERT_GE(fd, 0) << why;
    auto option = [&](int level, int name) {
        int value = 0;
        socklen_t size = sizeof value;
        ::getsockopt(fd, level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_GT(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
    EXPECT_LE(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 2000);
    EXPECT_LE(option(IPPROTO_TCP, TCP_KEEPIDLE) +
                  option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT),
              15);
    AbortConnection(fd);
    ::close(listener);
}

}  // namespace
}  // namespace tamo::net
