// Locomotives and Stop beside a sweep of turnouts, on every row of the protocol table, through
// the real channel, I/O thread and driver, with the row's emulated station behind a socket
// pair at line rate and its switch queue at its own pace. The station's layout gives the
// figures (what the station has, when it has it):
//   loco_in_sweep_p99_ms    a speed key every 150 ms from 1 s into a 256-turnout sweep, until
//                           ten have gone: key to the station's new speed, the slowest (limit
//                           50 ms; on a 6050 one command slot: on-time, gap and line; on
//                           Selectrix one bus cycle more, see KeyLimitMs)
//   last_of_ten_ms          ten speed keys in a row: the last key to its speed at the station
//                           (limit the same)
//   stop_in_sweep_ms        Esc 3 s into a sweep: the call to the power off at the station
//                           (limit 50 ms; on a 6050 the solenoid in hand goes off first)
//   differing_turnouts      switches whose position differs between the screen and the
//                           station once the Stop has settled (limit 0)
//   on_after_go_outputs     outputs on at the rails 1 s after the Go that follows (limit 0)
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/api_internal.h"
#include "core/clock.h"
#include "core/station_runner.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"

namespace {

using tamo::Millis;

constexpr uint32_t kSweep = 256;
constexpr uint32_t kLoco = 3;

// A channel to a row's emulated station over a socket pair.
struct Rig {
    explicit Rig(const tamo::ProtocolRow& row) {
        station = row.station(layout);
        tamo::DriverChoice choice = row.driver(tamo::DeviceKind::Pts);
        int fds[2];
        if (!station || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        theirs = fds[1];
        runner = std::make_unique<tamo::StationRunner>(theirs, *station, choice.line);
        if (!runner->Start()) return;
        channel = tamo::OpenChannel("bench", std::make_unique<tamo::Transport>(fds[0], false),
                                    std::move(choice.driver), tamo::ChannelLimits{});
        if (channel != 0 && TamoGo(channel) != 0) channel = 0;
        WaitFor([&] { return Look([&] { return layout.PowerOn(); }); }, 2000);
    }
    ~Rig() {
        if (channel != 0) TamoClose(channel);
        if (runner) runner->Stop();
        if (theirs >= 0) ::close(theirs);
    }
    template <typename F>
    std::invoke_result_t<F> Look(F f) {
        std::invoke_result_t<F> result{};
        runner->WithStation([&](tamo::Station&) { result = f(); });
        return result;
    }
    // Waits for a condition, looking every millisecond; the time it took, or bound.
    template <typename F>
    Millis WaitFor(F condition, Millis bound) {
        Millis start = tamo::LibraryMillis();
        while (!condition()) {
            if (tamo::LibraryMillis() >= start + bound) return bound;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return tamo::LibraryMillis() - start;
    }
    uint8_t Speed() {
        return Look([&] { return layout.Loco(kLoco).speed; });
    }
    // Sets the loco's speed and waits until the station has it: its speed there.
    uint8_t SpeedSettled(int32_t speed) {
        TamoControlLocSpeed(channel, kLoco, speed, 0, 0);
        uint8_t before = Speed();
        WaitFor([&] { return Speed() != before; }, 3000);
        return Speed();
    }
    void Sweep(uint32_t state) {
        for (uint32_t n = 1; n <= kSweep; ++n) {
            while (TamoControlTurnout(channel, n, state, 0) ==
                   static_cast<int32_t>(TAMO_E_QUEUE_FULL))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    uint32_t Differing() {
        return Look([&] {
            uint32_t differ = 0;
            for (uint32_t n = 1; n <= kSweep; ++n)
                if (((TamoQueryTurnout(channel, n) & 1u) != 0) != layout.TurnoutThrown(n)) ++differ;
            return differ;
        });
    }

    tamo::SimLayout layout;
    std::unique_ptr<tamo::Station> station;
    std::unique_ptr<tamo::StationRunner> runner;
    int theirs = -1;
    uint32_t channel = 0;
};

// One command slot of a 6050: the solenoid's on-time, the command gap and two bytes at 2400
// baud. Elsewhere the limit of a key on the wire, and on Selectrix one bus cycle (76.8 ms)
// more: the station puts a written byte on the bus in its address's turn, and the figure is
// taken there.
double KeyLimitMs(const tamo::ProtocolRow& row) {
    if (row.number == 1 || row.number == 4) return 150.0 + 100.0 + 2 * 4.6 + 4.0;
    return row.letter == 'T' ? 50.0 + 77.0 : 50.0;
}

void LocoInSweep(benchmark::State& state, const tamo::ProtocolRow& row) {
    for (auto _ : state) {
        std::vector<double> keys;
        double lastOfTen = 0;
        {
            Rig rig(row);
            if (rig.channel == 0) {
                state.SkipWithError("no channel to the emulated station");
                return;
            }
            // The two speeds the keys take turns with, as the station has them.
            rig.SpeedSettled(90);
            Millis start = tamo::LibraryMillis();
            std::thread sweep([&] { rig.Sweep(3); });
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            int32_t speed = 90;
            for (int k = 0; k < 10; ++k) {
                uint8_t before = rig.Speed();
                speed = speed == 90 ? 30 : 90;
                Millis key = tamo::LibraryMillis();
                TamoControlLocSpeed(rig.channel, kLoco, speed, 0, 0);
                Millis took = rig.WaitFor([&] { return rig.Speed() != before; }, 5000);
                keys.push_back(static_cast<double>(took));
                Millis next = key + 150;
                while (tamo::LibraryMillis() < next)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sweep.join();
            (void)start;
        }
        {
            // Ten keys in a row, without a sweep: the last one's speed is the station's.
            Rig rig(row);
            if (rig.channel == 0) return;
            uint8_t want = rig.SpeedSettled(100);
            rig.SpeedSettled(0);
            for (int32_t v = 10; v <= 100; v += 10)
                TamoControlLocSpeed(rig.channel, kLoco, v, 0, 0);
            lastOfTen = static_cast<double>(rig.WaitFor([&] { return rig.Speed() == want; }, 5000));
        }
        std::sort(keys.begin(), keys.end());
        state.SetIterationTime(keys.back() / 1000.0);
        state.counters["loco_in_sweep_p99_ms"] = keys.back();
        state.counters["loco_in_sweep_p99_ms_limit"] = KeyLimitMs(row);
        state.counters["loco_in_sweep_median_ms"] = keys[keys.size() / 2];
        state.counters["last_of_ten_ms"] = lastOfTen;
        state.counters["last_of_ten_ms_limit"] = KeyLimitMs(row);
    }
}

void StopInSweep(benchmark::State& state, const tamo::ProtocolRow& row) {
    for (auto _ : state) {
        Rig rig(row);
        if (rig.channel == 0) {
            state.SkipWithError("no channel to the emulated station");
            return;
        }
        std::thread sweep([&] { rig.Sweep(3); });
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        Millis key = tamo::LibraryMillis();
        TamoStop(rig.channel);
        Millis stop =
            rig.WaitFor([&] { return !rig.Look([&] { return rig.layout.PowerOn(); }); }, 5000);
        sweep.join();
        (void)key;
        // Settled: nothing left of the sweep, the screen put back where the station refused.
        rig.WaitFor([&] { return TamoQueryTurnoutsPending(rig.channel) == 0; }, 5000);
        rig.WaitFor([&] { return rig.Differing() == 0; }, 2000);
        uint32_t differing = rig.Differing();
        TamoGo(rig.channel);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        uint32_t on = rig.Look([&] { return rig.layout.Outputs().OnNow(); });
        state.SetIterationTime(static_cast<double>(stop) / 1000.0);
        state.counters["stop_in_sweep_ms"] = static_cast<double>(stop);
        state.counters["stop_in_sweep_ms_limit"] =
            row.number == 1 || row.number == 4 ? KeyLimitMs(row) : 50.0;
        state.counters["differing_turnouts"] = differing;
        state.counters["differing_turnouts_limit"] = 0;
        state.counters["on_after_go_outputs"] = on;
        state.counters["on_after_go_outputs_limit"] = 0;
    }
}

// One benchmark of each kind per row, named by the row's letter.
int Register() {
    for (const tamo::ProtocolRow& row : tamo::Protocols()) {
        if (row.station == nullptr) continue;
        std::string letter(1, row.letter);
        benchmark::RegisterBenchmark(("lanes_loco_in_sweep_" + letter).c_str(), LocoInSweep, row)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("lanes_stop_in_sweep_" + letter).c_str(), StopInSweep, row)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}
const int kRegistered = Register();

}  // namespace
