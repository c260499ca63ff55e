// The idle sleep without a terminal: the descriptor it watches ends it and is cleared.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "console/console.h"

namespace {

class HeadlessIdleSleep : public ::testing::Test {
  protected:
    void SetUp() override { fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }
    void Signal() {
        uint64_t one = 1;
        ASSERT_EQ(write(fd_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    }
    bool Readable() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    int fd_ = -1;
};

// A bound far beyond any test's time: only the descriptor can end these sleeps.
constexpr uint32_t kLongMs = 600000;

TEST_F(HeadlessIdleSleep, ReadableDescriptorEndsItAndIsCleared) {
    ASSERT_GE(fd_, 0);
    Signal();
    DosIdleSleep(kLongMs, fd_);
    EXPECT_FALSE(Readable());
}

TEST_F(HeadlessIdleSleep, ChangeFromAnotherThreadWakesIt) {
    ASSERT_GE(fd_, 0);
    std::thread other([this] { Signal(); });
    DosIdleSleep(kLongMs, fd_);
    other.join();
    // Woken by the signal, or it came before the sleep: either way it was read.
    EXPECT_FALSE(Readable());
}

// A caught signal ends the sleep at once, though neither the descriptor nor the time does.
TEST_F(HeadlessIdleSleep, CaughtSignalEndsIt) {
    ASSERT_GE(fd_, 0);
    InstallSignalRecorder();
    const pthread_t sleeper = pthread_self();
    std::atomic<bool> awake{false};
    // Sent again until the sleep is over: the first may come before the sleep begins.
    std::thread other([&] {
        while (!awake) {
            // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): caught by the recorder
            pthread_kill(sleeper, SIGTERM);
            std::this_thread::yield();
        }
    });
    DosIdleSleep(kLongMs, fd_);
    awake = true;
    other.join();
    EXPECT_EQ(CaughtSignal(), SIGTERM);
    EXPECT_FALSE(Readable());
    signal(SIGTERM, SIG_DFL);
}

}  // namespace
