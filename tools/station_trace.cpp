// korvan-station decode and replay: a line trace of Korvan printed with its messages, or
// served as a recorded station on pseudo-terminals.
#include "station_trace.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/station_runner.h"
#include "core/trace_format.h"
#include "net_serving.h"
#include "table/protocol_table.h"
#include "table/trace_replay.h"

namespace {

// Written by the signal handler and read by the loop in Replay; 0 means no signal has come.
// volatile sig_atomic_t is the type a handler may store to without a data race against the code it
// interrupts.
volatile sig_atomic_t stopSignal = 0;

// Does nothing but store the number: printing or closing here would not be async-signal-safe, so
// Replay does both when it next looks.
void OnSignal(int signal) {
    stopSignal = signal;
}

const char kTraceUsage[] =
    "usage: korvan-station decode FILE [--channel N] [--kind K[,K...]]\n"
    "       korvan-station replay FILE [--timeout SECONDS] [--requests]\n"
    "                             [--serve socket|rfc2217|lbserver:PORT [--listen ADDRESS]]\n"
    "  decode   prints the trace with its messages; --channel keeps one channel (0: the\n"
    "           program's keys and notes), --kind some kinds (open tx rx line close key note)\n"
    "  replay   serves the recorded station of each channel on a pseudo-terminal, answers\n"
    "           what it answered, prints each key of the trace when it is due, and ends with\n"
    "           status 0 when the program's requests matched the trace, 1 at the first\n"
    "           request that differs (or when the program stops short), 2 for a bad trace;\n"
    "           --requests prints every request as it comes; --serve serves it over TCP\n"
    "           instead (as korvan-station LETTER --serve does; port 0 picks a free one)\n";

// The file read whole, at most this much (a trace's size bound is 64 MiB).
constexpr size_t kMaxTraceFile = 256u << 20;

using tamo::Trace;
using tamo::TraceEvent;
using tamo::TraceKind;

// Appends the file in blocks of 64 KiB, then has tamo::ReadTrace parse the whole text into trace.
// On failure error holds the path and the reason, and LoadTrace prints it.
bool ReadFile(const char* path, Trace& trace, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[65536];
    // The last block is usually short, which makes read() fail although bytes arrived; gcount()
    // keeps that tail. A file of 100000 bytes gives 65536, then 34464, then a read of 0 that ends
    // the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // Checked after each block, so memory use passes the limit by less than one block before
        // the file is refused.
        if (text.size() > kMaxTraceFile) {
            error = std::string(path) + ": larger than any trace";
            return false;
        }
    }
    if (!tamo::ReadTrace(text, trace, error)) {
        error = std::string(path) + ": " + error;
        return false;
    }
    return true;
}

// A number with no row in the protocol table is still printed, only without its letter, so decode
// can show traces that replay has to refuse.
std::string ProtocolText(uint32_t number) {
    const tamo::ProtocolRow* row = tamo::FindProtocol(number);
    if (!row) return "protocol " + std::to_string(number);
    return std::string("protocol ") + std::to_string(number) + " (" + row->letter + ")";
}

// One event as decode prints it: seconds, channel, kind, then bytes and words.
std::string DecodedLine(const TraceEvent& e) {
    // The time is split by integer division, so no digit is lost to rounding: 1500000 microseconds
    // print as "     1.500000". Channel 0, which belongs to the program and not to a line, shows
    // as "-".
    char head[64];
    std::snprintf(head, sizeof head, "%6llu.%06llu  %-3s %-5s",
                  static_cast<unsigned long long>(e.micros / 1000000),
                  static_cast<unsigned long long>(e.micros % 1000000),
                  e.channel == 0 ? "-" : std::to_string(e.channel).c_str(),
                  tamo::TraceKindWord(e.kind));
    std::string line = head;
    switch (e.kind) {
        case TraceKind::Tx:
        case TraceKind::Rx: {
            std::string hex = tamo::HexBytes(e.bytes);
            // Short hex is padded to 24 characters so that the texts behind it line up; longer hex
            // is kept whole. The padding of an event without text is trimmed again at the end.
            if (hex.size() < 24) hex.resize(24, ' ');
            line += (e.kind == TraceKind::Tx ? "PC>  " : "  >PC ") + hex;
            if (!e.text.empty()) line += "  " + e.text;
            break;
        }
        case TraceKind::Open:
            line += e.text + ", " + ProtocolText(e.number);
            break;
        case TraceKind::Key:
            line += e.text;
            break;
        default:
            line += e.text;
            break;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// The trace a command names, read whole; false (with the reason or the usage said) when
// there is none.
bool LoadTrace(const char* path, Trace& trace) {
    // The path is null when the command line held options but no file name.
    if (!path) {
        std::fputs(kTraceUsage, stderr);
        return false;
    }
    std::string error;
    if (ReadFile(path, trace, error)) return true;
    std::fprintf(stderr, "korvan-station: %s\n", error.c_str());
    return false;
}

// Reads the options from argv[2] on, since argv[1] is the command word, then prints each event
// that passes both filters. Returns 2 for a bad command line or an unreadable trace, otherwise 0.
int Decode(int argc, char** argv) {
    const char* path = nullptr;
    // -1 stands for no filter, because 0 is a channel of its own.
    long channel = -1;
    std::set<TraceKind> kinds;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given last, without its value, fails the i + 1 test and falls through to the
        // usage text, as does a second file name.
        if (a == "--channel" && i + 1 < argc) {
            char* end = nullptr;
            channel = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || channel < 0 || channel > tamo::kTraceMaxChannel) {
                std::fprintf(stderr, "korvan-station: --channel takes 0..%u\n",
                             tamo::kTraceMaxChannel);
                return 2;
            }
        } else if (a == "--kind" && i + 1 < argc) {
            std::stringstream words(argv[++i]);
            for (std::string word; std::getline(words, word, ',');) {
                auto kind = tamo::TraceKindOfWord(word);
                if (!kind) {
                    std::fprintf(stderr, "korvan-station: %s is no kind of event\n",
                                 tamo::TraceText(word).c_str());
                    return 2;
                }
                // Kinds add up, so "--kind tx,rx" and "--kind tx --kind rx" select the same
                // events. An empty set selects all of them.
                kinds.insert(*kind);
            }
        } else if (!path && a.size() > 0 && a[0] != '-') {
            path = argv[i];
        } else {
            std::fputs(kTraceUsage, stderr);
            return 2;
        }
    }
    Trace trace;
    if (!LoadTrace(path, trace)) return 2;
    for (const TraceEvent& e : trace.events) {
        if (channel >= 0 && e.channel != static_cast<uint32_t>(channel)) continue;
        if (!kinds.empty() && kinds.count(e.kind) == 0) continue;
        std::printf("%s\n", DecodedLine(e).c_str());
    }
    // The reader's warning is printed after the events whatever the filters are, and leaves the
    // status at 0.
    if (!trace.warning.empty()) std::printf("korvan-station: %s\n", trace.warning.c_str());
    return 0;
}

// One channel of the trace with all that serves it. Either master or server is in use, never both.
// The runner works on *replay, so replay is declared first: members are destroyed in reverse
// order, and the runner goes before the object it uses.
struct ServedChannel {
    uint32_t channel = 0;
    int master = -1;
    std::string path;
    std::string number;
    char letter = '?';
    std::unique_ptr<tamo::TraceReplay> replay;
    std::unique_ptr<tamo::StationRunner> runner;
    std::unique_ptr<korvan_station::NetServer> server;  // when served over the network
    std::string rates;  // how often the polls came, in words, once the replay has matched
};

// Opens the pair and keeps only the master; the slave is opened here just long enough to set its
// mode and learn its name. False leaves errno from openpty for the caller's message.
bool OpenPseudoTerminal(ServedChannel& c) {
    int slave = -1;
    if (::openpty(&c.master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    // Raw mode is needed because a terminal's usual settings echo input and translate bytes, for
    // instance 0x0D to 0x0A, which would corrupt a binary protocol.
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    // The name has to be asked for while the slave's descriptor is still open.
    const char* name = ::ttyname(slave);
    c.path = name ? name : "";
    ::close(slave);
    ::fcntl(c.master, F_SETFD, FD_CLOEXEC);
    // "/dev/pts/5" gives "5". With an empty path rfind returns npos, npos + 1 wraps to 0, and the
    // number is empty too.
    c.number = c.path.substr(c.path.rfind('/') + 1);
    return true;
}

// Writes the line in one call and past stdio's buffer, so a program reading the pipe sees a key or
// request at once.
void Say(const std::string& line) {
    std::string text = line + "\n";
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    (void)n;
}

// Builds a TraceReplay for each channel, puts each behind a pseudo-terminal or a server with its
// own runner, then watches them all in one loop that also prints the keys. The loop ends on a
// verdict, a signal or the timeout.
int Replay(int argc, char** argv) {
    const char* path = nullptr;
    long timeout = 120;
    bool showRequests = false;
    bool serve = false;
    korvan_station::ServeOptions network;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            timeout = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || timeout < 1 || timeout > 86400) {
                std::fputs(kTraceUsage, stderr);
                return 2;
            }
        } else if (a == "--requests") {
            showRequests = true;
        } else if (a == "--serve" && i + 1 < argc &&
                   korvan_station::ParseServeKind(argv[i + 1], network)) {
            serve = true;
            ++i;
        } else if (a == "--listen" && i + 1 < argc) {
            network.address = argv[++i];
        } else if (!path && a.size() > 0 && a[0] != '-') {
            path = argv[i];
        } else {
            std::fputs(kTraceUsage, stderr);
            return 2;
        }
    }
    Trace trace;
    if (!LoadTrace(path, trace)) return 2;
    std::vector<ServedChannel> served;
    // All channels are checked against the protocol table before any device is opened or thread
    // started, so a trace that cannot be served is refused with nothing to undo.
    for (uint32_t channel : tamo::TraceChannels(trace)) {
        ServedChannel c;
        c.channel = channel;
        c.replay = std::make_unique<tamo::TraceReplay>(trace, channel);
        const tamo::ProtocolRow* row = tamo::FindProtocol(c.replay->Protocol());
        if (!row) {
            std::fprintf(stderr,
                         "korvan-station: channel %u of the trace has %s, not in the table\n",
                         channel, ProtocolText(c.replay->Protocol()).c_str());
            return 2;
        }
        c.letter = row->letter;
        if (showRequests) {
            // The log keeps a copy of the channel number and no reference to c, since c is a local
            // that is moved into served below. The replay itself stays where it is on the heap.
            tamo::TraceReplay* replay = c.replay.get();
            replay->SetCommandLog(
                [replay, channel](std::span<const uint8_t> b, const std::string& text) {
                    (void)replay;
                    Say("request on channel " + std::to_string(channel) + ": " + tamo::HexBytes(b) +
                        " (" + text + ")");
                });
        }
        served.push_back(std::move(c));
    }
    if (served.empty()) {
        std::fprintf(stderr, "korvan-station: %s: the trace opens no channel\n", path);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // No SA_RESTART is set, and poll() returns early on a handled signal in any case, so the loop
    // sees a stop without waiting out its pause.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);

    // Every channel gets a server of its own and a fixed port can be listened on only once; with
    // port 0 each server picks a different one.
    if (serve && served.size() > 1 && network.port != 0) {
        std::fprintf(stderr, "korvan-station: the trace has %zu channels: serve it on port 0\n",
                     served.size());
        return 2;
    }
    std::string devices;
    for (ServedChannel& c : served) {
        if (serve) {
            if (network.kind == korvan_station::ServeKind::LbServer && c.letter != 'D') {
                std::fprintf(stderr, "korvan-station: an LbServer carries LocoNet only (D)\n");
                return 2;
            }
            c.server = std::make_unique<korvan_station::NetServer>();
            std::string why;
            if (!c.server->Start(
                    network, [](const std::string&) {}, why)) {
                std::fprintf(stderr, "korvan-station: %s\n", why.c_str());
                return 1;
            }
        } else if (!OpenPseudoTerminal(c)) {
            std::fprintf(stderr, "korvan-station: no pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        // Not null: the first loop already refused channels whose protocol has no row. A row
        // without a driver gets a default DriverChoice.
        const tamo::ProtocolRow* row = tamo::FindProtocol(c.replay->Protocol());
        tamo::DriverChoice choice =
            row->driver ? row->driver(tamo::DeviceKind::Pts) : tamo::DriverChoice{};
        tamo::StationRunner::Options options;
        options.keepRunningOnHangup = !c.server;  // Korvan comes and goes on the slave
        options.hangupRetry = 10;
        c.runner = std::make_unique<tamo::StationRunner>(
            c.server ? c.server->StationFd() : c.master, *c.replay, choice.line, options);
        if (!c.runner->Start()) {
            std::fprintf(stderr, "korvan-station: could not start the station's thread\n");
            return 1;
        }
        // The position in served, counted from 1, makes the network name, so the third channel is
        // NET3. A pseudo-terminal /dev/pts/5 becomes PTS5, and devices collects entries such as
        // "PTS5:D".
        const std::string device =
            c.server ? "NET" + std::to_string(&c - served.data() + 1) : "PTS" + c.number;
        devices += (devices.empty() ? "" : " ") + device + ":" + c.letter;
    }
    if (served.size() == 1) devices += " " + devices;
    for (const ServedChannel& c : served) {
        const std::string head = "korvan-station: replay of channel " + std::to_string(c.channel) +
                                 " (" + std::to_string(c.replay->Requests()) + " requests)";
        if (c.server) {
            const std::string net = "NET" + std::to_string(&c - served.data() + 1);
            Say(head + " served as " + c.server->Url() + "; give Korvan a line \"" + net + " " +
                c.server->Url() + "\" in KORVAN.NET (e.g. korvan " + devices + ")");
        } else {
            Say(head + " on " + c.path + "; give Korvan the device PTS" + c.number +
                " (e.g. korvan " + devices + ")");
        }
    }

    // nextKey indexes this list and is also what KeyDue is asked about, so keys go out strictly in
    // the list's order.
    const std::vector<TraceEvent> keys = tamo::TraceKeys(trace);
    size_t nextKey = 0;
    tamo::Millis lastKeyAt = 0;
    // The timeout covers the whole replay from here; progress does not extend it.
    const tamo::Millis deadline = tamo::LibraryMillis() + static_cast<tamo::Millis>(timeout) * 1000;
    tamo::Millis completeSince = 0;
    // -1 means undecided; 0 or 1 ends the loop and becomes the exit status.
    int status = -1;
    while (status < 0) {
        if (stopSignal != 0) {
            Say("replay: stopped by a signal");
            status = 1;
            break;
        }
        ::poll(nullptr, 0, 10);
        const tamo::Millis now = tamo::LibraryMillis();
        bool complete = true;
        for (ServedChannel& c : served) {
            std::optional<std::string> difference;
            bool done = false;
            // The runner's thread works on the same replay, so its progress is read through
            // WithStation, and both values come from one call.
            c.runner->WithStation([&](tamo::Station&) {
                difference = c.replay->Difference();
                done = c.replay->Complete();
            });
            // The loop over the channels goes on after a difference, so each channel that differs
            // gets its line.
            if (difference) {
                Say("replay: channel " + std::to_string(c.channel) + ": " + *difference);
                status = 1;
            }
            complete = complete && done;
        }
        // Leaving here keeps any further key from being printed once a request has differed.
        if (status >= 0) break;
        // Each key when every channel has come as far as it had when the key was pressed, and
        // no sooner after the key before it than it came in the trace (at most a second): a
        // key typed at once behind another may find the program's queue in another state.
        while (nextKey < keys.size()) {
            bool due = true;
            for (ServedChannel& c : served)
                c.runner->WithStation(
                    [&](tamo::Station&) { due = due && c.replay->KeyDue(nextKey); });
            if (nextKey > 0) {
                // Gap in milliseconds; the min() makes it 0 instead of wrapping when the stamps
                // run backwards. Keys at 5.0 s and 5.3 s give 300, so with lastKeyAt 10000 the
                // second waits until 10300; a gap of 4 s is cut to 1000. As now is fixed within a
                // pass, only keys less than a millisecond apart can go out together.
                const uint64_t gap = (keys[nextKey].micros -
                                      std::min(keys[nextKey].micros, keys[nextKey - 1].micros)) /
                                     1000;
                due = due && now >= lastKeyAt + std::min<uint64_t>(gap, 1000);
            }
            if (!due) break;
            lastKeyAt = now;
            const TraceEvent& k = keys[nextKey++];
            Say("key " + std::to_string(k.number) + " " + std::to_string(k.scan) + " " + k.text);
        }
        if (complete && nextKey == keys.size()) {
            // Whatever the program still sends is looked at for a while before the verdict;
            // then how often it polled.
            if (completeSince == 0) completeSince = now;
            // Complete at 20000 means a verdict at 21000 at the earliest. If a channel stops being
            // complete in between, the time is set back to 0 and the second starts again.
            if (now - completeSince >= 1000) {
                status = 0;
                for (ServedChannel& c : served) {
                    std::optional<std::string> difference;
                    c.runner->WithStation([&](tamo::Station&) {
                        c.rates = c.replay->CheckPollRates();
                        // Read after the poll rates are checked and in the same call, so the
                        // verdict reflects the state the check leaves. A difference here still
                        // turns the 0 into 1.
                        difference = c.replay->Difference();
                    });
                    if (difference) {
                        Say("replay: channel " + std::to_string(c.channel) + ": " + *difference);
                        status = 1;
                    }
                }
            }
        } else {
            completeSince = 0;
        }
        // Tested only while undecided, so a replay that gets its verdict in the very pass the time
        // runs out keeps it.
        if (status < 0 && now >= deadline) {
            for (ServedChannel& c : served) {
                std::string expected;
                c.runner->WithStation([&](tamo::Station&) { expected = c.replay->Expected(); });
                Say("replay: channel " + std::to_string(c.channel) +
                    ": the program stopped short; the trace has " + expected);
            }
            status = 1;
        }
    }
    if (status == 0) {
        for (ServedChannel& c : served) {
            uint64_t extra = 0, reordered = 0, merged = 0;
            c.runner->WithStation([&](tamo::Station&) {
                extra = c.replay->ExtraPolls();
                reordered = c.replay->Reordered();
                merged = c.replay->Merged();
            });
            Say("replay: channel " + std::to_string(c.channel) + ": all " +
                std::to_string(c.replay->Requests()) + " requests matched the trace (" +
                std::to_string(extra) + " polls more than recorded, " + std::to_string(reordered) +
                " requests before their turn" +
                (merged ? ", " + std::to_string(merged) + " writes merged or repeated" : "") +
                "; " + c.rates + ")");
        }
    }
    // The runner is stopped first because it uses the descriptor that the server or this loop
    // closes afterwards. With a server, master is still -1 and nothing is closed here.
    for (ServedChannel& c : served) {
        c.runner->Stop();
        if (c.server) c.server->Stop();
        if (c.master >= 0) ::close(c.master);
    }
    return status;
}

}  // namespace

// argc is tested first, so argv[1] is not touched when the program is run without arguments.
bool IsTraceCommand(int argc, char** argv) {
    return argc >= 2 &&
           (std::strcmp(argv[1], "decode") == 0 || std::strcmp(argv[1], "replay") == 0);
}

int RunTraceCommand(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(kTraceUsage, stderr);
        return 2;
    }
    // Any word other than "decode" runs the replay, so callers must have asked IsTraceCommand
    // first.
    return std::strcmp(argv[1], "decode") == 0 ? Decode(argc, argv) : Replay(argc, argv);
}
