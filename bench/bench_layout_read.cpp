// The layout as the station has it, per protocol that can read it: the time from the start to
// the last of 256 switches read, and the time from a change made elsewhere (a switch thrown,
// a locomotive driven, the power switched at the station's own keys or a handset) until the
// channel's published image shows it, which the screen draws on its next idle pass. Each
// station is emulated behind a socket pair at its line rate (LocoNet through an MS100 at
// 16457 baud); the channel watches what the program's start-up shows: 8 slots, 4 sensor groups
// (Selectrix: bus addresses 0..3), switches 1..256.
//
// Limits: 256 switches within 3 s; a change elsewhere within the bound of its protocol (the
// station's own report where it sends one; 300 ms for a locomotive another XpressNet handset
// took over; 1 s for a Selectrix switch, whose bus has no reports).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/api_internal.h"
#include "core/driver.h"
#include "core/published_image.h"
#include "core/station_runner.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSwitches = 256;
constexpr uint32_t kGroups = 4;
constexpr uint32_t kSlots = 8;
constexpr uint32_t kSelectrix = 11;
constexpr uint32_t kXpressnet = 2;
constexpr uint32_t kLoconet = 16;
// Driven elsewhere in the change benchmarks; on Selectrix on a bus address of its own.
constexpr uint32_t kWatchedLoco = 30;

struct Protocol {
    uint32_t number;
    const char* name;
    double changeLimitMs;  // a switch or the power changed elsewhere
    double locoLimitMs;    // a locomotive driven elsewhere
};
// The station's own report where it sends one: within a poll of its events (P50X, 40 ms) or
// its next message on the line, and a margin for a loaded machine.
const Protocol kProtocols[] = {
    {18, "p50x", 100, 100},
    {kLoconet, "loconet", 100, 100},
    {kXpressnet, "xpressnet", 100, 300},
    {kSelectrix, "selectrix", 1000, 300},
};

// A switch on a Selectrix bus address that a slot or a sensor group uses is no turnout.
bool Shared(uint32_t protocol, uint32_t number) {
    if (protocol != kSelectrix) return false;
    uint32_t bus = (number - 1) / 8;
    return bus < kGroups || (bus % 10 == 0 && bus / 10 >= 1 && bus / 10 <= kSlots);
}

struct Rig {
    explicit Rig(uint32_t protocol) : number(protocol), layout(Options()) {}
    static tamo::SimLayout::Options Options() {
        tamo::SimLayout::Options o;
        o.loopFirstInput = 801;  // the trains run far from the watched addresses
        return o;
    }
    bool Open(bool watchSwitches = true) {
        const tamo::ProtocolRow* row = tamo::FindProtocol(number);
        if (!row || !row->station) return false;
        station = row->station(layout);
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        tamo::DriverChoice choice = row->driver(tamo::DeviceKind::Com);
        line = choice.line;
        runner = std::make_unique<tamo::StationRunner>(fds[1], *station, choice.line);
        if (!runner->Start()) return false;
        channel = tamo::OpenChannel("bench", std::make_unique<tamo::Transport>(fds[0], false),
                                    std::move(choice.driver), tamo::ChannelLimits{});
        if (channel == 0) return false;
        openedAt = Clock::now();
        // What the program tells the library at its start.
        for (uint32_t g = 1; g <= kGroups; ++g) TamoEnableSensorGroup(channel, g);
        if (watchSwitches) TamoWatchTurnouts(channel, 1, kSwitches);
        for (uint32_t k = 0; k < kSlots; ++k) TamoWatchLoc(channel, k, 10 * (k + 1));
        return true;
    }
    ~Rig() {
        if (channel != 0) TamoClose(channel);
        if (runner) runner->Stop();
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Changes the layout as the station's keys or a handset would.
    void Elsewhere(const std::function<void(tamo::SimLayout&)>& change) {
        runner->WithStation([&](tamo::Station&) { change(layout); });
    }
    bool SwitchesShown() const {
        for (uint32_t n = 1; n <= kSwitches; ++n) {
            if (Shared(number, n)) continue;
            if (((TamoQueryTurnout(channel, n) & 1) != 0) != layout.TurnoutThrown(n)) return false;
        }
        return true;
    }
    // Share of the line's time taken by what went both ways meanwhile.
    double LineShare(uint64_t bytes, double seconds) const {
        return bytes * tamo::BitsPerCharacter(line) / (line.baud * seconds);
    }
    uint64_t LineBytes() const {
        return uint64_t{TamoQueryStatistics(channel, tamo::kBytesWritten)} +
               TamoQueryStatistics(channel, tamo::kBytesRead);
    }

    uint32_t number;
    tamo::SimLayout layout;
    std::unique_ptr<tamo::Station> station;
    tamo::LineSettings line;
    int fds[2] = {-1, -1};
    std::unique_ptr<tamo::StationRunner> runner;
    uint32_t channel = 0;
    Clock::time_point openedAt;
};

template <typename Shown>
double WaitShown(Shown shown, double boundSeconds = 5) {
    auto start = Clock::now();
    while (!shown()) {
        if (std::chrono::duration<double>(Clock::now() - start).count() > boundSeconds) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = std::min(values.size() - 1, static_cast<size_t>(share * (values.size() - 1) + 0.5));
    return values[at];
}

// From the open to the last of 256 switches set before it shown as the station has them, and
// the line's share while idle after that, beside a channel that reads no switches.
void SwitchesRead(benchmark::State& state, uint32_t protocol) {
    std::vector<double> seconds;
    double idleShare = 0;
    double baseShare = 0;
    for (auto _ : state) {
        Rig rig(protocol);
        // Every seventh switch thrown, and the last, before the program starts.
        for (uint32_t n = 7; n <= kSwitches; n += 7)
            rig.layout.SetTurnout(n, true, tamo::kOriginKeys);
        rig.layout.SetTurnout(kSwitches, true, tamo::kOriginKeys);
        if (!rig.Open()) {
            state.SkipWithError("no channel on the emulated station");
            return;
        }
        double s = WaitShown([&] { return rig.SwitchesShown(); });
        if (s < 0) {
            state.SkipWithError("the switches were never all shown");
            return;
        }
        s = std::chrono::duration<double>(Clock::now() - rig.openedAt).count();
        state.SetIterationTime(s);
        seconds.push_back(s);
        // Idle with everything read: the polls and the reads that stay.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint64_t before = rig.LineBytes();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        idleShare = rig.LineShare(rig.LineBytes() - before, 1.0);
    }
    {
        Rig base(protocol);
        if (base.Open(false)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            uint64_t before = base.LineBytes();
            std::this_thread::sleep_for(std::chrono::seconds(1));
            baseShare = base.LineShare(base.LineBytes() - before, 1.0);
        }
    }
    double worst = *std::max_element(seconds.begin(), seconds.end()) * 1000;
    state.counters["last_of_256_ms"] = worst;
    state.counters["last_of_256_ms_limit"] = 3000;
    // Shares of the line's time, printed with the figure's line.
    state.counters["idle_line_share"] = idleShare;
    state.counters["idle_extra_reads_share"] = std::max(0.0, idleShare - baseShare);
}

// Change number i made elsewhere, and the test that the image shows it.
using Change = std::function<std::function<bool()>(Rig& rig, uint32_t i)>;

void ChangesElsewhere(benchmark::State& state, uint32_t protocol, double limitMs, const char* what,
                      const Change& change, const std::function<void(Rig&)>& prepare = {}) {
    Rig rig(protocol);
    if (!rig.Open()) {
        state.SkipWithError("no channel on the emulated station");
        return;
    }
    if (WaitShown([&] { return rig.SwitchesShown(); }) < 0) {
        state.SkipWithError("the switches were never all shown");
        return;
    }
    if (prepare) prepare(rig);
    std::vector<double> seconds;
    uint32_t i = 0;
    for (auto _ : state) {
        // Varies the moment of the change against the polls and cycles.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + (i * 37) % 97));
        std::function<bool()> shown = change(rig, i++);
        double s = WaitShown(shown, 3);
        if (s < 0) {
            state.SkipWithError(what);
            return;
        }
        state.SetIterationTime(s);
        seconds.push_back(s);
    }
    state.counters["median_ms"] = Percentile(seconds, 0.5) * 1000;
    state.counters["p99_ms"] = Percentile(seconds, 0.99) * 1000;
    state.counters["p99_ms_limit"] = limitMs;
}

std::function<bool()> ThrowElsewhere(Rig& rig, uint32_t i) {
    // Switches of the range that no slot or sensor shares, in turn.
    static const uint32_t numbers[] = {33, 100, 150, 201, 255};
    const uint32_t n = numbers[i % 5];
    const bool thrown = !rig.layout.TurnoutThrown(n);
    rig.Elsewhere([&](tamo::SimLayout& l) { l.SetTurnout(n, thrown, tamo::kOriginKeys); });
    return [&rig, n, thrown] { return ((TamoQueryTurnout(rig.channel, n) & 1) != 0) == thrown; };
}

std::function<bool()> PowerElsewhere(Rig& rig, uint32_t i) {
    const bool on = i % 2 == 1;
    rig.Elsewhere([&](tamo::SimLayout& l) { l.SetPower(on, tamo::kOriginKeys); });
    return [&rig, on] { return ((TamoQueryState(rig.channel) & TAMO_STATE_STOPPED) == 0) == on; };
}

std::function<bool()> DriveElsewhere(Rig& rig, uint32_t i) {
    // A handset sets speeds far enough apart for every protocol's steps.
    const int32_t speed = i % 2 == 0 ? 100 : 30;
    rig.Elsewhere(
        [&](tamo::SimLayout& l) { l.SetLocoSpeed(kWatchedLoco, speed, tamo::kOriginKeys); });
    return [&rig, speed] {
        return std::abs(TamoQueryLocSpeed(rig.channel, kWatchedLoco) - speed) <= 10;
    };
}

// The locomotive is driven from here first, then taken over: the case of an XpressNet handset.
void DriveHereFirst(Rig& rig) {
    TamoControlLocSpeed(rig.channel, kWatchedLoco, 60, 0, 0);
    WaitShown([&] { return rig.layout.Loco(kWatchedLoco).speed != 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void Register() {
    for (const Protocol& p : kProtocols) {
        const uint32_t n = p.number;
        const std::string name = p.name;
        benchmark::RegisterBenchmark((name + "_switches_read").c_str(),
                                     [n](benchmark::State& s) { SwitchesRead(s, n); })
            ->UseManualTime()
            ->Iterations(2)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "_switch_elsewhere_to_image").c_str(),
                                     [n, p](benchmark::State& s) {
                                         ChangesElsewhere(s, n, p.changeLimitMs,
                                                          "a switch never showed", ThrowElsewhere);
                                     })
            ->UseManualTime()
            ->Iterations(40)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "_loco_elsewhere_to_image").c_str(),
                                     [n, p](benchmark::State& s) {
                                         ChangesElsewhere(s, n, p.locoLimitMs,
                                                          "a locomotive never showed",
                                                          DriveElsewhere, DriveHereFirst);
                                     })
            ->UseManualTime()
            ->Iterations(30)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "_power_elsewhere_to_image").c_str(),
                                     [n, p](benchmark::State& s) {
                                         ChangesElsewhere(s, n, p.changeLimitMs,
                                                          "the power never showed", PowerElsewhere);
                                     })
            ->UseManualTime()
            ->Iterations(20)
            ->Unit(benchmark::kMillisecond);
    }
}

const bool registered = (Register(), true);

}  // namespace
