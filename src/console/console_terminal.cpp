// The terminal backend: the grid on the controlling terminal through ncursesw, keys read and
// decoded from the same terminal. The only module that includes curses.
#include "console/console_terminal.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "console/console_colours.h"
#include "console/cp437.h"
#include "console/key_decoder.h"
#include "console/small_terminal_keys.h"

namespace {

constexpr int kCellCount = kGridColumns * kGridRows;
// A sequence arrives in one write; a lone Esc is known once this much time passed after it.
constexpr long kEscapeDelayMs = 20;
// The size is asked for on SIGWINCH, and this often besides in case a resize came unsignalled.
constexpr long kSizeCheckMs = 500;

struct Terminal {
    bool active = false;
    int fd = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;
    SCREEN* screen = nullptr;
    bool utf8 = false;
    bool linuxConsole = false;
    ColourScheme scheme = ColourScheme::kNone;
    KeyTable keys = {};
    // What the terminal shows, to send only the cells that changed.
    GridCell shown[kCellCount] = {};
    bool shownValid = false;
    bool noticeShown = false;
    int height = 0;
    int width = 0;
    // The size before the resize request, given back on leaving.
    int savedHeight = 0;
    int savedWidth = 0;
    bool resizeRequested = false;
    bool bellChanged = false;
    uint8_t input[64] = {};
    size_t inputLength = 0;
    timespec lastInput = {};
    timespec lastSizeCheck = {};
    // The input ended: end of file, EIO or a hang-up from poll.
    bool hungUp = false;
    // The last sleep watched the input up to its end, so the key check right after it need
    // not look again.
    bool inputWatched = false;
    // Curses writes into a pipe (its read end here); the bytes go on to the terminal only as
    // fast as the terminal takes them, so a terminal that stops reading never blocks the loop.
    // -1: curses writes to the terminal itself (no pipe could be made).
    int outputPipe = -1;
    // Bytes taken from the pipe that the terminal has not taken yet.
    uint8_t carry[4096] = {};
    size_t carryStart = 0;
    size_t carryEnd = 0;
    bool outputPending = false;
    // Curses may have written into the pipe since it was last found empty.
    bool pipeFilled = false;
    // Grid changes not yet sent because the terminal had not taken the screen before them.
    RowSpan deferred[kGridRows] = {};
    bool deferredAny = false;
    // SIGTSTP is ignored while the screen is up; what it was before.
    struct sigaction suspendActionBefore = {};
    bool suspendActionChanged = false;
};

Terminal terminal;
bool exitHookInstalled = false;

bool DrainOutput();

volatile sig_atomic_t sizeSignalled = 0;
struct sigaction sizeActionBefore = {};
bool sizeActionInstalled = false;

extern "C" void RecordResize(int) {
    sizeSignalled = 1;
}

// What a crash writes to give the terminal back: the shell's line settings and the end of
// full-screen mode, prepared while it is still safe to prepare anything.
termios shellModes = {};
bool shellModesKnown = false;
char leaveSequence[128] = {};
size_t leaveSequenceLength = 0;

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void WriteAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, bytes, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

extern "C" void RestoreOnCrash(int signal) {
    if (terminal.active && terminal.fd >= 0) {
        if (shellModesKnown) tcsetattr(terminal.fd, TCSANOW, &shellModes);
        WriteAll(terminal.fd, leaveSequence, leaveSequenceLength);
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void InstallCrashRestore() {
    for (const int s : kCrashSignals) {
        struct sigaction old = {};
        sigaction(s, nullptr, &old);
        // A handler someone else put there (a sanitizer, say) stays.
        if (old.sa_handler != SIG_DFL) continue;
        struct sigaction action = {};
        action.sa_handler = RestoreOnCrash;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(s, &action, nullptr);
    }
}

// The terminal description's string for capability; nullptr when it has none.
const char* StringCapability(const char* capability) {
    const char* s = tigetstr(capability);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): curses' own mark of "not a string capability"
    if (s == reinterpret_cast<char*>(-1)) return nullptr;
    return s;
}

void AppendLeave(const char* capability) {
    const char* s = StringCapability(capability);
    if (s == nullptr) return;
    const size_t n = std::strlen(s);
    if (leaveSequenceLength + n >= sizeof leaveSequence) return;
    // Kept with its length, not a terminator: it is written as it stands.
    std::copy_n(s, n, leaveSequence + leaveSequenceLength);
    leaveSequenceLength += n;
}

void LeaveAtExit() {
    TerminalLeave();
}

bool SizeOf(int fd, int& height, int& width) {
    winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
    height = size.ws_row;
    width = size.ws_col;
    return true;
}

long MillisecondsSince(const timespec& then) {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - then.tv_sec) * 1000L + (now.tv_nsec - then.tv_nsec) / 1000000L;
}

// UTF-8 when the locale gives it; a UTF-8 terminal whose locale is not installed gets C.UTF-8.
bool SetUpLocale() {
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return true;
    setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return true;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && (std::strstr(value, "UTF-8") || std::strstr(value, "utf8") ||
                                 std::strstr(value, "UTF8") || std::strstr(value, "utf-8"))) {
            if (setlocale(LC_CTYPE, "C.UTF-8") != nullptr) break;
        }
    }
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

void SetUpColours() {
    terminal.scheme = ColourScheme::kNone;
    if (!has_colors() || start_color() != OK) return;
    terminal.scheme = SchemeFor(COLORS, COLOR_PAIRS);
    for (int pair = 1; pair < PairCount(terminal.scheme); ++pair) {
        const PairColours colours = ColoursOfPair(pair, terminal.scheme);
        init_pair(static_cast<short>(pair), colours.foreground, colours.background);
    }
}

// The description's key sequences first, then the fallbacks for what it lacks.
void SetUpKeys() {
    terminal.keys.count = 0;
    for (size_t i = 0; i < kKeyCapabilityCount; ++i) {
        const char* s = StringCapability(kKeyCapabilities[i].name);
        if (s == nullptr) continue;
        AddKeySequence(terminal.keys, s, kKeyCapabilities[i].scan);
    }
    AddFallbackKeySequences(terminal.keys);
}

void MakeCell(cchar_t& cell, const GridCell& grid) {
    wchar_t text[2] = {terminal.utf8 ? static_cast<wchar_t>(Cp437ToUnicode(grid.character))
                                     : static_cast<wchar_t>(Cp437ToAscii(grid.character)),
                       L'\0'};
    const CellStyle style = StyleOf(grid.attribute, terminal.scheme);
    attr_t attributes = A_NORMAL;
    if (style.bold) attributes |= A_BOLD;
    if (style.blink) attributes |= A_BLINK;
    setcchar(&cell, text, attributes, style.pair, nullptr);
}

void DrawRun(const GridCell* grid, int row, int from, int to) {
    cchar_t cells[kGridColumns];
    for (int c = from; c < to; ++c) MakeCell(cells[c - from], grid[row * kGridColumns + c]);
    mvadd_wchnstr(row, from, cells, to - from);
}

// Too small for the grid: a short notice of the size needed and the size there is.
void ShowSmallNotice() {
    erase();
    char notice[5][64];
    std::snprintf(notice[0], sizeof notice[0], "Korvan needs %dx%d characters,", kGridColumns,
                  kGridRows);
    std::snprintf(notice[1], sizeof notice[1], "this terminal has %dx%d.", terminal.width,
                  terminal.height);
    std::snprintf(notice[2], sizeof notice[2], "Please enlarge it.");
    std::snprintf(notice[3], sizeof notice[3], "Only Esc (Stop), F10 or F12 twice (end)");
    std::snprintf(notice[4], sizeof notice[4], "and Ctrl+C act; other keys beep.");
    for (int i = 0; i < 5 && i < terminal.height; ++i) {
        mvaddnstr(i, 0, notice[i], terminal.width);
    }
    refresh();
    terminal.pipeFilled = true;
    DrainOutput();
}

// Reads what poll found on the terminal's input.
void ReadReady(const pollfd& p) {
    if (!(p.revents & POLLIN)) {
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) terminal.hungUp = true;
        return;
    }
    const size_t room = sizeof terminal.input - terminal.inputLength;
    if (room == 0) return;
    const ssize_t n = read(terminal.fd, terminal.input + terminal.inputLength, room);
    // In cbreak mode a read that was ready returns no bytes only at a hang-up.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) terminal.hungUp = true;
    if (n <= 0) return;
    terminal.inputLength += static_cast<size_t>(n);
    clock_gettime(CLOCK_MONOTONIC, &terminal.lastInput);
}

void ReadInput(int waitMs) {
    terminal.inputWatched = false;
    // A hung-up terminal polls ready at once for ever; looking again would only spin.
    if (terminal.hungUp) return;
    pollfd p = {terminal.fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return;
    ReadReady(p);
}

void InstallResizeSignal() {
    struct sigaction action = {};
    action.sa_handler = RecordResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sizeActionInstalled = sigaction(SIGWINCH, &action, &sizeActionBefore) == 0;
    sizeSignalled = 0;
}

void RemoveResizeSignal() {
    if (sizeActionInstalled) sigaction(SIGWINCH, &sizeActionBefore, nullptr);
    sizeActionInstalled = false;
}

// Whether to ask the terminal for its size now: a SIGWINCH came, or it is time to look anyway.
bool SizeCheckDue() {
    if (sizeSignalled == 0 && MillisecondsSince(terminal.lastSizeCheck) < kSizeCheckMs) {
        return false;
    }
    sizeSignalled = 0;
    clock_gettime(CLOCK_MONOTONIC, &terminal.lastSizeCheck);
    return true;
}

bool TooSmall() {
    return terminal.height < kGridRows || terminal.width < kGridColumns;
}

size_t DecodeInput(uint8_t* into, size_t capacity) {
    size_t stored = 0;
    while (terminal.inputLength > 0 && stored + 2 <= capacity) {
        const bool full = terminal.inputLength == sizeof terminal.input;
        const bool moreMayCome = !full && MillisecondsSince(terminal.lastInput) < kEscapeDelayMs;
        const DecodedKey key = DecodeKey(terminal.input, terminal.inputLength, moreMayCome,
                                         terminal.keys, terminal.utf8);
        if (key.status != DecodeStatus::kKey || key.consumed == 0) break;
        // While the notice hides the screen, a key whose effect nobody could see does nothing; it
        // sounds the beep of a key without a command.
        if (TooSmall() && !ActsOnSmallTerminal(key.codes, key.count)) {
            TerminalBell(800, 30);
        } else {
            for (uint8_t i = 0; i < key.count; ++i) into[stored++] = key.codes[i];
        }
        std::memmove(terminal.input, terminal.input + key.consumed,
                     terminal.inputLength - key.consumed);
        terminal.inputLength -= key.consumed;
    }
    return stored;
}

// The line settings of the running program: Ctrl+S and Ctrl+Q are no flow control but keys,
// and Ctrl+Z is a key too: a suspended program could not stop the layout. Saved for curses,
// which gives the shell's settings back at the end.
void SetUpLineModes(int fd) {
    termios modes = {};
    if (tcgetattr(fd, &modes) == 0) {
        modes.c_iflag &= ~static_cast<tcflag_t>(IXON);
        modes.c_cc[VSUSP] = _POSIX_VDISABLE;
        tcsetattr(fd, TCSANOW, &modes);
    }
    def_prog_mode();
}

// A stop signal from elsewhere is ignored too while the screen is up, and curses then does
// not take it over (it does only while it is at its default).
void IgnoreSuspend() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    terminal.suspendActionChanged = sigaction(SIGTSTP, &ignore, &terminal.suspendActionBefore) == 0;
}

void RestoreSuspend() {
    if (terminal.suspendActionChanged) sigaction(SIGTSTP, &terminal.suspendActionBefore, nullptr);
    terminal.suspendActionChanged = false;
}

void SetNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Puts a pipe under curses' output descriptor, after curses has set the line up through it.
// One refresh at most is in the pipe at a time (see TerminalFlush), far below its size, so
// curses never waits on it.
void RouteOutputThroughPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    // Room for several whole screens; the default of 64 KiB also holds one.
    fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    if (dup2(ends[1], fileno(terminal.out)) < 0) {
        close(ends[0]);
        close(ends[1]);
        return;
    }
    close(ends[1]);
    SetNonBlocking(ends[0], true);
    SetNonBlocking(terminal.fd, true);
    terminal.outputPipe = ends[0];
}

// Moves what curses wrote on to the terminal, as much as the terminal takes now. True when
// nothing is left waiting.
bool DrainOutput() {
    if (terminal.outputPipe < 0) return true;
    for (;;) {
        if (terminal.carryStart == terminal.carryEnd) {
            // Most flushes draw nothing: then there is nothing to look for in the pipe.
            if (!terminal.pipeFilled) break;
            const ssize_t n = read(terminal.outputPipe, terminal.carry, sizeof terminal.carry);
            if (n <= 0) {
                terminal.pipeFilled = false;
                break;
            }
            terminal.carryStart = 0;
            terminal.carryEnd = static_cast<size_t>(n);
        }
        const ssize_t n = write(terminal.fd, terminal.carry + terminal.carryStart,
                                terminal.carryEnd - terminal.carryStart);
        if (n > 0) {
            terminal.carryStart += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            terminal.outputPending = true;
            return false;
        }
        // The terminal is gone (EIO): what it would have shown is dropped; the input side
        // sees the hang-up.
        terminal.carryStart = terminal.carryEnd = 0;
    }
    terminal.outputPending = false;
    return true;
}

// At the end: what is waiting goes out if the terminal takes it within a short bound.
void DrainOutputWithin(int boundMs) {
    timespec start = {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!DrainOutput()) {
        const long left = boundMs - MillisecondsSince(start);
        if (left <= 0) return;
        pollfd p = {terminal.fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left)) == 0) return;
    }
}

// curses writes to the terminal itself again, blocking, for its end.
void RouteOutputToTerminal() {
    if (terminal.outputPipe < 0) return;
    terminal.pipeFilled = true;
    DrainOutputWithin(500);
    SetNonBlocking(terminal.fd, false);
    dup2(terminal.fd, fileno(terminal.out));
    close(terminal.outputPipe);
    terminal.outputPipe = -1;
}

void Defer(const RowSpan* changed) {
    for (int r = 0; r < kGridRows; ++r) {
        const RowSpan c = changed[r];
        if (c.from >= c.to) continue;
        RowSpan& d = terminal.deferred[r];
        if (d.from >= d.to) {
            d = c;
        } else {
            if (c.from < d.from) d.from = c.from;
            if (c.to > d.to) d.to = c.to;
        }
        terminal.deferredAny = true;
    }
}

// Sends what the grid holds in the deferred spans (all of it when the terminal's picture is
// not known) and differs from what the terminal shows.
void DrawChanges(const GridCell* grid) {
    const bool all = !terminal.shownValid;
    const auto same = [&](size_t at) {
        return !all && grid[at].character == terminal.shown[at].character &&
               grid[at].attribute == terminal.shown[at].attribute;
    };
    bool drawn = false;
    // Only the changed columns are looked at; within them, only what differs from the terminal
    // is sent (a cell may have been changed and changed back since the last flush).
    for (int r = 0; r < kGridRows; ++r) {
        const int from = all ? 0 : terminal.deferred[r].from;
        const int to = all ? kGridColumns : terminal.deferred[r].to;
        int c = from;
        while (c < to) {
            if (same(r * kGridColumns + c)) {
                ++c;
                continue;
            }
            int end = c + 1;
            while (end < to && !same(r * kGridColumns + end)) ++end;
            DrawRun(grid, r, c, end);
            const size_t at = static_cast<size_t>(r) * kGridColumns + static_cast<size_t>(c);
            std::memcpy(terminal.shown + at, grid + at,
                        static_cast<size_t>(end - c) * sizeof(GridCell));
            drawn = true;
            c = end;
        }
    }
    for (RowSpan& d : terminal.deferred) d = RowSpan{0, 0};
    terminal.deferredAny = false;
    if (!drawn) return;
    terminal.shownValid = true;
    refresh();
    terminal.pipeFilled = true;
    DrainOutput();
}

}  // namespace

uint16_t TerminalNativeRows() {
    if (terminal.active) return static_cast<uint16_t>(terminal.height);
    const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    int height = 0;
    int width = 0;
    const bool known = SizeOf(fd, height, width);
    close(fd);
    return known && height < 0x10000 ? static_cast<uint16_t>(height) : 0;
}

bool TerminalEnter() {
    if (terminal.active) return true;
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    if (!isatty(fd)) {
        close(fd);
        return false;
    }
    shellModesKnown = tcgetattr(fd, &shellModes) == 0;
    terminal = Terminal{};
    terminal.fd = fd;
    terminal.utf8 = SetUpLocale();

    const char* type = std::getenv("TERM");
    if (type == nullptr || *type == '\0') type = "xterm";
    terminal.linuxConsole = std::strncmp(type, "linux", 5) == 0;

    // Ask an xterm-compatible terminal for 80x34; most ignore it, which the notice covers.
    if (SizeOf(fd, terminal.savedHeight, terminal.savedWidth) &&
        (terminal.savedHeight != kGridRows || terminal.savedWidth != kGridColumns) &&
        !terminal.linuxConsole) {
        char request[32];
        const int n =
            std::snprintf(request, sizeof request, "\033[8;%d;%dt", kGridRows, kGridColumns);
        WriteAll(fd, request, static_cast<size_t>(n));
        terminal.resizeRequested = true;
    }

    IgnoreSuspend();
    const int inFd = dup(fd);
    const int outFd = dup(fd);
    terminal.in = inFd >= 0 ? fdopen(inFd, "r") : nullptr;
    terminal.out = outFd >= 0 ? fdopen(outFd, "w") : nullptr;
    if (terminal.in != nullptr && terminal.out != nullptr) {
        terminal.screen = newterm(type, terminal.out, terminal.in);
        if (terminal.screen == nullptr)
            terminal.screen = newterm("xterm", terminal.out, terminal.in);
    }
    if (terminal.screen == nullptr) {
        if (terminal.in != nullptr)
            fclose(terminal.in);
        else if (inFd >= 0)
            close(inFd);
        if (terminal.out != nullptr)
            fclose(terminal.out);
        else if (outFd >= 0)
            close(outFd);
        close(fd);
        RestoreSuspend();
        terminal = Terminal{};
        return false;
    }
    set_term(terminal.screen);
    // cbreak keeps Ctrl+C and Ctrl+\ as signals. The keypad stays in normal mode so that the
    // number pad types digits; the keys are decoded here, not by curses.
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, FALSE);
    curs_set(0);
    leaveok(stdscr, TRUE);
    scrollok(stdscr, FALSE);
    SetUpColours();
    SetUpKeys();
    SetUpLineModes(fd);
    // Input is read here, not by curses: it need not look for typed-ahead keys while drawing.
    typeahead(-1);

    leaveSequenceLength = 0;
    AppendLeave("sgr0");
    AppendLeave("cnorm");
    AppendLeave("rmcup");
    terminal.active = true;
    terminal.height = LINES;
    terminal.width = COLS;
    SizeOf(fd, terminal.height, terminal.width);
    clock_gettime(CLOCK_MONOTONIC, &terminal.lastSizeCheck);
    // After newterm, so this handler and not curses' own sees the resizes.
    InstallResizeSignal();
    RouteOutputThroughPipe();
    erase();
    if (!exitHookInstalled) {
        std::atexit(LeaveAtExit);
        exitHookInstalled = true;
    }
    InstallCrashRestore();
    return true;
}

void TerminalLeave() {
    if (!terminal.active) return;
    terminal.active = false;
    RemoveResizeSignal();
    RouteOutputToTerminal();
    endwin();
    delscreen(terminal.screen);
    fclose(terminal.in);
    fclose(terminal.out);
    char restore[48];
    size_t length = 0;
    if (terminal.resizeRequested) {
        length = static_cast<size_t>(std::snprintf(restore, sizeof restore, "\033[8;%d;%dt",
                                                   terminal.savedHeight, terminal.savedWidth));
    }
    // The console's bell pitch and length back to their defaults.
    static constexpr std::string_view kBellDefaults = "\033[10]\033[11]";
    if (terminal.bellChanged && length + kBellDefaults.size() < sizeof restore) {
        std::copy(kBellDefaults.begin(), kBellDefaults.end(), restore + length);
        length += kBellDefaults.size();
    }
    WriteAll(terminal.fd, restore, length);
    close(terminal.fd);
    RestoreSuspend();
    terminal = Terminal{};
}

bool TerminalActive() {
    return terminal.active;
}

void TerminalFlush(const GridCell* grid, const RowSpan* changed) {
    if (!terminal.active) return;
    if (changed != nullptr) Defer(changed);
    // The terminal has not taken the last screen yet: nothing more is sent until it has, and
    // then the grid as it is by then. The program goes on meanwhile.
    if (!DrainOutput()) return;
    int height = terminal.height;
    int width = terminal.width;
    if (SizeCheckDue() && SizeOf(terminal.fd, height, width) &&
        (height != terminal.height || width != terminal.width)) {
        terminal.height = height;
        terminal.width = width;
        resizeterm(height, width);
        clearok(curscr, TRUE);
        terminal.shownValid = false;
        terminal.noticeShown = false;
    }
    if (TooSmall()) {
        if (!terminal.noticeShown) {
            ShowSmallNotice();
            terminal.noticeShown = true;
            terminal.shownValid = false;
        }
        return;
    }
    if (terminal.noticeShown) {
        erase();
        terminal.noticeShown = false;
        terminal.shownValid = false;
    }
    if (!terminal.deferredAny && terminal.shownValid) return;
    DrawChanges(grid);
}

size_t TerminalCollectKeys(uint8_t* into, size_t capacity, int waitMs) {
    if (!terminal.active) return 0;
    size_t stored = DecodeInput(into, capacity);
    if (stored > 0) return stored;
    if (waitMs == 0 && terminal.inputWatched) {
        terminal.inputWatched = false;
        return 0;
    }
    // A blocking wait comes back now and then so the caller can look at signals and redraw.
    int wait = waitMs < 0 ? 100 : waitMs;
    if (terminal.inputLength > 0) {
        const long left = kEscapeDelayMs - MillisecondsSince(terminal.lastInput);
        if (waitMs != 0) wait = left < 1 ? 1 : static_cast<int>(left);
    }
    ReadInput(wait);
    return DecodeInput(into, capacity);
}

bool TerminalSleep(uint32_t milliseconds, const volatile sig_atomic_t& stop) {
    if (!terminal.active || terminal.hungUp) return false;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // Keys that come during the sleep are read at once; the sleep still lasts its time.
    while (stop == 0 && !terminal.hungUp) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000L;
        }
        if (left.tv_sec < 0) break;
        pollfd p = {terminal.fd, POLLIN, 0};
        const bool room = terminal.inputLength < sizeof terminal.input;
        const int r = ppoll(room ? &p : nullptr, room ? 1 : 0, &left, nullptr);
        if (r > 0) ReadReady(p);
    }
    terminal.inputWatched = stop == 0 && !terminal.hungUp;
    return true;
}

bool TerminalIdleSleep(uint32_t milliseconds, int wakeDescriptor,
                       const volatile sig_atomic_t& stop) {
    if (!terminal.active || terminal.hungUp) return false;
    timespec start = {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const long bound = static_cast<long>(milliseconds);
    for (;;) {
        long left = bound - MillisecondsSince(start);
        if (left <= 0 || stop != 0 || terminal.hungUp) break;
        // The first bytes of a key are in: the sleep ends by the time the rest is due.
        if (terminal.inputLength > 0) {
            const long escape = kEscapeDelayMs - MillisecondsSince(terminal.lastInput);
            if (escape < left) left = escape < 1 ? 1 : escape;
        }
        const bool room = terminal.inputLength < sizeof terminal.input;
        pollfd fds[2] = {
            {terminal.fd,
             static_cast<short>((room ? POLLIN : 0) | (terminal.outputPending ? POLLOUT : 0)), 0},
            {wakeDescriptor, POLLIN, 0}};
        // A signal ends the poll with EINTR.
        const int ready = poll(fds, wakeDescriptor >= 0 ? 2 : 1, static_cast<int>(left));
        if (ready <= 0) {
            if (ready < 0 || terminal.inputLength > 0) break;
            continue;
        }
        bool wake = false;
        if (fds[0].revents & POLLOUT) {
            // The terminal takes output again: the newest screen is sent after the sleep.
            wake = DrainOutput() && terminal.deferredAny;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            const size_t before = terminal.inputLength;
            ReadReady(fds[0]);
            wake = wake || terminal.inputLength != before || terminal.hungUp;
        }
        if (wakeDescriptor >= 0 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            ssize_t n = read(wakeDescriptor, &count, sizeof count);
            (void)n;
            wake = true;
        }
        if (wake) break;
    }
    terminal.inputWatched = stop == 0 && !terminal.hungUp;
    return true;
}

bool TerminalHungUp() {
    return terminal.active && terminal.hungUp;
}

void TerminalBell(uint32_t frequency, uint32_t duration) {
    if (!terminal.active) return;
    if (terminal.linuxConsole) {
        // The Linux console can set the bell's pitch and length; a length of 2 s or more is
        // silent there, so it is capped.
        char bellText[48];
        const int n = std::snprintf(bellText, sizeof bellText, "\033[10;%lu]\033[11;%lu]\a",
                                    static_cast<unsigned long>(frequency),
                                    static_cast<unsigned long>(duration < 1999 ? duration : 1999));
        // Through curses' output, so it never lands inside a sequence still on its way.
        WriteAll(fileno(terminal.out), bellText, static_cast<size_t>(n));
        terminal.pipeFilled = true;
        DrainOutput();
        terminal.bellChanged = true;
        return;
    }
    beep();
    terminal.pipeFilled = true;
    DrainOutput();
}
