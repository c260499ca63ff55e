// Setting 256 turnouts straight on the emulated Intellibox at 19200 baud, through the real
// channel, I/O thread and driver, with the station behind a socket pair at line rate. The time
// runs from the first call to the moment the last command's last byte reaches the station;
// "ratio" divides it by the time the sweep's bytes need on the line (limit 1.2).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/api_internal.h"
#include "core/station_runner.h"
#include "p50x/p50x_driver.h"
#include "p50x/p50x_messages.h"
#include "p50x/p50x_station.h"
#include "sim/sim_layout.h"
#include "tamo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kTurnouts = 256;
constexpr uint32_t kBytesPerTurnout = 6;  // XTrnt on, then XTrnt off

// Splits what the station receives into commands and notes when the sweep's last off arrives.
class SweepWatch {
public:
    void Bytes(std::span<const uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        for (uint8_t b : bytes) {
            if (command_.empty() && b < 0x80) continue;  // ASCII of the open and the close
            command_.push_back(b);
            size_t length = tamo::p50x::CommandLength(command_[0]);
            if (length != 0 && command_.size() < length) continue;
            if (length != 0 && command_[0] == tamo::p50x::kXTrnt && (command_[2] & tamo::p50x::kTrntOn) == 0 &&
                ++offs_ == kTurnouts) {
                done_ = Clock::now();
                changed_.notify_all();
            }
            command_.clear();
        }
    }
    void Reset() {
        std::lock_guard lock(mutex_);
        offs_ = 0;
    }
    // When the last off arrived; false when it never came within the bound.
    bool Wait(Clock::time_point& at) {
        std::unique_lock lock(mutex_);
        bool ok = changed_.wait_for(lock, std::chrono::seconds(20), [&] { return offs_ >= kTurnouts; });
        at = done_;
        return ok;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint8_t> command_;
    uint32_t offs_ = 0;
    Clock::time_point done_;
};

void P50xTurnoutSweep(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    tamo::SimLayout layout;
    tamo::P50xStation station(layout);
    const tamo::LineSettings line = tamo::p50x::P50xDriver::Line();
    tamo::StationRunner runner(fds[1], station, line);
    SweepWatch watch;
    runner.SetObservers([&](std::span<const uint8_t> b, tamo::Millis) { watch.Bytes(b); }, nullptr);
    if (!runner.Start()) {
        state.SkipWithError("no station runner");
        return;
    }
    uint32_t channel = tamo::OpenChannel("bench", std::make_unique<tamo::Transport>(fds[0], false),
                                         std::make_unique<tamo::p50x::P50xDriver>(), tamo::ChannelLimits{});
    if (channel == 0) {
        state.SkipWithError(TamoQueryErrorText(TamoErrno));
        runner.Stop();
        return;
    }
    const double byteSeconds = static_cast<double>(tamo::BitsPerCharacter(line)) / line.baud;
    const double lineSeconds = kTurnouts * kBytesPerTurnout * byteSeconds;
    double ratioSum = 0;
    for (auto _ : state) {
        watch.Reset();
        auto start = Clock::now();
        for (uint32_t n = 1; n <= kTurnouts; ++n) {
            while (TamoControlTurnout(channel, n, 2, 0) == static_cast<int32_t>(TAMO_E_QUEUE_FULL)) {
            }
        }
        Clock::time_point end;
        if (!watch.Wait(end)) {
            state.SkipWithError("the sweep did not reach the station");
            break;
        }
        double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        ratioSum += seconds / lineSeconds;
    }
    state.counters["ratio"] = benchmark::Counter(ratioSum, benchmark::Counter::kAvgIterations);
    state.counters["line_ms"] = lineSeconds * 1000;
    TamoClose(channel);
    runner.Stop();
    ::close(fds[1]);
}
BENCHMARK(P50xTurnoutSweep)
    ->Name("p50x_256_turnouts_19200")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
