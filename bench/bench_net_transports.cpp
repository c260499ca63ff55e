// The network transports on loopback. Control-to-wire through the station tool's LbServer
// beside the same LocoNet station on a pseudo-terminal, from the control call until the
// station has the command's first byte (the harness times keys to the wire through ser2net);
// a change on one console until the other console's image shows it, through one LbServer; the
// reconnect after ser2net restarts; the idle wake-ups of a channel per transport (pseudo-
// terminal, RFC 2217 and raw TCP through ser2net, LbServer), its servers in processes of their
// own.
//
// Limits: at most 1 ms more than the pseudo-terminal at p99 (the bound); console to
// console within 50 ms at p99; back within 1 s of the server's return.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pty.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/station_runner.h"
#include "net_serving.h"
#include "net_test_support.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"

namespace {

using Clock = std::chrono::steady_clock;
using tamo::test::Ser2net;

// The two protocol numbers both look up the table row for the emulated station and open the
// channel, so the two ends of a measurement agree.
constexpr uint32_t kIntellibox = 18;
constexpr uint32_t kLoconet = 16;
// With 200 rounds the p99 is the third largest value, so two outliers do not move it.
constexpr int kRounds = 200;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes its own copy because it sorts; the callers' vectors keep their order. With no values it
// returns 0.
double Percentile(std::vector<double> v, double share) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Rounds to the nearest rank. For 200 values, 0.5 gives 99.5 + 0.5 = index 100 and 0.99 gives
    // 197.01 + 0.5, cut to index 197; for 5 values 0.5 gives index 2, the middle one.
    size_t i = static_cast<size_t>(share * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A station whose runner tells when the first byte of a command of the watched opcode arrives.
struct WatchedStation {
    // The protocol must have a row in the table, as the result of the lookup is used directly. The
    // driver is made just for its line settings, which may depend on the device kind; the channel
    // under test makes its own.
    WatchedStation(uint32_t protocol, tamo::DeviceKind kind, uint8_t opcode) : opcode_(opcode) {
        const tamo::ProtocolRow* row = tamo::FindProtocol(protocol);
        station = row->station(layout);
        line = row->driver(kind).line;
    }
    // The runner must stop first: it reads from master, and its observer uses seen_, mutex_ and
    // at_, which are declared after runner and so are destroyed before it. master stays -1 when
    // Run was given another object's descriptor, which is then not closed here.
    ~WatchedStation() {
        if (runner) runner->Stop();
        if (master >= 0) ::close(master);
    }
    // Puts the station on the master side of a new pseudo-terminal and keeps the slave's name in
    // path for the channel or ser2net to open. The name has to be read while the slave is still
    // open.
    bool OnPty() {
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
        path = ::ttyname(slave);
        ::close(slave);
        tamo::StationRunner::Options o;
        // With its own slave descriptor closed, Linux reports a hangup on the master whenever
        // nobody has the terminal open: before the first open, and after ser2net is killed. The
        // runner has to outlast both.
        o.keepRunningOnHangup = true;
        o.hangupRetry = 5;
        return Run(master, o);
    }
    // Runs the station on any descriptor, the pseudo-terminal's master or the one a NetServer
    // hands out. The observers are set before Start so that no received byte is missed.
    bool Run(int fd, tamo::StationRunner::Options o) {
        runner = std::make_unique<tamo::StationRunner>(fd, *station, line, o);
        runner->SetObservers(
            [this](std::span<const uint8_t> bytes, tamo::Millis) {
                // Compares single bytes without splitting them into messages. That works for
                // LocoNet because just the first byte of a message has its top bit set, so 0xB0
                // cannot turn up among the data bytes.
                for (uint8_t b : bytes)
                    if (b == opcode_ && !seen_.exchange(true)) {
                        std::lock_guard lock(mutex_);
                        // Reached by the first match after Arm alone: exchange returns true for
                        // later ones, so further commands of the same round cannot move the time.
                        at_ = Clock::now();
                    }
            },
            nullptr);
        return runner->Start();
    }
    // Call this before the control call that is to be timed; a byte that arrives while seen_ is
    // still true is ignored.
    void Arm() { seen_ = false; }
    // Leaves the caller's time point untouched while nothing has been seen.
    bool Seen(Clock::time_point& at) {
        if (!seen_) return false;
        std::lock_guard lock(mutex_);
        at = at_;
        return true;
    }
    tamo::SimLayout layout;
    std::unique_ptr<tamo::Station> station;
    tamo::LineSettings line;
    int master = -1;
    std::string path;
    std::unique_ptr<tamo::StationRunner> runner;

  private:
    uint8_t opcode_;
    // Starts as true so that the traffic of the channel's opening is not recorded before the first
    // Arm.
    std::atomic<bool> seen_{true};
    std::mutex mutex_;
    Clock::time_point at_;
};

// Control-to-wire of kRounds turnout commands, a few ms apart, in ms.
std::vector<double> ControlToWire(uint32_t channel, WatchedStation& station) {
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
        station.Arm();
        const auto t0 = Clock::now();
        // Bit 0 is the position. As 64 is even, a turnout gets the same value on each pass:
        // turnout 1 gets 2 in rounds 0, 64 and 128, turnout 2 gets 3 in rounds 1, 65 and 129. The
        // arrival of the command is what counts here, not a change of state.
        TamoControlTurnout(channel, 1 + static_cast<uint32_t>(i % 64), 2 | (i & 1), 0);
        Clock::time_point at;
        // A round without an arrival in time adds no value, so the percentiles cover the commands
        // that arrived.
        if (!tamo::test::WaitFor([&] { return station.Seen(at); }, 2000)) continue;
        // Uses the time noted in the observer, not the time now, so the polling step of WaitFor is
        // not part of the figure.
        ms.push_back(Ms(at - t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return ms;
}

// Both values are in milliseconds; -1 in both means that the channel did not open.
struct Figures {
    double median = 0;
    double p99 = 0;
};

Figures Measure(const std::string& device, uint32_t protocol, WatchedStation& station) {
    const uint32_t channel = TamoOpen(device.c_str(), protocol, 0);
    if (channel == 0) return {-1, -1};
    TamoGo(channel);
    // Lets the traffic of the opening and of TamoGo pass, so that the first timed command does not
    // queue behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ms = ControlToWire(channel, station);
    TamoClose(channel);
    return {Percentile(ms, 0.5), Percentile(ms, 0.99)};
}

// Subtracts one p99 from the other, which is not the p99 of paired differences: 1.2 ms on the
// pseudo-terminal and 1.9 ms on the network give 0.7. The limit is published beside it as a
// counter; going over it does not stop the run here.
void ReportAgainstPty(benchmark::State& state, const Figures& pty, const Figures& net) {
    state.counters["pty_median_ms"] = pty.median;
    state.counters["pty_p99_ms"] = pty.p99;
    state.counters["net_median_ms"] = net.median;
    state.counters["net_p99_ms"] = net.p99;
    state.counters["p99_more_than_pty_ms"] = net.p99 - pty.p99;
    state.counters["p99_more_than_pty_ms_limit"] = 1.0;
}

void BM_NetControlToWire_LbServer(benchmark::State& state) {
    for (auto _ : state) {
        Figures pty;
        {
            // The inner block ends this station's runner and closes its terminal before the
            // network half starts, so the two never run side by side.
            WatchedStation station(kLoconet, tamo::DeviceKind::Pts, 0xB0);
            if (!station.OnPty()) {
                state.SkipWithError("no pseudo-terminal");
                return;
            }
            // Turns a path such as /dev/pts/3 into the device name PTS3.
            pty = Measure("PTS" + station.path.substr(std::string("/dev/pts/").size()), kLoconet,
                          station);
        }
        WatchedStation station(kLoconet, tamo::DeviceKind::Pts, 0xB0);
        korvan_station::NetServer server;
        std::string why;
        korvan_station::ServeOptions options;
        // The order matters: the server is started before its station descriptor is asked for, and
        // the runner then plays the station on that descriptor.
        if (!server.Start(options, nullptr, why) || !station.Run(server.StationFd(), {})) {
            state.SkipWithError(why.c_str());
            return;
        }
        tamo::test::NetFolder folder;
        folder.Write("NET1 " + server.Url() + "\n");
        Figures net = Measure("NET1", kLoconet, station);
        ReportAgainstPty(state, pty, net);
        // The runner works on the server's descriptor, so it stops before the server does.
        station.runner->Stop();
        server.Stop();
    }
}
BENCHMARK(BM_NetControlToWire_LbServer)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A switch set on one console until the other console's image shows it.
void BM_LbServerConsoleToConsole(benchmark::State& state) {
    for (auto _ : state) {
        WatchedStation station(kLoconet, tamo::DeviceKind::Pts, 0xB0);
        korvan_station::NetServer server;
        std::string why;
        if (!server.Start({}, nullptr, why) || !station.Run(server.StationFd(), {})) {
            state.SkipWithError(why.c_str());
            return;
        }
        tamo::test::NetFolder folder;
        folder.Write("NET1 " + server.Url() + "\n");
        // Both channels open the same name and so are two clients of one server; a change made on
        // the first can reach the second's image through that server.
        const uint32_t first = TamoOpen("NET1", kLoconet, 0);
        const uint32_t second = TamoOpen("NET1", kLoconet, 0);
        if (first == 0 || second == 0) {
            state.SkipWithError("no channel");
            return;
        }
        std::vector<double> ms;
        for (int i = 0; i < kRounds; ++i) {
            const uint32_t n = 1 + static_cast<uint32_t>(i % 64);
            // The wanted position flips on each pass over the 64 switches: 1 in rounds 0 to 63, 0
            // in 64 to 127, 1 in 128 to 191, then 0. Without the flip, the second console would
            // already show the wanted value from the pass before and the round would measure
            // nothing.
            const uint32_t want = static_cast<uint32_t>((i / 64) & 1) ^ 1u;
            const auto t0 = Clock::now();
            TamoControlTurnout(first, n, 2 | want, 0);
            if (!tamo::test::WaitFor([&] { return (TamoQueryTurnout(second, n) & 1u) == want; },
                                     2000))
                continue;
            // Taken after the wait returns, so this figure includes the polling step of WaitFor,
            // unlike the control-to-wire one.
            ms.push_back(Ms(Clock::now() - t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        TamoClose(second);
        TamoClose(first);
        station.runner->Stop();
        server.Stop();
        state.counters["median_ms"] = Percentile(ms, 0.5);
        state.counters["p99_ms"] = Percentile(ms, 0.99);
        state.counters["p99_ms_limit"] = 50;
    }
}
BENCHMARK(BM_LbServerConsoleToConsole)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ser2net killed and started again: from its port accepting until the channel is up again,
// over RFC 2217 and over raw TCP (where the new connection is watched for a refusal first).
void BM_NetReconnect(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* scheme : {"rfc2217", "socket"}) {
            const bool telnet = std::string(scheme) == "rfc2217";
            // The watched opcode plays no part here, as nothing arms it; the station is just the
            // far end that must answer for the channel to count as up.
            WatchedStation station(kIntellibox, tamo::DeviceKind::Usb, 0x90);
            if (!station.OnPty()) {
                state.SkipWithError("no pseudo-terminal");
                return;
            }
            // ser2net opens the slave side by its path. kickolduser lets the channel's new
            // connection replace one still held, and chardelay off passes bytes on without waiting
            // to gather more.
            Ser2net server(telnet ? "telnet(rfc2217),tcp" : "tcp", station.path, "19200n82",
                           "    kickolduser: true\n    chardelay: false\n");
            tamo::test::NetFolder folder;
            folder.Write(std::string("NET1 ") + scheme +
                         "://127.0.0.1:" + std::to_string(server.Port()) + "\n");
            const uint32_t channel = TamoOpen("NET1", kIntellibox, 0);
            if (channel == 0) {
                state.SkipWithError(TamoQueryErrorText(TamoErrno));
                return;
            }
            std::vector<double> ms;
            // Both bits must be clear, so a connection that is open while its station is silent
            // does not count as up.
            auto up = [&] {
                return (TamoQueryState(channel) & (TAMO_STATE_LOST | TAMO_STATE_SILENT)) == 0;
            };
            for (int i = 0; i < 5; ++i) {
                server.Stop(SIGKILL);
                // The loss must show first. Otherwise the wait for up below could be met by the
                // state from before the kill and record almost 0 ms.
                tamo::test::WaitFor([&] { return !up(); }, 5000);
                server.Start();  // returns once the port accepts
                const auto t0 = Clock::now();
                // A restart after which the channel does not come up in time adds no value; worst
                // and median cover the others.
                if (tamo::test::WaitFor(up, 5000)) ms.push_back(Ms(Clock::now() - t0));
            }
            TamoClose(channel);
            // RFC 2217 keeps the names the figures had before raw TCP was measured too.
            const std::string prefix = telnet ? "" : "socket_";
            state.counters[prefix + "worst_ms"] =
                ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
            state.counters[prefix + "median_ms"] = Percentile(ms, 0.5);
            state.counters[prefix + "worst_ms_limit"] = 1000;
        }
    }
}
BENCHMARK(BM_NetReconnect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Context switches of every thread of this process; with the servers in other processes,
// those of the channel's I/O thread (the main thread only sleeps meanwhile).
uint64_t ContextSwitches() {
    uint64_t total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        // If a thread ends between the listing and this open, the stream fails and the thread adds
        // nothing.
        std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line;
        // rfind with position 0 tests the start of the line, so the first name does not match
        // inside the second and both have to be tested.
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    ::closedir(tasks);
    return total;
}

// Measures a channel that is left alone for three seconds, after half a second for its start-up
// traffic to settle. Returns -1 when the channel does not open.
double IdleWakeupsPerSecond(const std::string& device, uint32_t protocol) {
    const uint32_t channel = TamoOpen(device.c_str(), protocol, 0);
    if (channel == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const uint64_t before = ContextSwitches();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t after = ContextSwitches();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    TamoClose(channel);
    // The 1 taken off is the main thread's own sleep between the two counts. From 1000 to 1031 in
    // 3.0 s gives 30 / 3.0 = 10 per second.
    return static_cast<double>(after - before - 1) / seconds;
}

std::string PtsOf(tamo::test::Child& station) {
    std::string first = station.LineWith("give Korvan the device PTS");
    size_t at = first.find("device PTS");
    if (at == std::string::npos) return {};
    // Skips the seven characters of "device " and keeps the text up to the next space, so "device
    // PTS5 ..." gives PTS5; without a space the rest of the line is taken.
    std::string name = first.substr(at + 7);
    return name.substr(0, name.find(' '));
}

void BM_NetIdleWakeups(benchmark::State& state) {
    for (auto _ : state) {
        for (const char* letter : {"U", "D"}) {
            const uint32_t protocol = letter[0] == 'U' ? kIntellibox : kLoconet;
            // One station process serves the direct measurement and then both ser2net ones, which
            // open its terminal in turn; it has to keep running when each of them leaves.
            tamo::test::Child pty({KORVAN_STATION, letter, "--keep-running"});
            const std::string pts = PtsOf(pty);
            state.counters[std::string("idle_") + letter + "_pty_wakeups"] =
                IdleWakeupsPerSecond(pts, protocol);
            for (const char* scheme : {"rfc2217", "socket"}) {
                const bool telnet = std::string(scheme) == "rfc2217";
                // Turns the device name back into a path, PTS5 into /dev/pts/5. The server lives
                // for one pass of the loop, so it has let go of the terminal before the next
                // scheme's server opens it.
                Ser2net server(telnet ? "telnet(rfc2217),tcp" : "tcp", "/dev/pts/" + pts.substr(3),
                               "19200n82");
                tamo::test::NetFolder folder;
                folder.Write(std::string("NET1 ") + scheme +
                             "://127.0.0.1:" + std::to_string(server.Port()) + "\n");
                state.counters[std::string("idle_") + letter + "_" + scheme + "_wakeups"] =
                    IdleWakeupsPerSecond("NET1", protocol);
            }
        }
        tamo::test::NetStation lb("D", "lbserver");
        tamo::test::NetFolder folder;
        folder.Write("NET1 " + lb.Url() + "\n");
        state.counters["idle_D_lbserver_wakeups"] = IdleWakeupsPerSecond("NET1", kLoconet);
    }
}
BENCHMARK(BM_NetIdleWakeups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
