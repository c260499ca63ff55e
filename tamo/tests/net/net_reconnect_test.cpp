// Names and the way back: a host name is resolved within the open's bound (a name service that
// never answers ends the open with 104 and its reason, and the answer that comes later is
// dropped safely), the name is resolved again at every reconnect (a server that comes back at
// another address is found there), and a raw port's refusal text after a reconnect is dropped
// with its connection, never read by the driver.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/station_runner.h"
#include "net/net_open.h"
#include "net/net_resolve.h"
#include "net_serving.h"
#include "net_test_support.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"

namespace tamo::test {
namespace {

using net::ResolvedAddress;
using net::Resolver;

constexpr uint32_t kIntellibox = 18;
constexpr uint32_t kLoconet = 16;

ResolvedAddress Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ResolvedAddress r;
    std::memcpy(&r.storage, &a, sizeof a);
    r.length = sizeof a;
    return r;
}

// A name service of the test's own that answers only when the test lets it. It outlives the
// threads that ask it (they hold a share).
struct HeldNameService {
    std::mutex mutex;
    std::condition_variable released;
    bool answer = false;
    std::atomic<int> asked{0};
    std::atomic<int> answered{0};

    static Resolver Of(const std::shared_ptr<HeldNameService>& service, uint16_t port) {
        return [service, port](const std::string&, uint16_t, std::string&) {
            ++service->asked;
            std::unique_lock lock(service->mutex);
            service->released.wait(lock, [&] { return service->answer; });
            ++service->answered;
            return std::vector<ResolvedAddress>{Loopback(port)};
        };
    }
    void Release() {
        std::lock_guard lock(mutex);
        answer = true;
        released.notify_all();
    }
};

uint32_t OpenWith(const char* device, uint32_t protocol, const Resolver& resolver) {
    const ProtocolRow* row = FindProtocol(protocol);
    return net::OpenNetDevice(device, protocol, {row->driver, row->station}, {}, resolver);
}

// korvan-station's server in this process, in front of a station of protocol's.
struct ServedStation {
    ServedStation(uint32_t protocol, korvan_station::ServeKind kind, uint16_t port = 0) {
        const ProtocolRow* row = FindProtocol(protocol);
        station = row->station(layout);
        std::string why;
        korvan_station::ServeOptions options;
        options.kind = kind;
        options.port = port;
        started = server.Start(options, nullptr, why);
        EXPECT_TRUE(started) << why;
        runner = std::make_unique<StationRunner>(server.StationFd(), *station,
                                                 row->driver(DeviceKind::Pts).line);
        EXPECT_TRUE(runner->Start());
    }
    ~ServedStation() { Stop(); }
    void Stop() {
        if (runner) runner->Stop();
        runner.reset();
        server.Stop();
    }
    bool PowerOn() {
        bool on = false;
        runner->WithStation([&](Station&) { on = layout.PowerOn(); });
        return on;
    }
    SimLayout layout;
    std::unique_ptr<Station> station;
    korvan_station::NetServer server;
    bool started = false;
    std::unique_ptr<StationRunner> runner;
};

bool Up(uint32_t channel) {
    return (TamoQueryState(channel) & (TAMO_STATE_LOST | TAMO_STATE_SILENT)) == 0;
}
bool Lost(uint32_t channel) {
    return (TamoQueryState(channel) & TAMO_STATE_LOST) != 0;
}

TEST(NetResolve, AnAnswerThatComesAfterItWasAbandonedIsDroppedSafely) {
    auto service = std::make_shared<HeldNameService>();
    {
        net::Resolution r("layout-pi", 2217, HeldNameService::Of(service, 2217));
        EXPECT_FALSE(r.WaitUntil(LibraryMillis() + 20));
        EXPECT_FALSE(r.Done());
        // The waiting side goes first; the resolver's thread still holds its share.
    }
    service->Release();
    EXPECT_TRUE(WaitFor([&] { return service->answered == 1; }));
    // Once answered, the answer is what the resolver gave, numeric addresses without one.
    net::Resolution again("layout-pi", 2217, HeldNameService::Of(service, 2217));
    ASSERT_TRUE(again.WaitUntil(LibraryMillis() + kBoundMs));
    std::string why;
    EXPECT_EQ(again.Take(why).size(), 1u);
    net::Resolution numeric("127.0.0.1", 80, [](const std::string&, uint16_t, std::string& said) {
        said = "asked";
        return std::vector<ResolvedAddress>{};
    });
    EXPECT_TRUE(numeric.Done());
    EXPECT_EQ(numeric.Take(why).size(), 1u);
    EXPECT_TRUE(why.empty());
}

// The open does not wait for a name service that does not answer: it ends with 104 and the
// reason while the lookup still hangs.
TEST(NetResolve, ANameServiceThatNeverAnswersEndsTheOpenWithItsReason) {
    auto service = std::make_shared<HeldNameService>();
    NetFolder folder;
    folder.Write("NET1 lbserver://layout-pi.example:1234\n");
    EXPECT_EQ(OpenWith("NET1", kLoconet, HeldNameService::Of(service, 1234)), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
    EXPECT_EQ(service->answered, 0);
    EXPECT_EQ(service->asked, 1);
    const std::string text = TamoQueryErrorText(TamoErrno);
    EXPECT_NE(text.find("layout-pi.example did not resolve within 2 s"), std::string::npos) << text;
    EXPECT_NE(text.find(folder.Path() + "/KORVAN.NET"), std::string::npos) << text;
    service->Release();
    EXPECT_TRUE(WaitFor([&] { return service->answered == 1; }));
}

// The server comes back at another address (here another port) under the same name: the
// reconnect asks the name again and finds it.
TEST(NetReconnect, TheNameIsResolvedAgainAtEveryReconnect) {
    auto first = std::make_unique<ServedStation>(kLoconet, korvan_station::ServeKind::LbServer);
    ASSERT_TRUE(first->started);
    // Shared with the resolver's threads, which may outlive a failed case's locals.
    struct Names {
        std::atomic<uint16_t> port{0};
        std::atomic<int> asked{0};
    };
    auto names = std::make_shared<Names>();
    names->port = first->server.Port();
    const Resolver resolver = [names](const std::string& host, uint16_t, std::string& why) {
        ++names->asked;
        if (host != "layout-pi") {
            why = "unknown";
            return std::vector<ResolvedAddress>{};
        }
        return std::vector<ResolvedAddress>{Loopback(names->port)};
    };
    NetFolder folder;
    folder.Write("NET1 lbserver://layout-pi\n");
    const uint32_t channel = OpenWith("NET1", kLoconet, resolver);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    first->Stop();
    EXPECT_TRUE(WaitFor([&] { return Lost(channel); }));
    // A round of the way back has asked the name and tried the address it gave.
    const int askedWhenLost = names->asked;
    EXPECT_TRUE(WaitFor([&] { return names->asked > askedWhenLost + 1; }));
    const int askedBeforeReturn = names->asked;
    ServedStation second(kLoconet, korvan_station::ServeKind::LbServer);
    ASSERT_TRUE(second.started);
    names->port = second.server.Port();
    EXPECT_TRUE(WaitFor([&] { return Up(channel); }));
    EXPECT_GT(names->asked, askedBeforeReturn);
    // The way back is the second server's: a Stop reaches its station.
    EXPECT_EQ(TamoStop(channel), 0);
    EXPECT_TRUE(WaitFor([&] { return !second.PowerOn(); }));
    EXPECT_EQ(TamoClose(channel), 0u);
}

// A listener on a given port that answers every client as a busy ser2net port does.
class RefusingPort {
  public:
    explicit RefusingPort(uint16_t port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::listen(listener_, 4) == 0;
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                const char text[] = "Port already in use\r\n";
                ssize_t n = ::send(client, text, sizeof text - 1, MSG_NOSIGNAL);
                (void)n;
                ::close(client);
                ++served_;
            }
        });
    }
    ~RefusingPort() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    bool Listening() const { return listening_; }
    int Served() const { return served_; }

  private:
    int listener_ = -1;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// After the server went away, the port answers with ser2net's refusal text and closes: each
// such connection is dropped before the driver has it, so not one byte of the text is read as
// the station's. When the station is served there again, the line is back.
TEST(NetReconnect, ARawPortsRefusalTextAfterAReconnectIsNeverRead) {
    constexpr uint32_t kBytesRead = 7;
    auto first = std::make_unique<ServedStation>(kIntellibox, korvan_station::ServeKind::Socket);
    ASSERT_TRUE(first->started);
    const uint16_t port = first->server.Port();
    NetFolder folder;
    folder.Write("NET1 socket://127.0.0.1:" + std::to_string(port) + "\n");
    const uint32_t channel = TamoOpen("NET1", kIntellibox, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    first->Stop();
    ASSERT_TRUE(WaitFor([&] { return Lost(channel); }));
    const uint32_t readWhenLost = TamoQueryStatistics(channel, kBytesRead);
    {
        RefusingPort refusing(port);
        ASSERT_TRUE(refusing.Listening());
        EXPECT_TRUE(WaitFor([&] { return refusing.Served() >= 3; }));
        EXPECT_TRUE(Lost(channel));
        EXPECT_EQ(TamoQueryStatistics(channel, kBytesRead), readWhenLost);
    }
    ServedStation second(kIntellibox, korvan_station::ServeKind::Socket, port);
    ASSERT_TRUE(second.started);
    EXPECT_TRUE(WaitFor([&] { return Up(channel); }));
    EXPECT_EQ(TamoStop(channel), 0);
    EXPECT_TRUE(WaitFor([&] { return !second.PowerOn(); }));
    EXPECT_EQ(TamoClose(channel), 0u);
}

}  // namespace
}  // namespace tamo::test
