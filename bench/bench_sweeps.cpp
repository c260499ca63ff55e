// A sweep of 256 switches (the program's "set straight from 1 to 256", switch 256 with its
// on-time of 250 ms) on each emulated station with its switch queue at a real station's pace:
// the Intellibox's FIFO puts one turnout command on the rails every 25 ms, a LocoNet command
// station's switch queue one message every 18 ms; and on stations slower than the driver's model
// (a LocoNet switch queue at 50 ms a message, an XpressNet accessory buffer at 60 ms), which the
// pacing must adapt to. Through the real channel, I/O thread and driver, with the station behind
// a socket pair at line rate. The station's record of its rails gives the figures:
//   sweep_s           from the first call to the last off at the rails (limit 1.2 times the
//                     station's own limit, 512 commands at its pace)
//   longest_on_x      the longest any output stayed on at the rails, in multiples of the
//                     on-time asked for it (limit 1.5), the last of the sweep included
//   lost_turnouts     switches of the sweep that never reached the rails (limit 0)
//   shortest_on_x     the shortest, likewise (about 1: every coil gets its on-time)
//   most_on_outputs   the most outputs on at the rails at once
// Each figure's limit is the counter of the same name with "_limit" after it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "core/api_internal.h"
#include "core/clock.h"
#include "core/station_runner.h"
#include "loconet/loconet_driver.h"
#include "loconet/loconet_station.h"
#include "p50x/p50x_driver.h"
#include "p50x/p50x_station.h"
#include "sim/sim_layout.h"
#include "tamo.h"
#include "xpressnet/xpressnet_driver.h"
#include "xpressnet/xpressnet_station.h"

namespace {

using tamo::kNever;
using tamo::Millis;

constexpr uint32_t kSwitches = 256;

// As the program sends a sweep: switch 256 with an on-time of 250 ms, the others with the
// driver's own (0).
Millis OnTimeAsked(uint32_t n) {
    return n == 256 ? 250 : 0;
}

struct SweepSetup {
    std::function<std::unique_ptr<tamo::Station>(tamo::SimLayout&)> station;
    tamo::DriverChoice driver;
    Millis railPerCommand;  // the station's pace: one switch command on the rails this often
    Millis onTime;          // the driver's on-time for a command that gives 0
};

struct SweepFigures {
    double seconds = 0;
    double longestOn = 0;  // multiples of the on-time
    double shortestOn = 0;
    uint32_t lost = 0;
    uint32_t mostOn = 0;
    bool done = false;
};

SweepFigures RunSweep(SweepSetup setup) {
    SweepFigures figures;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return figures;
    tamo::SimLayout layout;
    std::unique_ptr<tamo::Station> station = setup.station(layout);
    tamo::StationRunner runner(fds[1], *station, setup.driver.line);
    if (!runner.Start()) return figures;
    uint32_t channel = tamo::OpenChannel("bench", std::make_unique<tamo::Transport>(fds[0], false),
                                         std::move(setup.driver.driver), tamo::ChannelLimits{});
    if (channel != 0) {
        runner.WithStation([&](tamo::Station&) { layout.Outputs().ResetStatistics(); });
        Millis start = tamo::LibraryMillis();
        for (uint32_t n = 1; n <= kSwitches; ++n) {
            while (TamoControlTurnout(channel, n, 2, OnTimeAsked(n)) ==
                   static_cast<int32_t>(TAMO_E_QUEUE_FULL))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Millis bound = start + 4 * kSwitches * 2 * setup.railPerCommand + 5000;
        while (!figures.done && tamo::LibraryMillis() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            runner.WithStation([&](tamo::Station&) {
                const tamo::RailOutputs& rails = layout.Outputs();
                std::set<uint32_t> pulsed;
                Millis lastOff = start;
                double shortest = 1e9, longest = 0;
                for (const tamo::RailOutputs::Pulse& p : rails.History()) {
                    if (p.number < 1 || p.number > kSwitches) continue;
                    pulsed.insert(p.number);
                    lastOff = std::max(lastOff, p.off);
                    // Each pulse against the on-time asked for its switch.
                    Millis asked =
                        OnTimeAsked(p.number) != 0 ? OnTimeAsked(p.number) : setup.onTime;
                    double x = static_cast<double>(p.Length()) / asked;
                    shortest = std::min(shortest, x);
                    longest = std::max(longest, x);
                }
                if (pulsed.size() < kSwitches || rails.OnNow() != 0) return;
                figures.done = true;
                figures.seconds = static_cast<double>(lastOff - start) / 1000.0;
                figures.longestOn = longest;
                figures.shortestOn = shortest;
                figures.mostOn = rails.Totals().mostOnAtOnce;
            });
        }
        if (!figures.done) {
            // What never reached the rails within the bound is lost.
            runner.WithStation([&](tamo::Station&) {
                std::set<uint32_t> pulsed;
                for (const tamo::RailOutputs::Pulse& p : layout.Outputs().History())
                    pulsed.insert(p.number);
                for (uint32_t n = 1; n <= kSwitches; ++n)
                    figures.lost += pulsed.count(n) == 0 ? 1 : 0;
            });
        }
        TamoClose(channel);
    }
    runner.Stop();
    ::close(fds[1]);
    return figures;
}

void Report(benchmark::State& state, Millis railPerCommand, const SweepFigures& f) {
    double stationLimit = 2.0 * kSwitches * railPerCommand / 1000.0;
    state.counters["sweep_s"] = f.seconds;
    state.counters["sweep_s_limit"] = 1.2 * stationLimit;
    state.counters["longest_on_x"] = f.longestOn;
    state.counters["longest_on_x_limit"] = 1.5;
    state.counters["shortest_on_x"] = f.shortestOn;
    state.counters["lost_turnouts"] = f.lost;
    state.counters["lost_turnouts_limit"] = 0;
    state.counters["most_on_outputs"] = f.mostOn;
}

void Sweep(benchmark::State& state, const std::function<SweepSetup()>& make) {
    for (auto _ : state) {
        SweepSetup setup = make();
        Millis railPerCommand = setup.railPerCommand;
        SweepFigures f = RunSweep(std::move(setup));
        if (!f.done && f.lost == 0) {
            state.SkipWithError("no channel to the emulated station");
            return;
        }
        state.SetIterationTime(f.done ? f.seconds : 0.0);
        Report(state, railPerCommand, f);
    }
}

SweepSetup P50xSetup() {
    tamo::p50x::P50xDriver::Options driver;
    return {
        [](tamo::SimLayout& layout) { return std::make_unique<tamo::p50x::P50xStation>(layout); },
        tamo::p50x::MakeP50xDriver(tamo::DeviceKind::Sim),
        tamo::p50x::P50xStation::Options{}.turnoutDrainMillis, driver.pulses.defaultOnTime};
}

SweepSetup LoconetSetup() {
    tamo::loconet::DriverOptions driver;
    return {[](tamo::SimLayout& layout) {
                return std::make_unique<tamo::loconet::LoconetStation>(layout);
            },
            tamo::loconet::MakeLoconetDriver(tamo::DeviceKind::Sim),
            tamo::loconet::StationOptions{}.switchQueue.perCommand, driver.pulses.defaultOnTime};
}

SweepSetup SlowLoconetSetup() {
    tamo::loconet::StationOptions station;
    station.switchQueue.perCommand = 50;
    return {[station](tamo::SimLayout& layout) {
                return std::make_unique<tamo::loconet::LoconetStation>(layout, station);
            },
            tamo::loconet::MakeLoconetDriver(tamo::DeviceKind::Sim), station.switchQueue.perCommand,
            tamo::loconet::DriverOptions{}.pulses.defaultOnTime};
}

SweepSetup SlowXpressnetSetup() {
    tamo::xpressnet::StationOptions station;
    station.railRate = 60;
    return {[station](tamo::SimLayout& layout) {
                return std::make_unique<tamo::xpressnet::XpressnetStation>(layout, station);
            },
            tamo::xpressnet::MakeXpressnetDriver(tamo::DeviceKind::Pts), station.railRate,
            tamo::xpressnet::DriverOptions{}.pulses.defaultOnTime};
}

void SlowLoconetSweep(benchmark::State& state) {
    Sweep(state, SlowLoconetSetup);
}
void SlowXpressnetSweep(benchmark::State& state) {
    Sweep(state, SlowXpressnetSetup);
}

void P50xSweep(benchmark::State& state) {
    Sweep(state, P50xSetup);
}
void LoconetSweep(benchmark::State& state) {
    Sweep(state, LoconetSetup);
}

BENCHMARK(P50xSweep)
    ->Name("p50x_sweep_256")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(LoconetSweep)
    ->Name("loconet_sweep_256")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK(SlowLoconetSweep)
    ->Name("loconet_50ms_sweep_256")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(SlowXpressnetSweep)
    ->Name("xpressnet_60ms_sweep_256")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
