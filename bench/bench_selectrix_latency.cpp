// Change-to-screen on Selectrix: an input and a locomotive changed on the bus (a train on an
// input, a handheld), timed until the channel's published image, which the screen reads on its
// next idle pass, shows them. The driver polls what the program shows at start-up (8 sensor
// groups, 8 locomotives, the track power); the central unit is emulated behind a socket pair
// at line rate (9600 baud, 2 stop bits), with its bus cycle.
//
// Limit: one bus cycle (76.8 ms, the change reaches the bus in its slot) + one poll cycle (the
// driver's next read of the address) + the line time of one read.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/api_internal.h"
#include "core/station_runner.h"
#include "selectrix/selectrix_driver.h"
#include "selectrix/selectrix_messages.h"
#include "selectrix/selectrix_protocol.h"
#include "selectrix/selectrix_station.h"
#include "sim/sim_layout.h"
#include "tamo.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sx = tamo::selectrix;

constexpr uint32_t kGroups = 8;
constexpr uint32_t kLocos = 8;
constexpr uint32_t kWatchedGroup = 3;  // address 2
constexpr uint32_t kWatchedLoco = 30;

struct Rig {
    Rig() : layout(Options()), station(layout) {}
    static tamo::SimLayout::Options Options() {
        tamo::SimLayout::Options o;
        o.loopFirstInput = 801;  // the trains run far from the watched addresses
        return o;
    }
    bool Open() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        tamo::DriverChoice choice = sx::MakeSelectrixDriver(tamo::DeviceKind::Com);
        driver = static_cast<sx::SelectrixDriver*>(choice.driver.get());
        runner = std::make_unique<tamo::StationRunner>(fds[1], station, choice.line);
        if (!runner->Start()) return false;
        channel = tamo::OpenChannel("bench", std::make_unique<tamo::Transport>(fds[0], false),
                                    std::move(choice.driver), tamo::ChannelLimits{});
        if (channel == 0) return false;
        // What the program polls after its start-up.
        for (uint32_t g = 1; g <= kGroups; ++g) TamoEnableSensorGroup(channel, g);
        for (uint32_t k = 1; k <= kLocos; ++k) {
            TamoControlLocSpeed(channel, 10 * k, 0, 0, 0);
            TamoControlLocFunction(channel, 10 * k, 0, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return true;
    }
    ~Rig() {
        if (channel != 0) TamoClose(channel);
        if (runner) runner->Stop();
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Reads of one poll cycle as the driver runs it: the power, groups, locos, one swept address.
    static size_t CycleReads() { return 1 + kGroups + kLocos + 1; }

    tamo::SimLayout layout;
    sx::SelectrixStation station;
    int fds[2] = {-1, -1};
    std::unique_ptr<tamo::StationRunner> runner;
    sx::SelectrixDriver* driver = nullptr;
    uint32_t channel = 0;
};

template <typename Shown>
double WaitShown(Shown shown) {
    auto start = Clock::now();
    while (!shown()) {
        if (Clock::now() - start > std::chrono::seconds(2)) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void Report(benchmark::State& state, const Rig& rig, const std::vector<double>& seconds) {
    const double cycleMs = static_cast<double>(rig.driver->PollPeriod(Rig::CycleReads()));
    const double readMs = rig.driver->ReadMicros() / 1000.0;
    const double limitMs = sx::kCycleMicros / 1000.0 + cycleMs + readMs;
    double worst = seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()) * 1000;
    state.counters["worst_ms"] = worst;
    state.counters["limit_ms"] = limitMs;
    state.counters["ratio"] = worst / limitMs;
    state.counters["poll_cycle_ms"] = cycleMs;
    state.counters["poll_line_share"] = Rig::CycleReads() * readMs / cycleMs;
}

// Varies the moment of the change against the bus and poll cycles.
void Pause(uint32_t i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + (i * 37) % 97));
}

// Makes change number i on the bus (from the station's side) and returns the test that the
// image shows it.
using BusChange = std::function<std::function<bool()>(Rig& rig, uint32_t i)>;

// Times each change on the bus until the library's image shows it.
void MeasureChanges(benchmark::State& state, const char* what, const BusChange& change) {
    Rig rig;
    if (!rig.Open()) {
        state.SkipWithError("no channel on the emulated central unit");
        return;
    }
    std::vector<double> seconds;
    uint32_t i = 0;
    for (auto _ : state) {
        Pause(i);
        std::function<bool()> shown = change(rig, i++);
        double s = WaitShown(shown);
        if (s < 0) {
            state.SkipWithError(what);
            return;
        }
        state.SetIterationTime(s);
        seconds.push_back(s);
    }
    Report(state, rig, seconds);
}

void SelectrixSensorToImage(benchmark::State& state) {
    MeasureChanges(
        state, "the input never showed", [](Rig& rig, uint32_t i) -> std::function<bool()> {
            const bool on = i % 2 == 0;
            // Input 1 of the group: bit 0 on the bus, bit 7 in the library's group byte.
            rig.runner->WithStation([&](tamo::Station&) {
                rig.layout.SetInput(8 * (kWatchedGroup - 1) + 1, on, tamo::kOriginKeys);
            });
            return [&rig, on] {
                return ((TamoQuerySensorGroup(rig.channel, kWatchedGroup) & 0x80u) != 0) == on;
            };
        });
}
BENCHMARK(SelectrixSensorToImage)
    ->Name("selectrix_sensor_change_to_image")
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void SelectrixLocoToImage(benchmark::State& state) {
    MeasureChanges(state, "the locomotive's change never showed",
                   [](Rig& rig, uint32_t i) -> std::function<bool()> {
                       // A handheld sets the loco to step 5 forward or step 9 reverse.
                       const bool first = i % 2 == 0;
                       const uint8_t byte = first ? 0x05 : 0x29;
                       const int32_t speed = first ? sx::SpeedOfStep(5) : -sx::SpeedOfStep(9);
                       rig.runner->WithStation(
                           [&](tamo::Station&) { rig.station.WriteFromBus(kWatchedLoco, byte); });
                       return [&rig, speed] {
                           return TamoQueryLocSpeed(rig.channel, kWatchedLoco) == speed;
                       };
                   });
}
BENCHMARK(SelectrixLocoToImage)
    ->Name("selectrix_loco_change_to_image")
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// PgUp held on a slot: 105 speed keys, one speed unit each, 30 ms apart, each to the channel
// as the program gives it. Counts the writes that reach the interface, and of those the ones
// that bring the byte the bus has already (a key within the same speed step): 0 of those.
void SelectrixSpeedKeyWrites(benchmark::State& state) {
    Rig rig;
    if (!rig.Open()) {
        state.SkipWithError("no channel on the emulated central unit");
        return;
    }
    constexpr int32_t kKeys = 105;
    uint32_t writes = 0;
    uint32_t unchanged = 0;
    for (auto _ : state) {
        uint32_t writesBefore = 0;
        uint32_t unchangedBefore = 0;
        rig.runner->WithStation([&](tamo::Station&) {
            writesBefore = rig.station.Writes();
            unchangedBefore = rig.station.UnchangedWrites();
        });
        auto start = Clock::now();
        for (int32_t v = 1; v <= kKeys; ++v) {
            TamoControlLocSpeed(rig.channel, kWatchedLoco, v, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        const int32_t last = kKeys;
        if (WaitShown([&] {
                uint8_t byte = 0;
                rig.runner->WithStation(
                    [&](tamo::Station&) { byte = rig.station.BusByte(kWatchedLoco); });
                return (byte & sx::kSpeedMask) == sx::StepOfSpeed(last);
            }) < 0) {
            state.SkipWithError("the last speed never reached the bus");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        rig.runner->WithStation([&](tamo::Station&) {
            writes += rig.station.Writes() - writesBefore;
            unchanged += rig.station.UnchangedWrites() - unchangedBefore;
        });
    }
    state.counters["keys"] = kKeys;
    state.counters["all_writes"] = writes;
    state.counters["unchanged_writes"] = unchanged;
    state.counters["unchanged_writes_limit"] = 0;
}
BENCHMARK(SelectrixSpeedKeyWrites)
    ->Name("selectrix_speed_key_writes")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
