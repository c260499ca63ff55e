// The terminal backend in a real terminal: the probe program runs in a detached tmux session of
// 80x34, and the test reads back characters and colours, sends keys and resizes the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "screen_dump.h"
#include "wait_for.h"

namespace {

std::string RunCommand(const std::string& command) {
    std::string out;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

bool HaveTmux() {
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// A folder of the test's own for the tmux server's socket and the probe's log, removed with
// everything in it when the test ends.
class Scratch {
  public:
    Scratch() {
        std::string pattern = ::testing::TempDir() + "korvan-scr-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string Path(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The tmux command line for a server on its own socket.
std::string TmuxOn(const std::string& socket, const std::string& arguments) {
    return RunCommand("env -u TMUX tmux -S " + socket + " -f /dev/null " + arguments + " 2>&1");
}

struct Cell {
    std::string character;
    int attribute;
};
using Screen = std::vector<std::vector<Cell>>;

// capture-pane -e output to cells: SGR state carries across lines; ANSI colour a is PC colour
// {0,4,2,6,1,5,3,7}[a].
Screen ParseCapture(const std::string& text) {
    constexpr int kPcOfAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    Screen screen(1);
    int fg = 7, bg = 0;
    bool bold = false, blink = false;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
            size_t end = i + 2;
            while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7E)) ++end;
            if (end < text.size() && text[end] == 'm') {
                std::vector<int> params;
                std::stringstream list(text.substr(i + 2, end - i - 2));
                std::string item;
                while (std::getline(list, item, ';'))
                    params.push_back(item.empty() ? 0 : std::atoi(item.c_str()));
                if (params.empty()) params.push_back(0);
                for (size_t k = 0; k < params.size(); ++k) {
                    const int p = params[k];
                    if (p == 0)
                        fg = 7, bg = 0, bold = false, blink = false;
                    else if (p == 1)
                        bold = true;
                    else if (p == 22)
                        bold = false;
                    else if (p == 5)
                        blink = true;
                    else if (p == 25)
                        blink = false;
                    else if (p >= 30 && p <= 37)
                        fg = kPcOfAnsi[p - 30];
                    else if (p >= 90 && p <= 97)
                        fg = kPcOfAnsi[p - 90] + 8;
                    else if (p >= 40 && p <= 47)
                        bg = kPcOfAnsi[p - 40];
                    else if (p == 39)
                        fg = 7;
                    else if (p == 49)
                        bg = 0;
                    else if ((p == 38 || p == 48) && k + 2 < params.size() && params[k + 1] == 5) {
                        const int n = params[k + 2];
                        const int pc = n < 8 ? kPcOfAnsi[n] : kPcOfAnsi[n - 8] + 8;
                        if (p == 38)
                            fg = pc;
                        else
                            bg = pc & 7;
                        k += 2;
                    }
                }
            }
            i = end + 1;
            continue;
        }
        if (c == '\n') {
            screen.emplace_back();
            ++i;
            continue;
        }
        size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        screen.back().push_back(
            Cell{text.substr(i, length), (blink ? 0x80 : 0) | (bg << 4) | (fg | (bold ? 8 : 0))});
        i += length;
    }
    return screen;
}

class TerminalBackend : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
        socket_ = scratch_.Path("tmux");
        log_ = scratch_.Path("probe.log");
        // A UTF-8 locale unless the case names its own, whatever the caller's locale is. After
        // the probe, the line's flow control must be the shell's again.
        const std::string command = std::string("env LC_ALL=C.UTF-8 ") + GetParam() + " " +
                                    KORVAN_PROBE + " " + log_ +
                                    "; echo EXIT=$?; stty -a | grep -o -- -ixon; sleep 600";
        Tmux("new-session -d -s t -x 80 -y 34 '" + command + "'");
        Tmux("set -g window-size manual");
    }
    void TearDown() override {
        if (!socket_.empty()) Tmux("kill-server");
    }

    std::string Tmux(const std::string& arguments) { return TmuxOn(socket_, arguments); }
    std::string Capture() { return Tmux("capture-pane -p -e -N -t t"); }
    std::string Text() { return Tmux("capture-pane -p -t t"); }
    std::string Log() {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Each look runs tmux or reads the log: every 20 ms, for ten seconds at most.
    static bool WaitFor(const std::function<bool()>& condition) {
        return tamo::test::WaitFor(condition, 10000, 20);
    }
    bool TextShows(const std::string& what) {
        return WaitFor([&] { return Text().find(what) != std::string::npos; });
    }
    bool LogHas(const std::string& what) {
        return WaitFor([&] { return Log().find(what) != std::string::npos; });
    }

    Scratch scratch_;
    std::string socket_;
    std::string log_;
};

TEST_P(TerminalBackend, CellsKeysSmallWindowAndRestore) {
    ASSERT_TRUE(TextShows("READY")) << Text();
    EXPECT_NE(Log().find("rows now 34"), std::string::npos);
    // The Linux console has no alternate screen; the others switch to it.
    const std::string environment = GetParam();
    const bool alternate = environment.find("TERM=linux") == std::string::npos;
    // Without a UTF-8 locale the cells show ASCII look-alikes.
    const bool ascii = environment.find("LANG=C") != std::string::npos;
    EXPECT_EQ(Tmux("display -p -t t '#{alternate_on} #{cursor_flag}'"),
              alternate ? "1 0\n" : "0 0\n");

    // Characters through code page 437, attributes as PC colours, blinking included.
    const Screen screen = ParseCapture(Capture());
    ASSERT_GE(screen.size(), 34u);
    // Under TERM=linux curses clears line ends, which the capture drops.
    ASSERT_GE(screen[1].size(), 8u);
    struct Expected {
        int column;
        const char* character;
        int attribute;
    };
    const Expected cells[] = {
        {2, "A", 0x1F},      {3, "\u2500", 0x4E}, {4, "\u00E4", 0x8C},
        {5, "\u2219", 0x07}, {6, "Z", 0xF0},      {7, "\u263A", 0x0A},
    };
    const char* asciiCells[] = {"A", "-", "a", ".", "Z", "@"};
    for (const Expected& e : cells) {
        EXPECT_EQ(screen[1][e.column].character, ascii ? asciiCells[e.column - 2] : e.character)
            << e.column;
        EXPECT_EQ(screen[1][e.column].attribute, e.attribute) << e.column;
    }
    EXPECT_EQ(screen[33][75].character, "R");
    EXPECT_EQ(screen[33][75].attribute, 0x70);

    // Keys as PC codes, the modified ones included, whatever TERM says.
    struct Key {
        const char* name;
        const char* logged;
    };
    const Key keys[] = {
        {"F10", "0 68"},    {"F12", "0 134"},     {"F9", "0 67"},       {"F11", "0 133"},
        {"F1", "0 59"},     {"F8", "0 66"},       {"BTab", "0 15"},     {"Home", "0 71"},
        {"End", "0 79"},    {"PPage", "0 73"},    {"NPage", "0 81"},    {"IC", "0 82"},
        {"DC", "0 83"},     {"Up", "0 72"},       {"Down", "0 80"},     {"Left", "0 75"},
        {"Right", "0 77"},  {"C-PPage", "0 132"}, {"C-NPage", "0 118"}, {"C-Home", "0 119"},
        {"C-End", "0 117"}, {"M-PPage", "0 153"}, {"M-NPage", "0 161"}, {"Escape", "27"},
        {"Enter", "13"},    {"BSpace", "8"},      {"Tab", "9"},         {"Space", "32"},
        {"g", "103"},       {"7", "55"},
    };
    std::string expected = Log();
    for (const Key& k : keys) {
        Tmux(std::string("send-keys -t t ") + k.name);
        expected += std::string(k.logged) + "\n";
        ASSERT_TRUE(LogHas(expected)) << k.name << "\n" << Log();
    }
    // The probe's key count, redrawn after every key, reaches the terminal each time.
    EXPECT_TRUE(TextShows("keys " + std::to_string(std::size(keys)))) << Text();

    // Too small: a notice, and only Esc, F10 and F12 arrive (a PgUp or a letter is dropped,
    // with a beep); large enough again: the grid comes back.
    Tmux("resize-window -t t -x 80 -y 24");
    ASSERT_TRUE(TextShows("this terminal has 80x24")) << Text();
    EXPECT_NE(Text().find("Korvan needs 80x34"), std::string::npos);
    EXPECT_NE(Text().find(
                  "\nOnly Esc (Stop), F10 or F12 twice (end)\nand Ctrl+C act; other keys beep.\n"),
              std::string::npos)
        << Text();
    Tmux("send-keys -t t PPage");
    Tmux("send-keys -t t g");
    Tmux("send-keys -t t Escape");
    Tmux("send-keys -t t F10");
    expected += "27\n0 68\n";
    EXPECT_TRUE(LogHas(expected)) << Log();
    EXPECT_EQ(Log(), expected);
    Tmux("resize-window -t t -x 100 -y 40");
    ASSERT_TRUE(TextShows("READY")) << Text();
    const Screen large = ParseCapture(Capture());
    ASSERT_GE(large.size(), 2u);
    EXPECT_EQ(large[1][2].character, "A");
    EXPECT_EQ(large[1][2].attribute, 0x1F);

    // The end gives the shell's screen back with the cursor shown.
    Tmux("send-keys -t t q");
    ASSERT_TRUE(TextShows("EXIT=0")) << Text();
    EXPECT_NE(Text().find("probe done"), std::string::npos);
    EXPECT_EQ(Text().find("-ixon"), std::string::npos) << "Ctrl+S left without flow control";
    EXPECT_EQ(Tmux("display -p -t t '#{alternate_on} #{cursor_flag}'"), "0 1\n");
    EXPECT_TRUE(LogHas("end\n"));
}

TEST_P(TerminalBackend, InterruptKeyRaisesItsSignal) {
    ASSERT_TRUE(TextShows("READY")) << Text();
    Tmux("send-keys -t t C-c");
    EXPECT_TRUE(LogHas("signal 2\n")) << Log();
    ASSERT_TRUE(TextShows("EXIT=0")) << Text();
}

TEST_P(TerminalBackend, BreakKeyRaisesItsSignal) {
    ASSERT_TRUE(TextShows("READY")) << Text();
    Tmux("send-keys -t t 'C-\\'");
    EXPECT_TRUE(LogHas("signal 3\n")) << Log();
    ASSERT_TRUE(TextShows("EXIT=0")) << Text();
}

// The screen of BuildScreen in a tmux window, against the golden screen of the memory grid.
TEST(TerminalScreen, WholeScreenArrivesAsOnTheGrid) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    const Scratch scratch;
    const std::string log = scratch.Path("probe.log");
    auto tmux = [&](const std::string& arguments) {
        return TmuxOn(scratch.Path("tmux"), arguments);
    };
    tmux(std::string("new-session -d -s t -x 80 -y 34 'env LC_ALL=C.UTF-8 ") + KORVAN_SCREEN_PROBE +
         " " + log + "; sleep 600'");
    const bool idle = tamo::test::WaitFor(
        [&] {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return text.str().find("idle done") != std::string::npos;
        },
        10000, 20);
    const Screen screen = ParseCapture(tmux("capture-pane -p -e -N -t t"));
    tmux("kill-server");
    ASSERT_TRUE(idle);

    std::ifstream in(std::string(KORVAN_GOLDEN_DIR) + "/default_screen.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 69u);
    ASSERT_GE(screen.size(), 34u);
    for (int r = 0; r < 34; ++r) {
        std::string text;
        std::string letters;
        for (int c = 0; c < 80 && c < static_cast<int>(screen[r].size()); ++c) {
            // The clock and the state field were drawn after BuildScreen.
            const bool status = r == 0 && ((c >= 57 && c <= 65) || c >= 74);
            text += status ? std::string(1, '#') : screen[r][c].character;
            letters.push_back(
                status ? '#' : screen_dump::LetterOf(static_cast<uint8_t>(screen[r][c].attribute)));
        }
        std::string goldenText = lines[r].substr(1, lines[r].size() - 2);
        std::string goldenLetters = lines[35 + r];
        if (r == 0) {
            // Columns 57 to 65 and 74 to 79 of row 0 are single-byte characters in the golden.
            goldenText = goldenText.substr(0, 57) + std::string(9, '#') + goldenText.substr(66, 8) +
                         std::string(6, '#');
            goldenLetters = goldenLetters.substr(0, 57) + std::string(9, '#') +
                            goldenLetters.substr(66, 8) + std::string(6, '#');
        }
        EXPECT_EQ(text, goldenText) << "row " << r;
        EXPECT_EQ(letters, goldenLetters) << "row " << r;
    }
    EXPECT_EQ(screen[0][57].character, " ");
    EXPECT_EQ(screen[0][58].character, "0");
    EXPECT_EQ(screen[0][57].attribute, 0x70);
    EXPECT_EQ(screen[0][76].character, "G");
    EXPECT_EQ(screen[0][76].attribute, 0x1F);
}

// Ways out that skip the end of the program still give the shell's screen back.
TEST(TerminalRestore, ExitAndCrashRestoreTheTerminal) {
    if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        const char* how;
        const char* status;
    };
    for (const Case c : {Case{"exit", "EXIT=3"}, Case{"abort", "EXIT=134"}}) {
        const Scratch scratch;
        auto tmux = [&](const std::string& arguments) {
            return TmuxOn(scratch.Path("tmux"), arguments);
        };
        const std::string log = scratch.Path("probe.log");
        tmux(std::string("new-session -d -s t -x 80 -y 34 '") + KORVAN_PROBE + " " + log + " " +
             c.how +
             "; echo EXIT=$?; stty -a | grep -o -- \\-icanon; stty -a | grep -o -- -ixon; sleep "
             "600'");
        const bool ended = tamo::test::WaitFor(
            [&] { return tmux("capture-pane -p -t t").find("EXIT=") != std::string::npos; }, 10000,
            20);
        const std::string text = tmux("capture-pane -p -t t");
        const std::string flags = tmux("display -p -t t '#{alternate_on} #{cursor_flag}'");
        tmux("kill-server");
        ASSERT_TRUE(ended) << c.how;
        EXPECT_NE(text.find(c.status), std::string::npos) << c.how << "\n" << text;
        EXPECT_EQ(flags, "0 1\n") << c.how;
        EXPECT_EQ(text.find("-icanon"), std::string::npos) << c.how << ": the line was left raw";
        EXPECT_EQ(text.find("-ixon"), std::string::npos) << c.how << ": flow control left off";
    }
}

INSTANTIATE_TEST_SUITE_P(Terms, TerminalBackend,
                         ::testing::Values("TERM=tmux-256color", "TERM=screen", "TERM=linux",
                                           "TERM=tmux-256color LC_ALL=C LC_CTYPE=C LANG=C"));

}  // namespace
