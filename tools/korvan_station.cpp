// korvan-station: an emulated command station on a pseudo-terminal, so that Korvan's whole
// serial path can be tried without hardware. Shows what the PC sends; takes simple commands on
// its standard input that act as the station's own keys and as other controllers.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/driver.h"
#include "core/station_runner.h"
#include "sim/sim_layout.h"
#include "sim/station.h"
#include "table/protocol_table.h"

namespace {

volatile sig_atomic_t stopSignal = 0;

void OnSignal(int signal) { stopSignal = signal; }

const char kHelp[] =
    "commands (the station's own keys and other controllers):\n"
    "  go | on          track power on (ends halt)\n"
    "  stop | off       track power off\n"
    "  halt             every locomotive stops, power stays on\n"
    "  t N s|t          turnout N straight or thrown\n"
    "  l A S            locomotive A at speed S (-127..127, the sign is the direction)\n"
    "  f A BITS         locomotive A functions (bit 0 light, bits 1-4 F1-F4)\n"
    "  s N on|off       sensor input N (1..4096) on or off\n"
    "  show             power, halt and the trains on the track\n"
    "  reset            the station restarts (back to its power-on mode)\n"
    "  mute on|off      the station stops answering (takes what it gets, says nothing)\n"
    "  garbage N        N bytes of noise to the PC\n"
    "  hangup [MS]      the line goes away (the pseudo-terminal closed) and is back MS ms later\n"
    "  help             this text\n"
    "  quit             end (so do Ctrl+C and the end of the input)\n";

const char kUsage[] =
    "usage: korvan-station LETTER [--log FILE] [--keep-running] [--loop N]\n"
    "  LETTER          protocol letter of Korvan's table (%s)\n"
    "  --log FILE      also write every line to FILE\n"
    "  --keep-running  keep serving when the standard input ends (for background use)\n"
    "  --loop N        the trains' loop covers sensor inputs 1..N (default 16)\n";

// The usage text, with the letters of the protocol table that have an emulated station.
void PrintUsage(std::FILE* to) {
    std::string letters;
    for (const tamo::ProtocolRow& row : tamo::Protocols()) {
        if (!row.station) continue;
        if (!letters.empty()) letters += ", ";
        letters += std::string(1, row.letter) + " " + row.name;
    }
    std::fprintf(to, kUsage, letters.c_str());
}

// Every line goes to stdout and to the log file, whole, one thread at a time.
class Output {
public:
    bool OpenLog(const char* path) {
        log_ = std::fopen(path, "w");
        return log_ != nullptr;
    }
    ~Output() {
        if (log_) std::fclose(log_);
    }
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::lock_guard lock(mutex_);
        std::string line = text;
        line += '\n';
        // stdout may be a pipe nobody reads: a full pipe drops lines there, never blocks.
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        (void)n;
        if (log_) {
            std::fputs(line.c_str(), log_);
            std::fflush(log_);
        }
    }
    // A line stamped with the seconds since start.
    void Event(const std::string& what) {
        uint64_t ms = tamo::LibraryMillis() - start_;
        Line("%6llu.%03llu %s", static_cast<unsigned long long>(ms / 1000),
             static_cast<unsigned long long>(ms % 1000), what.c_str());
    }
    void Start() { start_ = tamo::LibraryMillis(); }

private:
    std::mutex mutex_;
    std::FILE* log_ = nullptr;
    uint64_t start_ = 0;
};

std::string Hex(std::span<const uint8_t> bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", v);
        s += b;
    }
    return s;
}

bool ParseNumber(const std::string& word, long low, long high, long& out) {
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

// Line faults a user meets: a silent station, noise, a line that goes away and comes back.
// Returns false when the words are none of these.
bool RunLineFaults(const std::vector<std::string>& w, tamo::StationRunner& runner, Output& out,
                   const std::function<void(long)>& hangUp) {
    long n = 0;
    if (w[0] == "mute" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        runner.SetMuted(w[1] == "on");
        out.Event(w[1] == "on" ? "line: the station is silent" : "line: the station answers again");
    } else if (w[0] == "garbage" && w.size() == 2 && ParseNumber(w[1], 1, 4096, n)) {
        std::vector<uint8_t> noise(static_cast<size_t>(n));
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
        runner.InjectToPc(noise);
        out.Event("line: " + w[1] + " bytes of noise");
    } else if (w[0] == "hangup" && w.size() <= 2 && hangUp) {
        if (w.size() == 2 && !ParseNumber(w[1], 0, 600000, n)) return false;
        hangUp(w.size() == 2 ? n : 1000);
    } else {
        return false;
    }
    return true;
}

// Runs one line of the standard input; returns false for quit.
bool RunKeys(const std::string& line, tamo::StationRunner& runner, Output& out,
             const std::function<void(long)>& hangUp = {}) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) return true;
    const std::string& verb = w[0];
    using tamo::kOriginKeys;
    using tamo::SimLayout;
    auto act = [&](const std::function<void(SimLayout&)>& f) {
        runner.WithStation([&](tamo::Station& s) { f(s.Layout()); });
    };
    long a = 0, b = 0;
    if (RunLineFaults(w, runner, out, hangUp)) {
        return true;
    } else if (verb == "help" || verb == "?") {
        out.Line("%s", std::string(kHelp, sizeof kHelp - 2).c_str());
    } else if (verb == "quit" || verb == "exit") {
        return false;
    } else if ((verb == "go" || verb == "on") && w.size() == 1) {
        act([](SimLayout& l) { l.SetPower(true, kOriginKeys); });
        out.Event("keys: power on");
    } else if ((verb == "stop" || verb == "off") && w.size() == 1) {
        act([](SimLayout& l) { l.SetPower(false, kOriginKeys); });
        out.Event("keys: power off");
    } else if (verb == "halt" && w.size() == 1) {
        act([](SimLayout& l) { l.Halt(kOriginKeys); });
        out.Event("keys: halt");
    } else if (verb == "t" && w.size() == 3 && ParseNumber(w[1], 1, SimLayout::kTurnouts, a) &&
               (w[2] == "s" || w[2] == "t")) {
        bool thrown = w[2] == "t";
        act([&](SimLayout& l) { l.SetTurnout(static_cast<uint32_t>(a), thrown, kOriginKeys); });
        out.Event("keys: turnout " + w[1] + (thrown ? " thrown" : " straight"));
    } else if (verb == "l" && w.size() == 3 && ParseNumber(w[1], 0, SimLayout::kMaxLocoAddress, a) &&
               ParseNumber(w[2], -127, 127, b)) {
        act([&](SimLayout& l) {
            l.SetLocoSpeed(static_cast<uint32_t>(a), static_cast<int32_t>(b), kOriginKeys);
        });
        out.Event("keys: locomotive " + w[1] + " speed " + w[2]);
    } else if (verb == "f" && w.size() == 3 && ParseNumber(w[1], 0, SimLayout::kMaxLocoAddress, a) &&
               ParseNumber(w[2], 0, 0x1F, b)) {
        act([&](SimLayout& l) {
            l.SetLocoFunctions(static_cast<uint32_t>(a), static_cast<uint32_t>(b), kOriginKeys);
        });
        out.Event("keys: locomotive " + w[1] + " functions " + w[2]);
    } else if (verb == "s" && w.size() == 3 && ParseNumber(w[1], 1, SimLayout::kInputs, a) &&
               (w[2] == "on" || w[2] == "off")) {
        bool on = w[2] == "on";
        act([&](SimLayout& l) { l.SetInput(static_cast<uint32_t>(a), on, kOriginKeys); });
        out.Event("keys: sensor " + w[1] + (on ? " on" : " off"));
    } else if (verb == "reset" && w.size() == 1) {
        bool done = false;
        runner.WithStation([&](tamo::Station& s) { done = s.Restart(); });
        if (done) out.Event("keys: station restarted");
        else out.Line("this station cannot restart");
    } else if (verb == "show" && w.size() == 1) {
        std::string text;
        act([&](SimLayout& l) {
            text = std::string("power ") + (l.PowerOn() ? "on" : "off") + (l.Halted() ? ", halted" : "");
            for (uint32_t addr = 0; addr <= SimLayout::kMaxLocoAddress; ++addr) {
                const tamo::SimLoco& loco = l.Loco(addr);
                if (!loco.onTrack) continue;
                text += "; loco " + std::to_string(addr) + " speed " + (loco.forward ? "+" : "-") +
                        std::to_string(loco.speed) + " on input " + std::to_string(l.LocoInput(addr));
            }
        });
        out.Line("%s", text.c_str());
    } else {
        out.Line("not understood: %s (type help)", line.c_str());
    }
    return true;
}

int Run(int argc, char** argv) {
    const char* letterArg = nullptr;
    const char* logPath = nullptr;
    bool keepRunning = false;
    tamo::SimLayout::Options layoutOptions;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--log" && i + 1 < argc) logPath = argv[++i];
        else if (a == "--keep-running") keepRunning = true;
        else if (a == "--loop" && i + 1 < argc) {
            long n = 0;
            if (!ParseNumber(argv[++i], 1, tamo::SimLayout::kInputs, n)) {
                PrintUsage(stderr);
                return 2;
            }
            layoutOptions.loopInputs = static_cast<uint32_t>(n);
        }
        else if (a == "--help" || a == "-h") {
            PrintUsage(stdout);
            return 0;
        } else if (!letterArg && a.size() == 1) letterArg = argv[i];
        else {
            PrintUsage(stderr);
            return 2;
        }
    }
    if (!letterArg) {
        PrintUsage(stderr);
        return 2;
    }
    const tamo::ProtocolRow* row = tamo::FindProtocolByLetter(letterArg[0]);
    if (!row) {
        std::fprintf(stderr, "korvan-station: %s is no protocol letter\n", letterArg);
        return 2;
    }

    Output out;
    if (logPath && !out.OpenLog(logPath)) {
        std::fprintf(stderr, "korvan-station: cannot write %s: %s\n", logPath, std::strerror(errno));
        return 1;
    }
    tamo::SimLayout layout(layoutOptions);
    std::unique_ptr<tamo::Station> station = row->station ? row->station(layout) : nullptr;
    if (!station) {
        std::fprintf(stderr, "korvan-station: there is no station emulator for %s (%c) yet\n", row->name,
                     row->letter);
        return 2;
    }
    tamo::DriverChoice choice = row->driver ? row->driver(tamo::DeviceKind::Pts) : tamo::DriverChoice{};
    tamo::LineSettings line = choice.driver ? choice.line : tamo::LineSettings{};

    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "korvan-station: no pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    std::string path = ::ttyname(slave) ? ::ttyname(slave) : "";
    ::close(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    std::string number = path.substr(path.rfind('/') + 1);

    if (!::isatty(STDOUT_FILENO)) ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);

    out.Start();
    out.Line("korvan-station: %s (%c) on %s; give Korvan the device PTS%s (e.g. korvan PTS%s:%c PTS%s:%c)",
             row->name, row->letter, path.c_str(), number.c_str(), number.c_str(), row->letter,
             number.c_str(), row->letter);
    out.Line("line %u baud; type help for the station's keys", line.baud);

    const bool describes = station->SetCommandLog([&](std::span<const uint8_t> bytes, const std::string& text) {
        out.Event("PC " + Hex(bytes) + " | " + text);
    });
    tamo::StationRunner::Options options;
    options.keepRunningOnHangup = true;  // Korvan comes and goes on the slave
    options.hangupRetry = 10;            // and must get its first answer quickly
    tamo::StationRunner runner(master, *station, line, options);
    if (!describes) {
        // A station without a command log of its own: the raw bytes as they arrive.
        runner.SetObservers([&](std::span<const uint8_t> b, tamo::Millis) { out.Event("PC " + Hex(b)); },
                            nullptr);
    }
    if (!runner.Start()) {
        std::fprintf(stderr, "korvan-station: could not start the station's thread\n");
        ::close(master);
        return 1;
    }

    // The line goes away: the pseudo-terminal is closed (the PC's side reads its end), then
    // opened again, with the same number when nobody else took it meanwhile.
    auto hangUp = [&](long ms) {
        runner.Stop();
        ::close(master);
        out.Event("line: hung up");
        ::poll(nullptr, 0, static_cast<int>(ms));
        int slaveAgain = -1;
        if (::openpty(&master, &slaveAgain, nullptr, nullptr, nullptr) != 0) {
            out.Line("korvan-station: no pseudo-terminal: %s", std::strerror(errno));
            stopSignal = SIGTERM;
            return;
        }
        const char* name = ::ttyname(slaveAgain);
        std::string again = name ? name : "";
        if (::tcgetattr(slaveAgain, &tio) == 0) ::tcsetattr(slaveAgain, TCSANOW, &tio);
        ::close(slaveAgain);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        runner.SetDescriptor(master);
        runner.Start();
        out.Event("line: back on " + again + (again == path ? "" : " (another number)"));
    };

    bool stdinOpen = true;
    std::string pending;
    while (stopSignal == 0) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&p, stdinOpen ? 1 : 0, 100);
        if (ready <= 0) continue;  // time passing or a signal: look at the flag
        char buffer[512];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!keepRunning) break;
            stdinOpen = false;
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        bool quit = false;
        for (size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
            std::string lineText = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!lineText.empty() && lineText.back() == '\r') lineText.pop_back();
            quit = !RunKeys(lineText, runner, out, hangUp);
        }
        if (quit) break;
        if (pending.size() > 4096) pending.clear();  // no line is that long
    }
    runner.Stop();
    ::close(master);
    out.Line("korvan-station: stopped%s", stopSignal != 0 ? " by a signal" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
