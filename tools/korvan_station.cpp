// korvan-station: an emulated command station on a pseudo-terminal, so that Korvan's whole
// serial path can be tried without hardware. Shows what the PC sends; takes simple commands on
// its standard input that act as the station's own keys and as other controllers.
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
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
#include "net_serving.h"
#include "sim/sim_layout.h"
#include "sim/station.h"
#include "station_trace.h"
#include "table/protocol_table.h"
#include "xpressnet/xpressnet_protocol.h"

namespace {

volatile sig_atomic_t stopSignal = 0;

void OnSignal(int signal) {
    stopSignal = signal;
}

// The table's names are in code page 437 (the "ä" of Märklin is 0x84): the letters they use,
// in UTF-8 where the locale is, else as their plain look-alikes; any other byte above 0x7F as '?'.
std::string Printable(const char* cp437) {
    struct Letter {
        unsigned char code;
        const char* utf8;
        char plain;
    };
    static const Letter kLetters[] = {
        {0x81, "\u00fc", 'u'}, {0x84, "\u00e4", 'a'}, {0x8E, "\u00c4", 'A'}, {0x94, "\u00f6", 'o'},
        {0x99, "\u00d6", 'O'}, {0x9A, "\u00dc", 'U'}, {0xE1, "\u00df", 's'}};
    static const bool utf8 = [] {
        std::setlocale(LC_CTYPE, "");
        return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    }();
    std::string out;
    for (const char* c = cp437; *c != 0; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x80) {
            out += *c;
            continue;
        }
        const Letter* letter = nullptr;
        for (const Letter& l : kLetters)
            if (l.code == byte) letter = &l;
        if (letter == nullptr)
            out += '?';
        else if (utf8)
            out += letter->utf8;
        else
            out += letter->plain;
    }
    return out;
}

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
    "  outputs          the turnout outputs at the rails: on now, pulses, the longest on-time\n"
    "  reset            the station restarts (back to its power-on mode)\n"
    "  mute on|off      the station stops answering (takes what it gets, says nothing)\n"
    "  hold on|off      the station holds CTS off: it reads nothing, what the PC writes waits\n"
    "  garbage N        N bytes of noise to the PC\n"
    "  hangup [MS]      the line goes away (the pseudo-terminal closed) and is back MS ms later\n"
    "  refuse on|off    --serve lbserver: every SEND is answered SENT ERROR (the net busy)\n"
    "  help             this text\n"
    "  quit             end (so do Ctrl+C and the end of the input)\n";

const char kUsage[] =
    "usage: korvan-station LETTER [--log FILE] [--keep-running] [--loop N] [--interface LI]\n"
    "                      [--serve lbserver|socket|rfc2217:PORT [--listen ADDRESS]]\n"
    "  LETTER          protocol letter of Korvan's table (%s)\n"
    "  --log FILE      also write every line to FILE\n"
    "  --keep-running  keep serving when the standard input ends (for background use)\n"
    "  --loop N        the trains' loop covers sensor inputs 1..N (default 16)\n"
    "  --interface LI  L only: LI100 (9600), LI101F (19200), LI101F:38400, LI101F:57600,\n"
    "                  LI101F:115200, LI-USB (57600, prefixed); default LI101F\n"
    "  --serve KIND:PORT  serve the station over TCP instead of a pseudo-terminal: as an\n"
    "                  LbServer (LocoNet only, several clients), a raw TCP port or an RFC 2217\n"
    "                  port (one client; a new one takes over); PORT 0 picks a free one\n"
    "  --listen ADDRESS  the numeric address to listen on (default 127.0.0.1, loopback only)\n"
    "       korvan-station decode|replay TRACE ...  a line trace of korvan --trace\n";

// The usage text, with the letters of the protocol table that have an emulated station.
void PrintUsage(std::FILE* to) {
    std::string letters;
    for (const tamo::ProtocolRow& row : tamo::Protocols()) {
        if (!row.station) continue;
        if (!letters.empty()) letters += ", ";
        letters += std::string(1, row.letter) + " " + Printable(row.name);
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

using tamo::kOriginKeys;
using tamo::SimLayout;

// The words of one line of keys, and what they act on.
struct Keys {
    std::vector<std::string> w;
    tamo::StationRunner& runner;
    Output& out;
    const std::function<void(long)>& hangUp;  // the line goes away for so many ms; may be empty
    const std::function<void(bool)>& refuse;  // an LbServer refuses every SEND; may be empty

    void Act(const std::function<void(SimLayout&)>& f) {
        runner.WithStation([&](tamo::Station& s) { f(s.Layout()); });
    }
};

// Power, halt, turnouts, locomotives and sensors, as the station's keys and other
// controllers change them. False when the line is none of these.
bool RunLayoutKey(Keys& k) {
    const std::vector<std::string>& w = k.w;
    const std::string& verb = w[0];
    long a = 0, b = 0;
    if ((verb == "go" || verb == "on") && w.size() == 1) {
        k.Act([](SimLayout& l) { l.SetPower(true, kOriginKeys); });
        k.out.Event("keys: power on");
    } else if ((verb == "stop" || verb == "off") && w.size() == 1) {
        k.Act([](SimLayout& l) { l.SetPower(false, kOriginKeys); });
        k.out.Event("keys: power off");
    } else if (verb == "halt" && w.size() == 1) {
        k.Act([](SimLayout& l) { l.Halt(kOriginKeys); });
        k.out.Event("keys: halt");
    } else if (verb == "t" && w.size() == 3 && ParseNumber(w[1], 1, SimLayout::kTurnouts, a) &&
               (w[2] == "s" || w[2] == "t")) {
        const bool thrown = w[2] == "t";
        k.Act([&](SimLayout& l) { l.SetTurnout(static_cast<uint32_t>(a), thrown, kOriginKeys); });
        k.out.Event("keys: turnout " + w[1] + (thrown ? " thrown" : " straight"));
    } else if (verb == "l" && w.size() == 3 &&
               ParseNumber(w[1], 0, SimLayout::kMaxLocoAddress, a) &&
               ParseNumber(w[2], -127, 127, b)) {
        k.Act([&](SimLayout& l) {
            l.SetLocoSpeed(static_cast<uint32_t>(a), static_cast<int32_t>(b), kOriginKeys);
        });
        k.out.Event("keys: locomotive " + w[1] + " speed " + w[2]);
    } else if (verb == "f" && w.size() == 3 &&
               ParseNumber(w[1], 0, SimLayout::kMaxLocoAddress, a) &&
               ParseNumber(w[2], 0, 0x1F, b)) {
        k.Act([&](SimLayout& l) {
            l.SetLocoFunctions(static_cast<uint32_t>(a), static_cast<uint32_t>(b), kOriginKeys);
        });
        k.out.Event("keys: locomotive " + w[1] + " functions " + w[2]);
    } else if (verb == "s" && w.size() == 3 && ParseNumber(w[1], 1, SimLayout::kInputs, a) &&
               (w[2] == "on" || w[2] == "off")) {
        const bool on = w[2] == "on";
        k.Act([&](SimLayout& l) { l.SetInput(static_cast<uint32_t>(a), on, kOriginKeys); });
        k.out.Event("keys: sensor " + w[1] + (on ? " on" : " off"));
    } else {
        return false;
    }
    return true;
}

// Line faults a user meets: a silent station, noise, a line that goes away and comes back.
// Returns false when the words are none of these.
bool RunLineFaults(Keys& k) {
    const std::vector<std::string>& w = k.w;
    long n = 0;
    if (w[0] == "mute" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        k.runner.SetMuted(w[1] == "on");
        k.out.Event(w[1] == "on" ? "line: the station is silent"
                                 : "line: the station answers again");
    } else if (w[0] == "hold" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        k.runner.SetHeld(w[1] == "on");
        k.out.Event(w[1] == "on" ? "line: the station holds CTS off (reads nothing)"
                                 : "line: the station reads again");
    } else if (w[0] == "garbage" && w.size() == 2 && ParseNumber(w[1], 1, 4096, n)) {
        std::vector<uint8_t> noise(static_cast<size_t>(n));
        for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
        k.runner.InjectToPc(noise);
        k.out.Event("line: " + w[1] + " bytes of noise");
    } else if (w[0] == "hangup" && w.size() <= 2 && k.hangUp) {
        if (w.size() == 2 && !ParseNumber(w[1], 0, 600000, n)) return false;
        k.hangUp(w.size() == 2 ? n : 1000);
    } else if (w[0] == "refuse" && w.size() == 2 && (w[1] == "on" || w[1] == "off") && k.refuse) {
        k.refuse(w[1] == "on");
        k.out.Event(w[1] == "on" ? "net: every SEND is refused (SENT ERROR)"
                                 : "net: SENDs go to the net again");
    } else {
        return false;
    }
    return true;
}

// Power, halt and the trains on the track, as one line.
std::string Show(const SimLayout& l) {
    std::string text =
        std::string("power ") + (l.PowerOn() ? "on" : "off") + (l.Halted() ? ", halted" : "");
    for (uint32_t addr = 0; addr <= SimLayout::kMaxLocoAddress; ++addr) {
        const tamo::SimLoco& loco = l.Loco(addr);
        if (!loco.onTrack) continue;
        text += "; loco " + std::to_string(addr) + " speed " + (loco.forward ? "+" : "-") +
                std::to_string(loco.speed) + " on input " + std::to_string(l.LocoInput(addr));
    }
    return text;
}

// The turnout outputs as the station's queue put them on the rails.
std::string Outputs(const SimLayout& l) {
    const tamo::RailOutputs& o = l.Outputs();
    return "outputs on now " + std::to_string(o.OnNow()) + ", at most " +
           std::to_string(o.Totals().mostOnAtOnce) + " at once; " +
           std::to_string(o.Totals().pulses) + " pulses ended, the longest " +
           std::to_string(o.Totals().longestOn) + " ms at the rails";
}

// Runs one line of the standard input; returns false for quit.
bool RunKeys(const std::string& line, tamo::StationRunner& runner, Output& out,
             const std::function<void(long)>& hangUp, const std::function<void(bool)>& refuse) {
    Keys k{{}, runner, out, hangUp, refuse};
    std::istringstream in(line);
    for (std::string word; in >> word;) k.w.push_back(word);
    if (k.w.empty()) return true;
    const std::string& verb = k.w[0];
    if (verb == "help" || verb == "?") {
        out.Line("%s", std::string(kHelp, sizeof kHelp - 2).c_str());
    } else if (verb == "quit" || verb == "exit") {
        return false;
    } else if (RunLayoutKey(k) || RunLineFaults(k)) {
        return true;
    } else if (verb == "reset" && k.w.size() == 1) {
        bool done = false;
        runner.WithStation([&](tamo::Station& s) { done = s.Restart(); });
        if (done)
            out.Event("keys: station restarted");
        else
            out.Line("this station cannot restart");
    } else if (verb == "outputs" && k.w.size() == 1) {
        std::string text;
        k.runner.WithStation([&](tamo::Station& s) { text = Outputs(s.Layout()); });
        out.Line("%s", text.c_str());
    } else if (verb == "show" && k.w.size() == 1) {
        std::string text;
        k.Act([&](SimLayout& l) { text = Show(l); });
        out.Line("%s", text.c_str());
    } else {
        out.Line("not understood: %s (type help)", line.c_str());
    }
    return true;
}

struct Arguments {
    const char* letter = nullptr;
    const char* logPath = nullptr;
    bool keepRunning = false;
    const char* interface = nullptr;  // the Lenz interface, for L
    SimLayout::Options layout;
    bool serve = false;
    korvan_station::ServeOptions network;
};

// Reads the command line into args. Returns -1 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Arguments& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        long n = 0;
        if (a == "--log" && i + 1 < argc) {
            args.logPath = argv[++i];
        } else if (a == "--serve" && i + 1 < argc &&
                   korvan_station::ParseServeKind(argv[i + 1], args.network)) {
            args.serve = true;
            ++i;
        } else if (a == "--listen" && i + 1 < argc) {
            args.network.address = argv[++i];
        } else if (a == "--keep-running") {
            args.keepRunning = true;
        } else if (a == "--interface" && i + 1 < argc) {
            args.interface = argv[++i];
        } else if (a == "--loop" && i + 1 < argc &&
                   ParseNumber(argv[i + 1], 1, SimLayout::kInputs, n)) {
            args.layout.loopInputs = static_cast<uint32_t>(n);
            ++i;
        } else if (a == "--help" || a == "-h") {
            PrintUsage(stdout);
            return 0;
        } else if (!args.letter && a.size() == 1) {
            args.letter = argv[i];
        } else {
            PrintUsage(stderr);
            return 2;
        }
    }
    if (!args.letter) {
        PrintUsage(stderr);
        return 2;
    }
    return -1;
}

// A raw pseudo-terminal: the master end the station serves, the slave's path for Korvan.
struct PseudoTerminal {
    int master = -1;
    std::string path;
    std::string number;  // as in PTSn
};

bool OpenPseudoTerminal(PseudoTerminal& pty) {
    int slave = -1;
    if (::openpty(&pty.master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    pty.path = ::ttyname(slave) ? ::ttyname(slave) : "";
    ::close(slave);
    ::fcntl(pty.master, F_SETFD, FD_CLOEXEC);
    pty.number = pty.path.substr(pty.path.rfind('/') + 1);
    return true;
}

// Our pseudo-terminal's number again. Numbers come lowest first: those below ours are held
// until ours comes (as a USB adapter gets its old name back), then given back. A number above
// ours means the PC's side still has ours open, so it is asked for again shortly; after a few
// seconds any number will do.
bool ReopenSameNumber(const PseudoTerminal& pty, PseudoTerminal& again) {
    const long ours = std::atol(pty.number.c_str());
    const tamo::Millis deadline = tamo::LibraryMillis() + 5000;
    std::vector<PseudoTerminal> below;
    bool opened = false;
    while (!opened && below.size() < 64 && OpenPseudoTerminal(again)) {
        const long got = std::atol(again.number.c_str());
        if (got == ours || tamo::LibraryMillis() >= deadline) {
            opened = true;
        } else if (got < ours) {
            below.push_back(again);
        } else {
            ::close(again.master);
            ::poll(nullptr, 0, 1);
        }
    }
    if (!opened && !below.empty()) {  // ours stays taken: the last one will do
        again = below.back();
        below.pop_back();
        opened = true;
    }
    for (const PseudoTerminal& other : below) ::close(other.master);
    return opened;
}

// The line goes away: the pseudo-terminal is closed (the PC's side reads its end), then
// opened again ms later with the same number. A slave descriptor held through the gap keeps
// the number ours, so that no program started meanwhile gets it.
void HangUp(long ms, PseudoTerminal& pty, tamo::StationRunner& runner, Output& out) {
    runner.Stop();
    const int hold = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ::close(pty.master);
    pty.master = -1;
    out.Event("line: hung up");
    ::poll(nullptr, 0, static_cast<int>(ms));
    if (hold >= 0) ::close(hold);
    PseudoTerminal again;
    if (!ReopenSameNumber(pty, again)) {
        out.Line("korvan-station: no pseudo-terminal: %s", std::strerror(errno));
        stopSignal = SIGTERM;
        return;
    }
    pty.master = again.master;
    runner.SetDescriptor(pty.master);
    runner.Start();
    out.Event("line: back on " + again.path + (again.path == pty.path ? "" : " (another number)"));
}

// Signals end the program through stopSignal; a stdout nobody reads never blocks it.
void PrepareProcess() {
    if (!::isatty(STDOUT_FILENO))
        ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

// Runs the lines of the standard input as keys until quit, a signal or (without
// keepRunning) the end of the input.
void ServeKeys(tamo::StationRunner& runner, Output& out, bool keepRunning,
               const std::function<void(long)>& hangUp,
               const std::function<void(bool)>& refuse = {}) {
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
            if (!keepRunning) return;
            stdinOpen = false;
            continue;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string lineText = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!lineText.empty() && lineText.back() == '\r') lineText.pop_back();
            if (!RunKeys(lineText, runner, out, hangUp, refuse)) return;
        }
        if (pending.size() > 4096) pending.clear();  // no line is that long
    }
}

// Serves station on the pseudo-terminal, or over the network when server is given, until the
// keys or a signal end it.
int Serve(const tamo::ProtocolRow& row, tamo::Station& station, PseudoTerminal& pty, Output& out,
          bool keepRunning, korvan_station::NetServer* server = nullptr) {
    tamo::DriverChoice choice =
        row.driver ? row.driver(tamo::DeviceKind::Pts) : tamo::DriverChoice{};
    const tamo::LineSettings line = choice.driver ? choice.line : tamo::LineSettings{};
    out.Start();
    if (server) {
        out.Line(
            "korvan-station: %s (%c) served as %s; give Korvan a line \"NET1 %s\" in KORVAN.NET "
            "(e.g. korvan NET1:%c NET1:%c)",
            Printable(row.name).c_str(), row.letter, server->Url().c_str(), server->Url().c_str(),
            row.letter, row.letter);
    } else {
        out.Line(
            "korvan-station: %s (%c) on %s; give Korvan the device PTS%s (e.g. korvan PTS%s:%c "
            "PTS%s:%c)",
            Printable(row.name).c_str(), row.letter, pty.path.c_str(), pty.number.c_str(),
            pty.number.c_str(), row.letter, pty.number.c_str(), row.letter);
    }
    out.Line("line %u baud; type help for the station's keys", line.baud);

    const bool describes =
        station.SetCommandLog([&](std::span<const uint8_t> bytes, const std::string& text) {
            out.Event("PC " + Hex(bytes) + " | " + text);
        });
    tamo::StationRunner::Options options;
    options.keepRunningOnHangup = server == nullptr;  // Korvan comes and goes on the slave
    options.hangupRetry = 10;                         // and must get its first answer quickly
    tamo::StationRunner runner(server ? server->StationFd() : pty.master, station, line, options);
    if (!describes) {
        // A station without a command log of its own: the raw bytes as they arrive.
        runner.SetObservers(
            [&](std::span<const uint8_t> b, tamo::Millis) { out.Event("PC " + Hex(b)); }, nullptr);
    }
    if (!runner.Start()) {
        std::fprintf(stderr, "korvan-station: could not start the station's thread\n");
        return 1;
    }
    std::function<void(bool)> refuse;
    if (server && server->Url().starts_with("lbserver:"))
        refuse = [server](bool on) { server->RefuseSends(on); };
    ServeKeys(
        runner, out, keepRunning,
        [&](long ms) {
            if (!server) return HangUp(ms, pty, runner, out);
            out.Event("line: every client disconnected");
            server->DropClients(ms);
        },
        refuse);
    runner.Stop();
    out.Line("korvan-station: stopped%s", stopSignal != 0 ? " by a signal" : "");
    return 0;
}

int Run(int argc, char** argv) {
    Arguments args;
    if (int status = ParseArguments(argc, argv, args); status >= 0) return status;
    const tamo::ProtocolRow* row = tamo::FindProtocolByLetter(args.letter[0]);
    if (!row) {
        std::fprintf(stderr, "korvan-station: %s is no protocol letter\n", args.letter);
        return 2;
    }
    Output out;
    if (args.logPath && !out.OpenLog(args.logPath)) {
        std::fprintf(stderr, "korvan-station: cannot write %s: %s\n", args.logPath,
                     std::strerror(errno));
        return 1;
    }
    SimLayout layout(args.layout);
    std::unique_ptr<tamo::Station> station = row->station ? row->station(layout) : nullptr;
    if (args.interface) {
        station = row->letter == 'L'
                      ? tamo::xpressnet::MakeXpressnetStationFor(layout, args.interface)
                      : nullptr;
        if (!station) {
            std::fprintf(stderr, "korvan-station: no interface %s for %c\n", args.interface,
                         row->letter);
            return 2;
        }
    }
    if (!station) {
        std::fprintf(stderr, "korvan-station: there is no station emulator for %s (%c) yet\n",
                     Printable(row->name).c_str(), row->letter);
        return 2;
    }
    PseudoTerminal pty;
    if (args.serve) {
        if (args.network.kind == korvan_station::ServeKind::LbServer && row->letter != 'D') {
            std::fprintf(stderr, "korvan-station: an LbServer carries LocoNet only (letter D)\n");
            return 2;
        }
        korvan_station::NetServer server;
        std::string why;
        if (!server.Start(
                args.network, [&](const std::string& text) { out.Event(text); }, why)) {
            std::fprintf(stderr, "korvan-station: %s\n", why.c_str());
            return 1;
        }
        PrepareProcess();
        const int status = Serve(*row, *station, pty, out, args.keepRunning, &server);
        server.Stop();
        return status;
    }
    if (!OpenPseudoTerminal(pty)) {
        std::fprintf(stderr, "korvan-station: no pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    PrepareProcess();
    const int status = Serve(*row, *station, pty, out, args.keepRunning);
    if (pty.master >= 0) ::close(pty.master);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (IsTraceCommand(argc, argv)) return RunTraceCommand(argc, argv);
    return Run(argc, argv);
}
