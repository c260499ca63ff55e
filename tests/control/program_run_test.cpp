// Start-up and shutdown of the built program as a whole, run as a subprocess in a fresh
// directory, in a session of its own whose controlling terminal is a pseudo-terminal of the
// test (the screen goes there; standard output, with the messages, to a pipe).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wait_for.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    bool exited = false;
    int status = -1;  // exit status, or the signal that killed it
    std::string output;
};

class ProgramRun : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvan-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        CloseTerminal();
        fs::remove_all(dir_);
    }

    void WriteProfile(const std::string& text) { std::ofstream(dir_ / "KORVAN.PRO") << text; }
    std::string ReadProfile() const {
        std::ifstream in(dir_ / "KORVAN.PRO");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool ProfileExists() const { return fs::exists(dir_ / "KORVAN.PRO"); }

    // The terminal the program gets, 80x34. The test holds its other side open as well, so
    // the reader of the screen output ends only when CloseTerminal lets go of it.
    bool OpenTerminal() {
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) return false;
        winsize size = {};
        size.ws_row = 34;
        size.ws_col = 80;
        ioctl(terminal_, TIOCSWINSZ, &size);
        terminalName_ = ptsname(terminal_);
        terminalSide_ = open(terminalName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminalSide_ < 0) return false;
        // The screen output is read as it comes, so the program never waits for the terminal.
        screenReader_ = std::thread([this, fd = terminal_] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(screenMutex_);
                screen_.append(buffer, static_cast<size_t>(n));
            }
        });
        return true;
    }
    // After the program has ended: its side is closed, so the reader's read ends with an error.
    void CloseTerminal() {
        if (terminalSide_ >= 0) close(terminalSide_);
        terminalSide_ = -1;
        if (screenReader_.joinable()) screenReader_.join();
        if (terminal_ >= 0) close(terminal_);
        terminal_ = -1;
    }

    pid_t Start(const std::vector<std::string>& args, bool withTerminal = true) {
        int out[2];
        if (pipe(out) != 0) return -1;
        if (withTerminal && !OpenTerminal()) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(127);
            // A session of its own: no controlling terminal, until the first terminal it opens.
            setsid();
            if (withTerminal && open(terminalName_.c_str(), O_RDWR) < 0) _exit(126);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            std::string program = KORVAN_PROGRAM;
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            // No description named: the console takes its default one.
            unsetenv("TERM");
            setenv("LC_ALL", "C.UTF-8", 1);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        outFd_ = out[0];
        return pid;
    }

    Outcome Finish(pid_t pid) {
        Outcome o;
        char buffer[4096];
        ssize_t n;
        while ((n = read(outFd_, buffer, sizeof buffer)) > 0)
            o.output.append(buffer, static_cast<size_t>(n));
        close(outFd_);
        int status = 0;
        waitpid(pid, &status, 0);
        CloseTerminal();
        o.exited = WIFEXITED(status);
        o.status = o.exited ? WEXITSTATUS(status) : WTERMSIG(status);
        return o;
    }

    Outcome Run(const std::vector<std::string>& args) { return Finish(Start(args)); }

    // The program catches the signal once its shutdown path is installed; until then a signal
    // would end it without the report, so wait for that point by looking at its signal mask.
    static bool WaitUntilCatching(pid_t pid, int signal) {
        const std::string path = "/proc/" + std::to_string(pid) + "/status";
        bool caught = false;
        bool ended = false;
        tamo::test::WaitFor(
            [&] {
                std::ifstream in(path);
                std::string line;
                while (std::getline(in, line)) {
                    // Ended already (a zombie until waited for): it never will catch it.
                    if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos)
                        ended = true;
                    if (line.rfind("SigCgt:", 0) != 0) continue;
                    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                    caught = (mask & (1ull << (signal - 1))) != 0;
                }
                return caught || ended;
            },
            30000, 10);
        return caught && !ended;
    }

    // The signal as soon as the program records it, which is before its first open.
    Outcome RunUntilCaught(const std::vector<std::string>& args, int signal) {
        const pid_t pid = Start(args);
        EXPECT_TRUE(WaitUntilCatching(pid, signal));
        kill(pid, signal);
        return Finish(pid);
    }

    // The screen reaches the terminal only from the main loop on, after the start-up.
    bool WaitForScreen(const std::string& text) {
        return tamo::test::WaitFor(
            [&] {
                std::lock_guard lock(screenMutex_);
                return screen_.find(text) != std::string::npos;
            },
            30000, 10);
    }

    Outcome RunUntilSignal(const std::vector<std::string>& args, int signal) {
        const pid_t pid = Start(args);
        EXPECT_TRUE(WaitUntilCatching(pid, signal));
        EXPECT_TRUE(WaitForScreen("Function decoders"));
        kill(pid, signal);
        return Finish(pid);
    }

    fs::path dir_;
    int outFd_ = -1;
    int terminal_ = -1;
    int terminalSide_ = -1;
    std::string terminalName_;
    std::thread screenReader_;
    std::mutex screenMutex_;
    std::string screen_;  // all the program wrote to its terminal
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The lines of the statistics table that carry numbers.
std::vector<std::string> StatisticsRows(const std::string& output) {
    std::vector<std::string> rows;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 31 && line[30] == ':' && line.find("Channel:") == std::string::npos)
            rows.push_back(line);
    }
    return rows;
}

TEST_F(ProgramRun, ProfileErrorsEndWithTheirCountAndLeaveTheProfile) {
    const std::string faulty = "COM3 COM1:Q L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n";
    WriteProfile(faulty);
    const Outcome o = Run({});
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(Contains(o.output, "2 error(s) reading profile\n")) << o.output;
    EXPECT_FALSE(Contains(o.output, "Starting"));
    EXPECT_EQ(ReadProfile(), faulty);
}

TEST_F(ProgramRun, HelpShowsTheSyntaxAndEndsWithOne) {
    const Outcome o = Run({"-?"});
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.output, "Command syntax:")) << o.output;
    EXPECT_TRUE(Contains(o.output, "Possibly 1 error(s) in commandline parameters\n"));
    EXPECT_FALSE(ProfileExists());
}

TEST_F(ProgramRun, MissingDeviceGivesItsReasonAndTheSyntax) {
    const Outcome o = Run({"USB97:U", "USB97:U"});
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 110);
    const size_t line = o.output.find("USB97 not available\n");
    ASSERT_NE(line, std::string::npos) << o.output;
    const size_t syntax = o.output.find("\nCommand syntax:");
    ASSERT_NE(syntax, std::string::npos);
    // The library's reason stands on its own line between the two.
    const std::string between = o.output.substr(line + 20, syntax - line - 20);
    ASSERT_GT(between.size(), 1u);
    EXPECT_EQ(between.find('\n'), between.size() - 1) << between;
    EXPECT_TRUE(o.output.ends_with("Error during initial setup\n")) << o.output;
    EXPECT_FALSE(ProfileExists());
}

TEST_F(ProgramRun, StationThatDoesNotAnswer) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string device = "PTS" + slave.substr(slave.rfind('/') + 1);
    const Outcome o = Run({device + ":U", device + ":U", "C0"});
    close(master);
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 104) << o.output;
    // The description's line, the library's reason (with the rate it tried), what to look at.
    std::vector<std::string> lines;
    std::istringstream in(o.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u) << o.output;
    const size_t last = lines.size() - 1;
    EXPECT_EQ(lines[last - 3],
              "Interface on " + device + " not responding (TamoErrno 104), 'KORVAN' terminated!");
    EXPECT_TRUE(lines[last - 2].starts_with(device + ": the Intellibox does not answer at "))
        << o.output;
    EXPECT_TRUE(Contains(lines[last - 2], " baud")) << o.output;
    EXPECT_EQ(lines[last - 1], "Check that the station is switched on and connected to " + device +
                                   " and that U (Intellibox) is its protocol, with its interface "
                                   "set to P50X (P50X only, or P50 "
                                   "and P50X).");
    EXPECT_EQ(lines[last], "Error during initial setup");
}

struct SignalCase {
    const char* name;
    friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
    int signal;
    std::vector<std::string> args;
    size_t columns;
    const char* profile;
};

class SignalEnd : public ProgramRun, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalEnd, ReportsClosesAndWritesTheProfile) {
    const SignalCase& c = GetParam();
    const Outcome o = RunUntilSignal(c.args, c.signal);
    ASSERT_TRUE(o.exited) << "killed by signal " << o.status << "\n" << o.output;
    EXPECT_EQ(o.status, c.signal);
    EXPECT_TRUE(Contains(o.output, "Thank you for using KORVAN")) << o.output;
    EXPECT_TRUE(Contains(o.output, "Runtime: "));
    EXPECT_TRUE(Contains(o.output, "    Statistics         Channel:      1 \t     2 \n"));
    // The line characters arrive converted from code page 437.
    EXPECT_TRUE(Contains(o.output, "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\t"));
    const std::vector<std::string> rows = StatisticsRows(o.output);
    ASSERT_EQ(rows.size(), 7u) << o.output;
    for (const std::string& row : rows) EXPECT_EQ(CountOf(row, "\t") + 1, c.columns) << row;
    EXPECT_TRUE(Contains(o.output, "Commands accepted:"));
    EXPECT_TRUE(o.output.ends_with("see the reference manual of TamoAPI.\n")) << o.output;
    EXPECT_EQ(ReadProfile(), c.profile);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalEnd,
    ::testing::Values(
        SignalCase{"InterruptSharedChannel",
                   SIGINT,
                   {"SIM:U", "SIM:U"},
                   1,
                   "SIM:U SIM:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n"},
        SignalCase{"TerminateTwoChannels",
                   SIGTERM,
                   {"SIM:U", "SIM1:U", "T1", "T64"},
                   2,
                   "SIM:U SIM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T64 C1 C4\n"},
        // One device for both: the feedback takes the command protocol, and so does the profile.
        SignalCase{"QuitSharedChannelOtherLetter",
                   SIGQUIT,
                   {"SIM:U", "SIM:L"},
                   1,
                   "SIM:U SIM:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n"},
        SignalCase{"HangUpNoSensors",
                   SIGHUP,
                   {"SIM:U", "SIM1:U", "C0"},
                   1,
                   "SIM:U SIM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C0 C0\n"},
        SignalCase{"InterruptLocoNetTwoChannels",
                   SIGINT,
                   {"SIM:D", "SIM1:D", "C1", "C16"},
                   2,
                   "SIM:D SIM1:D L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C16\n"}),
    [](const ::testing::TestParamInfo<SignalCase>& p) { return p.param.name; });

}  // namespace

namespace {

std::string Canonical(const fs::path& path) {
    return fs::canonical(path).string();
}

TEST_F(ProgramRun, FaultyProfileEndsWithWhereItIsAndHowToStartAfresh) {
    WriteProfile("COM3 COM1:U L10 L20\n");
    const Outcome o = Run({});
    ASSERT_TRUE(o.exited);
    EXPECT_TRUE(Contains(
        o.output,
        "Profile parameter 'COM3' in error\n"
        "A device item is a device name, a colon and a protocol letter, for example COM1:U.\n"))
        << o.output;
    EXPECT_TRUE(o.output.ends_with(" error(s) reading profile\nThe profile is " + Canonical(dir_) +
                                   "/KORVAN.PRO; removing it restores the defaults.\n"))
        << o.output;
}

TEST_F(ProgramRun, VersionNamesTheProtocolsTheLibraryDrives) {
    // Also without a terminal and beside a faulty profile: it reads nothing and opens nothing.
    WriteProfile("garbage\n");
    const Outcome o = Finish(Start({"--version"}, false));
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.output,
              "KORVAN " KORVAN_VERSION
              "\nProtocols the library drives: M M\xC3\xA4rklin, L Lenz Digital Plus, "
              "I M\xC3\xA4rklin_6023, T Trix Selectrix, D DigiTrax LocoNet, U Intellibox\n");
}

// Nobody could stop the layout: the program refuses before it opens the device.
TEST_F(ProgramRun, WithoutATerminalItRefusesBeforeTheStationHearsAnything) {
    const int station = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(station, 0);
    ASSERT_EQ(grantpt(station), 0);
    ASSERT_EQ(unlockpt(station), 0);
    const std::string slave = ptsname(station);
    // Held open here, so bytes written by anyone stay readable.
    const int hold = open(slave.c_str(), O_RDWR | O_NOCTTY);
    const std::string device = "PTS" + slave.substr(slave.rfind('/') + 1);
    const Outcome o = Finish(Start({device + ":U", device + ":U"}, false));
    char byte;
    const ssize_t heard = read(station, &byte, 1);
    close(hold);
    close(station);
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 100);
    EXPECT_EQ(
        o.output,
        "No controlling terminal: KORVAN shows its screen and takes its keys there, and without it "
        "nothing could stop the layout. Start it from a terminal.\n");
    EXPECT_EQ(heard, -1);
    EXPECT_FALSE(ProfileExists());
}

TEST_F(ProgramRun, ProfileThatCannotBeWrittenSaysSoAfterTheReport) {
    // A link into a folder that is not there (a drive not mounted): read as no profile.
    fs::create_symlink("gone/korvan.pro", dir_ / "KORVAN.PRO");
    const Outcome o = RunUntilSignal({"SIM:U", "SIM:U"}, SIGTERM);
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, SIGTERM);
    EXPECT_TRUE(o.output.ends_with(
        "see the reference manual of TamoAPI.\nThe settings were not saved: " + Canonical(dir_) +
        "/gone/korvan.pro cannot be written (No such file or directory); no file "
        "was made.\n"))
        << o.output;
    EXPECT_TRUE(fs::is_symlink(dir_ / "KORVAN.PRO"));
}

}  // namespace

namespace {

// Ctrl+C while the station is still being asked (or before): the open ends as cancelled, at
// once and silently, and nothing else is opened or written.
TEST_F(ProgramRun, InterruptDuringTheOpenCancelsIt) {
    const int station = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(station, 0);
    ASSERT_EQ(grantpt(station), 0);
    ASSERT_EQ(unlockpt(station), 0);
    const std::string slave = ptsname(station);
    const std::string device = "PTS" + slave.substr(slave.rfind('/') + 1);
    const Outcome o = RunUntilCaught({device + ":U", device + ":U", "C0"}, SIGINT);
    close(station);
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 103) << o.output;
    EXPECT_TRUE(o.output.ends_with(
        "switches 1 to 256, 8-bits sensor groups 0 to 0\nError during initial setup\n"))
        << o.output;
    EXPECT_FALSE(ProfileExists());
}

}  // namespace
