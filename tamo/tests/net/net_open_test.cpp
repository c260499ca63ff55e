// NETn through TamoOpen: each way a network device is not available says why on its own line
// of text (TamoQueryErrorText), and an open that cannot connect within its bound is 104.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"
#include "tamo.h"

namespace tamo::test {
namespace {

constexpr uint32_t kIntellibox = 18;
constexpr uint32_t kLoconet = 16;

struct Refusal {
    const char* file;  // nullptr: no KORVAN.NET at all
    const char* device;
    uint32_t protocol;
    uint32_t error;
    const char* says;
};

TEST(NetOpen, EveryWayANameIsNotAvailableSaysWhy) {
    const std::string refusedPort = std::to_string(FreePort());
    const std::string refusing = "NET4 socket://127.0.0.1:" + refusedPort + "\n";
    const Refusal kCases[] = {
        {nullptr, "NET1", kIntellibox, TAMO_E_NOT_AVAILABLE, "there is no "},
        {"NET2 socket://a:1\n", "NET1", kIntellibox, TAMO_E_NOT_AVAILABLE, "NET1 is not named in "},
        {"NET1 socket://a\n", "NET1", kIntellibox, TAMO_E_NOT_AVAILABLE,
         "KORVAN.NET line 1: \"socket://a\": the port is missing"},
        {"# layout\nNET1 socket://a:1\nNET9 nonsense\n", "NET9", kIntellibox, TAMO_E_NOT_AVAILABLE,
         "KORVAN.NET line 3"},
        {"NET1 socket://no-such-host.invalid:2217\n", "NET1", kIntellibox, TAMO_E_NOT_AVAILABLE,
         "does not resolve"},
        {refusing.c_str(), "NET4", kIntellibox, TAMO_E_NOT_AVAILABLE,
         "refused (nothing listens on that port); is the server running?"},
        {"NET5 lbserver://127.0.0.1\n", "NET5", kIntellibox, TAMO_E_NOT_AVAILABLE,
         "an LbServer carries LocoNet only; give the protocol letter D"},
        {"NET1 socket://a:1\n", "NET100", kIntellibox, TAMO_E_NOT_AVAILABLE, "NET1 to NET99"},
        {"NET1 socket://a:1\n", "NET01", kIntellibox, TAMO_E_NOT_AVAILABLE, "NET1 to NET99"},
    };
    for (const Refusal& c : kCases) {
        SCOPED_TRACE(c.device + std::string(" in ") + (c.file ? c.file : "(no file)"));
        NetFolder folder;
        if (c.file) folder.Write(c.file);
        EXPECT_EQ(TamoOpen(c.device, c.protocol, 0), 0u);
        EXPECT_EQ(TamoErrno, c.error);
        const std::string text = TamoQueryErrorText(TamoErrno);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
}

TEST(NetOpen, TheFileIsNamedWithItsFullPath) {
    NetFolder folder;
    folder.Write("NET2 socket://a:1\n");
    EXPECT_EQ(TamoOpen("NET1", kIntellibox, 0), 0u);
    const std::string text = TamoQueryErrorText(TamoErrno);
    EXPECT_NE(text.find(folder.Path() + "/KORVAN.NET"), std::string::npos) << text;
}

// A listener whose accept queue is full: a connect to it stays in progress, its SYN dropped.
struct FullListener {
    FullListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        listening = listener >= 0 &&
                    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::listen(listener, 0) == 0 &&
                    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) == 0;
        port = ntohs(a.sin_port);
        for (int i = 0; listening && i < 4; ++i) {
            int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            // Non-blocking: it stays in progress, which is what fills the queue.
            (void)::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(f);
        }
    }
    ~FullListener() {
        for (int f : fillers) ::close(f);
        if (listener >= 0) ::close(listener);
    }
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> fillers;
    uint16_t port = 0;
    bool listening = false;
};

// A server whose accept queue is full drops our SYN: the connect never finishes.
TEST(NetOpen, AConnectThatDoesNotFinishWithinTheBoundIs104) {
    FullListener full;
    ASSERT_TRUE(full.listening);
    NetFolder folder;
    folder.Write("NET1 socket://127.0.0.1:" + std::to_string(full.port) + "\n");
    EXPECT_EQ(TamoOpen("NET1", kLoconet, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
    const std::string text = TamoQueryErrorText(TamoErrno);
    EXPECT_NE(text.find("no connection within"), std::string::npos) << text;
}

// An ending signal at start-up cancels the open: the connect that would take its whole bound
// ends with 103 at once.
TEST(NetOpen, ACancelEndsAConnectInProgress) {
    FullListener full;
    ASSERT_TRUE(full.listening);
    NetFolder folder;
    folder.Write("NET1 rfc2217://127.0.0.1:" + std::to_string(full.port) + "\n");
    std::atomic<bool> done{false};
    uint32_t error = 0;
    std::thread opener([&] {
        EXPECT_EQ(TamoOpen("NET1", kIntellibox, 0), 0u);
        error = TamoErrno;
        done = true;
    });
    // Cancelled again and again until the open has ended: one of them comes after it began.
    while (!done) {
        TamoCancelOpen();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    opener.join();
    EXPECT_EQ(error, TAMO_E_CANCELLED);
}

}  // namespace
}  // namespace tamo::test
