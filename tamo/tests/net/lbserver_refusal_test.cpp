// SENT ERROR is the refusal of the LocoNet message in flight: the station tool's LbServer (in
// this process) is made to refuse every SEND, as a server does when the net is busy, and the
// command that message carried is refused with the server's status at once: what the image
// showed for its switch, locomotive or power goes back to what the station has.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/station_runner.h"
#include "loconet/loconet_messages.h"
#include "net_serving.h"
#include "net_test_support.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"

namespace tamo::test {
namespace {

constexpr uint32_t kLoconet = 16;

// The status of a refusal of a message with this opcode.
constexpr uint32_t RefusedOpcode(uint32_t opcode) {
    return TAMO_E_REFUSED + (opcode & 0x7F);
}

// An LbServer in front of the emulated LocoNet station, and one console on it whose sensor
// interrogation at open is over (its refusals would be the channel's, not a control's).
struct RefusingServer {
    RefusingServer() {
        const ProtocolRow* row = FindProtocol(kLoconet);
        station = row->station(layout);
        std::string why;
        started = server.Start({}, nullptr, why);
        EXPECT_TRUE(started) << why;
        runner = std::make_unique<StationRunner>(server.StationFd(), *station,
                                                 row->driver(DeviceKind::Pts).line);
        runner->SetObservers(
            [this](std::span<const uint8_t> bytes, Millis) {
                for (uint8_t b : bytes) {
                    std::optional<loconet::Frame> frame = framer.Push(b);
                    std::optional<loconet::Message> m =
                        frame ? loconet::Decode(frame->View()) : std::nullopt;
                    const auto* request = m ? loconet::As<loconet::SwitchRequest>(*m) : nullptr;
                    if (request && loconet::IsInterrogationSwitch(request->number))
                        ++interrogations;
                }
            },
            nullptr);
        EXPECT_TRUE(runner->Start());
        folder.Write("NET1 " + server.Url() + "\n");
        channel = TamoOpen("NET1", kLoconet, 0);
        EXPECT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
        EXPECT_TRUE(WaitFor([&] { return interrogations >= loconet::kInterrogationSteps; }, 10000));
    }
    ~RefusingServer() {
        if (channel != 0) TamoClose(channel);
        runner->Stop();
        server.Stop();
    }
    template <typename F>
    auto AtStation(F f) {
        decltype(f(layout)) result{};
        runner->WithStation([&](Station&) { result = f(layout); });
        return result;
    }

    SimLayout layout;
    std::unique_ptr<Station> station;
    korvan_station::NetServer server;
    bool started = false;
    std::unique_ptr<StationRunner> runner;
    NetFolder folder;
    uint32_t channel = 0;
    loconet::Framer framer;  // what the station hears, on the runner's thread
    std::atomic<size_t> interrogations{0};
};

struct Case {
    const char* name;
    // Brings the layout to where the case starts, with the server still sending.
    std::function<void(RefusingServer&)> before;
    // The control the server refuses; its refusal comes back for object and number.
    std::function<int32_t(uint32_t channel)> control;
    uint32_t object;
    uint32_t number;
    uint32_t status;
    // What the console and the station show after the refusal.
    std::function<void(RefusingServer&)> after;
};

TEST(LbServerRefusal, ARefusedMessagesCommandIsRefusedAndItsImagePutBack) {
    const Case kCases[] = {
        {"a switch thrown", [](RefusingServer&) {},
         [](uint32_t c) { return TamoControlTurnout(c, 7, 3, 0); }, TAMO_OBJECT_TURNOUT, 7,
         RefusedOpcode(0xB0),
         [](RefusingServer& s) {
             EXPECT_EQ(TamoQueryTurnout(s.channel, 7) & 1u, 0u) << "the switch shows straight";
             EXPECT_FALSE(s.AtStation([](SimLayout& l) { return l.TurnoutThrown(7); }));
         }},
        {"a speed for a locomotive in its slot",
         [](RefusingServer& s) {
             ASSERT_EQ(TamoControlLocSpeed(s.channel, 3, 10, 0, 0), 0);
             ASSERT_TRUE(WaitFor(
                 [&] { return s.AtStation([](SimLayout& l) { return l.Loco(3).speed != 0; }); }));
         },
         [](uint32_t c) { return TamoControlLocSpeed(c, 3, 20, 0, 0); }, TAMO_OBJECT_LOC_SPEED, 3,
         RefusedOpcode(0xA0),
         [](RefusingServer& s) { EXPECT_EQ(TamoQueryLocSpeed(s.channel, 3), 10); }},
        {"functions for a locomotive in its slot",
         [](RefusingServer& s) {
             ASSERT_EQ(TamoControlLocSpeed(s.channel, 5, 4, 0, 0), 0);
             ASSERT_TRUE(WaitFor(
                 [&] { return s.AtStation([](SimLayout& l) { return l.Loco(5).speed != 0; }); }));
         },
         [](uint32_t c) { return TamoControlLocFunction(c, 5, 1, 0); }, TAMO_OBJECT_LOC_FUNCTION, 5,
         RefusedOpcode(0xA1),
         [](RefusingServer& s) {
             EXPECT_EQ(TamoQueryLocFunction(s.channel, 5), 0u);
             EXPECT_EQ(s.AtStation([](SimLayout& l) { return l.Loco(5).functions; }), 0u);
         }},
        {"a speed for a locomotive without a slot yet", [](RefusingServer&) {},
         [](uint32_t c) { return TamoControlLocSpeed(c, 4, 15, 0, 0); }, TAMO_OBJECT_LOC_SPEED, 4,
         RefusedOpcode(0xBF),
         [](RefusingServer& s) {
             EXPECT_EQ(TamoQueryLocSpeed(s.channel, 4), 0);
             EXPECT_FALSE(s.AtStation([](SimLayout& l) { return l.Loco(4).onTrack; }));
         }},
        {"a Go while the power is off",
         [](RefusingServer& s) {
             ASSERT_EQ(TamoStop(s.channel), 0);
             ASSERT_TRUE(
                 WaitFor([&] { return !s.AtStation([](SimLayout& l) { return l.PowerOn(); }); }));
         },
         [](uint32_t c) { return TamoGo(c); }, TAMO_OBJECT_POWER, 0, RefusedOpcode(0x83),
         [](RefusingServer& s) {
             EXPECT_NE(TamoQueryState(s.channel) & TAMO_STATE_STOPPED, 0u);
             EXPECT_FALSE(s.AtStation([](SimLayout& l) { return l.PowerOn(); }));
         }},
    };
    // One console for every case: each has a target of its own.
    RefusingServer s;
    ASSERT_TRUE(s.started);
    ASSERT_NE(s.channel, 0u);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        s.server.RefuseSends(false);
        c.before(s);
        s.server.RefuseSends(true);
        // The refusals before the control (the driver's own reads) are not the case's.
        uint32_t seen = TamoQueryRefusal(s.channel, nullptr, nullptr, nullptr);
        ASSERT_EQ(c.control(s.channel), 0);
        // The refusal for the control's object carries the server's status: the message was
        // not sent again until a time-out gave it up.
        uint32_t object = 0, number = 0, status = 0;
        EXPECT_TRUE(WaitFor([&] {
            uint32_t o = 0, n = 0, st = 0;
            const uint32_t serial = TamoQueryRefusal(s.channel, &o, &n, &st);
            if (serial != seen && o == c.object) {
                object = o;
                number = n;
                status = st;
            }
            seen = serial;
            return object == c.object;
        }));
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(status, c.status);
        c.after(s);
    }
}

// The station tool's LbServer keeps one SEND per client, as a real one does: a second SEND
// before the first's echo takes its place, so only the second is answered.
TEST(LbServerRefusal, ASecondSendBeforeTheFirstsEchoIsTheOnlyOneAnswered) {
    korvan_station::NetServer server;
    std::string why;
    ASSERT_TRUE(server.Start({}, nullptr, why)) << why;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.Port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A guard only: a read that never ends fails the case instead of hanging it.
    timeval guard{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(server.StationFd(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    std::string text;
    auto readLine = [&] {
        char ch = 0;
        while (text.find("\r\n") == std::string::npos && ::recv(client, &ch, 1, 0) == 1) text += ch;
        const size_t end = text.find("\r\n");
        std::string line = text.substr(0, end);
        text.erase(0, end == std::string::npos ? text.size() : end + 2);
        return line;
    };
    EXPECT_EQ(readLine().rfind("VERSION", 0), 0u);
    const std::string sends = "SEND 83 7C\r\nSEND 82 7D\r\n";
    ASSERT_EQ(::send(client, sends.data(), sends.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sends.size()));
    // The station hears both and echoes both.
    std::vector<uint8_t> heard;
    uint8_t buffer[16];
    while (heard.size() < 4) {
        const ssize_t n = ::recv(server.StationFd(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        heard.insert(heard.end(), buffer, buffer + n);
    }
    ASSERT_EQ(heard, (std::vector<uint8_t>{0x83, 0x7C, 0x82, 0x7D}));
    ASSERT_EQ(::send(server.StationFd(), heard.data(), heard.size(), MSG_NOSIGNAL), 4);
    EXPECT_EQ(readLine(), "RECEIVE 83 7C");
    EXPECT_EQ(readLine(), "RECEIVE 82 7D");
    EXPECT_EQ(readLine(), "SENT OK");
    ::close(client);
    server.Stop();
}

}  // namespace
}  // namespace tamo::test
