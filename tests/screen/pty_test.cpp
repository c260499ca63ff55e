// The terminal backend on a bare pseudo-terminal: nothing is written while nothing changes,
// a lone Esc is a key of its own, and a terminal that goes away ends the run as a hang-up.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "wait_for.h"

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PtyProbe : public ::testing::Test {
  protected:
    void SetUp() override { Start(false); }
    // leaderIgnoresHangUp: the probe runs under a session leader that ignores SIGHUP, so a
    // hang-up of the terminal sends no signal to the probe.
    void Start(bool leaderIgnoresHangUp) {
        log_ = ::testing::TempDir() + "korvan-pty-" + std::to_string(getpid()) + ".log";
        std::remove(log_.c_str());
        winsize size = {};
        // Larger than the grid: the probe asks for 80x34 and draws at the top left.
        size.ws_row = 40;
        size.ws_col = 100;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setenv("TERM", "xterm-256color", 1);
            setenv("LC_ALL", "C.UTF-8", 1);
            if (leaderIgnoresHangUp) RunUnderLeader();
            execl(KORVAN_SCREEN_PROBE, KORVAN_SCREEN_PROBE, log_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Keep reading so that the probe never blocks on a full terminal while it ends.
            while (waitpid(pid_, &status, WNOHANG) == 0) Pump(10);
        }
        if (master_ >= 0) close(master_);
        std::remove(log_.c_str());
    }
    [[noreturn]] void RunUnderLeader() {
        signal(SIGHUP, SIG_IGN);
        const pid_t probe = fork();
        if (probe == 0) {
            signal(SIGHUP, SIG_DFL);
            execl(KORVAN_SCREEN_PROBE, KORVAN_SCREEN_PROBE, log_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (probe < 0 || waitpid(probe, &status, 0) != probe) _exit(126);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // Reads what the probe wrote, waiting up to waitMs for the first byte.
    size_t Pump(int waitMs) {
        size_t total = 0;
        pollfd p = {master_, POLLIN, 0};
        while (poll(&p, 1, total == 0 ? waitMs : 0) > 0 && (p.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            output_.append(buffer, static_cast<size_t>(n));
            total += static_cast<size_t>(n);
        }
        return total;
    }
    bool WaitForLog(const std::string& what) {
        // What the probe writes is read on as it waits, so that the terminal never fills.
        return tamo::test::WaitFor(
            [&] {
                Pump(0);
                return ReadText(log_).find(what) != std::string::npos;
            },
            10000, 10);
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string log_;
    std::string output_;
};

TEST_F(PtyProbe, NothingIsWrittenWhileNothingChanges) {
    ASSERT_TRUE(WaitForLog("drawn\n"));
    // The probe logs after its write returned, so the whole screen is in the terminal by now.
    while (Pump(0) > 0) {
    }
    EXPECT_NE(output_.find("Loc and Function decoders"), std::string::npos);
    EXPECT_NE(output_.find("\033[8;34;80t"), std::string::npos) << "no resize request";
    const size_t drawn = output_.size();
    ASSERT_TRUE(WaitForLog("idle done\n"));
    Pump(0);
    EXPECT_EQ(output_.size(), drawn) << "written while idle: " << output_.substr(drawn);
}

TEST_F(PtyProbe, LoneEscArrivesAlone) {
    ASSERT_TRUE(WaitForLog("idle done\n"));
    timespec sent = {};
    clock_gettime(CLOCK_MONOTONIC, &sent);
    ASSERT_EQ(write(master_, "\033", 1), 1);
    ASSERT_TRUE(WaitForLog("key 27 at"));
    ASSERT_EQ(write(master_, "\033[5;5~q", 7), 7);
    ASSERT_TRUE(WaitForLog("key 113 at"));
    const std::string log = ReadText(log_);
    EXPECT_NE(log.find("key 0 at"), std::string::npos);
    EXPECT_NE(log.find("key 132 at"), std::string::npos);
    EXPECT_EQ(log.find("key 91 at"), std::string::npos) << "a '[' leaked out of the sequence";
    // The latency is a figure for the reader, not a pass mark.
    const size_t at = log.find("key 27 at ") + 10;
    const long arrived = std::stol(log.substr(at));
    std::printf("lone Esc after %ld us\n",
                arrived - (sent.tv_sec * 1000000L + sent.tv_nsec / 1000));
}

// The probe's idle sleeps last a minute each: only the key itself can end one within the
// wait's bound.
TEST_F(PtyProbe, AKeyEndsTheIdleSleep) {
    ASSERT_TRUE(WaitForLog("idle done\n"));
    for (const char* key : {"k", "j"}) {
        ASSERT_EQ(write(master_, key, 1), 1);
        EXPECT_TRUE(WaitForLog("key " + std::to_string(static_cast<int>(key[0])) + " at")) << key;
    }
}

// A terminal that stops reading (a stalled connection, a terminal that is frozen): the keys
// are still read and handled, and once the terminal reads again it gets the newest screen.
TEST_F(PtyProbe, KeysGoOnWhileTheTerminalTakesNoOutput) {
    ASSERT_TRUE(WaitForLog("idle done\n"));
    while (Pump(0) > 0) {
    }
    // From here nothing is read: each 'f' is a screen's worth of output, far more than the
    // terminal's buffer holds.
    constexpr int kFills = 200;
    for (int i = 0; i < kFills; ++i) ASSERT_EQ(write(master_, "f", 1), 1);
    ASSERT_EQ(write(master_, "x", 1), 1);
    bool handled = false;
    for (int i = 0; i < 1000 && !handled; ++i) {
        handled = ReadText(log_).find("key 120 at") != std::string::npos;
        if (!handled) poll(nullptr, 0, 10);
    }
    ASSERT_TRUE(handled) << "the keys waited for the terminal";
    const std::string log = ReadText(log_);
    size_t fills = 0;
    for (size_t at = log.find("key 102 at"); at != std::string::npos;
         at = log.find("key 102 at", at + 1))
        ++fills;
    EXPECT_EQ(fills, static_cast<size_t>(kFills));
    // Reading again: the screen of the last fill arrives.
    const std::string last = std::to_string(kFills) + ">>";
    const size_t resumed = output_.size();
    bool shown = false;
    for (int i = 0; i < 1000 && !shown; ++i) {
        Pump(10);
        shown = output_.find(last, resumed) != std::string::npos;
    }
    EXPECT_TRUE(shown) << "the newest screen never came";
}

class PtyHangUp : public PtyProbe {
  protected:
    void SetUp() override { Start(true); }
};

TEST_F(PtyHangUp, TerminalGoneWithoutSignalEndsAsHangUp) {
    ASSERT_TRUE(WaitForLog("idle done\n"));
    // The master side closed: the terminal is gone, and the ignoring leader keeps the SIGHUP.
    close(master_);
    master_ = -1;
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 500 && ended == 0; ++i) {
        ended = waitpid(pid_, &status, WNOHANG);
        if (ended == 0) poll(nullptr, 0, 10);
    }
    if (ended != pid_) {
        // Leader and probe share a process group.
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    ASSERT_TRUE(ended > 0) << "still running after the terminal went away";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), SIGHUP);
    EXPECT_NE(ReadText(log_).find("ended 1\n"), std::string::npos) << ReadText(log_);
}

}  // namespace
