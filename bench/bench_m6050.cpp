// The 6050 interface through the real channel, I/O thread and driver, with the emulated
// interface behind a socket pair at line rate (2400 baud; 19200 for the 6023):
// - a turnout sweep: the time per turnout against its limit, 1.1 times the on-time plus the
//   command gap plus the turnout's own line time (on, pause, off), and the share of the
//   keep-alive reads that go between turnouts;
// - the line discipline: a sweep and speed keys while the s88 modules are read, with what the
//   interface lost and the longest output on at the rails;
// - the s88 cycle on an idle channel: the process's CPU, the cycle time and the share of the
//   line the reads and their answers take.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "core/api_internal.h"
#include "core/station_runner.h"
#include "m6050/m6050_driver.h"
#include "m6050/m6050_protocol.h"
#include "m6050/m6050_station.h"
#include "sim/sim_layout.h"
#include "tamo.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tamo;

// What the interface took, as it took it.
class Watch {
  public:
    void Took(const m6050::Message& m) {
        std::lock_guard lock(mutex_);
        if (std::holds_alternative<m6050::SolenoidOff>(m)) ++offs_;
        if (std::holds_alternative<m6050::ReadModules>(m) ||
            std::holds_alternative<m6050::ReadModule>(m))
            ++reads_;
        last_ = Clock::now();
        changed_.notify_all();
    }
    bool WaitOffs(uint32_t count, Clock::time_point& at) {
        std::unique_lock lock(mutex_);
        bool ok =
            changed_.wait_for(lock, std::chrono::seconds(120), [&] { return offs_ >= count; });
        at = last_;
        return ok;
    }
    uint32_t Reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t offs_ = 0;
    uint32_t reads_ = 0;
    Clock::time_point last_;
};

// The emulated interface on a socket pair and an open channel to it.
struct Rig {
    explicit Rig(uint32_t baud) : line(m6050::M6050Line(baud)) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        m6050::StationOptions so;
        so.baud = baud;
        so.slackMicros = m6050::kRealTimeSlackMicros;
        station = std::make_unique<m6050::M6050Station>(layout, so);
        station->SetMessageLog([this](const m6050::Message& m, uint64_t) { watch.Took(m); });
        runner = std::make_unique<StationRunner>(fds[1], *station, line);
        if (!runner->Start()) return;
        m6050::DriverOptions d;
        d.baud = baud;
        driver = d;
        channel = OpenChannel("bench", std::make_unique<Transport>(fds[0], false),
                              std::make_unique<m6050::M6050Driver>(d), ChannelLimits{});
    }
    ~Rig() {
        if (channel != 0) TamoClose(channel);
        if (runner) runner->Stop();
        if (fds[1] >= 0) ::close(fds[1]);
    }
    double ByteMillis() const { return 1000.0 * BitsPerCharacter(line) / line.baud; }

    LineSettings line;
    int fds[2] = {-1, -1};
    SimLayout layout;
    Watch watch;
    std::unique_ptr<m6050::M6050Station> station;
    std::unique_ptr<StationRunner> runner;
    m6050::DriverOptions driver;
    uint32_t channel = 0;
};

constexpr uint32_t kSweep = 24;

void Sweep(benchmark::State& state, uint32_t baud) {
    Rig rig(baud);
    if (rig.channel == 0) {
        state.SkipWithError(TamoQueryErrorText(TamoErrno));
        return;
    }
    TamoGo(rig.channel);
    const m6050::DriverOptions& d = rig.driver;
    const double lineMs = 3 * rig.ByteMillis() + d.bytePauseMicros / 1000.0;  // on, pause, off
    // The module 1 read now and then (keep-alive) goes between two turnouts: its byte, its
    // answer and its gap, once a keep-alive period.
    const double readMs = 3 * rig.ByteMillis() + d.commandGap;
    const double limit = 1.1 * (d.onTime + d.commandGap + lineMs) * (1 + readMs / d.keepAlive);
    double perTurnout = 0;
    uint32_t done = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (uint32_t n = 1; n <= kSweep; ++n) TamoControlTurnout(rig.channel, n, 3, 0);
        Clock::time_point end;
        if (!rig.watch.WaitOffs((done + 1) * kSweep, end)) {
            state.SkipWithError("the sweep did not reach the interface");
            break;
        }
        ++done;
        double ms = std::chrono::duration<double, std::milli>(end - start).count();
        state.SetIterationTime(ms / 1000);
        perTurnout += ms / kSweep;
    }
    state.counters["per_turnout_ms"] =
        benchmark::Counter(perTurnout, benchmark::Counter::kAvgIterations);
    state.counters["per_turnout_ms_limit"] = limit;
    state.counters["solenoid_overlaps"] = rig.station->SolenoidOverlaps();
    state.counters["lost_bytes"] = rig.station->LostBytes();
}

// The line discipline over a sweep of kDisciplineSweep turnouts, sent as the program sends
// one (switch 256 with an on-time of 250 ms), and 100 speed keys, with the program's four s88
// modules read all the while: bytes that came while an s88 answer was on the line (limit 0),
// bytes the interface lost (limit 0), and the longest any output stayed on at the rails in
// multiples of the on-time asked for it (limit 1.5), the last of the sweep included.
constexpr uint32_t kDisciplineSweep = 256;

Millis OnTimeAsked(uint32_t n) {
    return n == 256 ? 250 : 0;
}
constexpr uint32_t kSpeedKeys = 100;

void Discipline(benchmark::State& state, uint32_t baud) {
    Rig rig(baud);
    if (rig.channel == 0) {
        state.SkipWithError(TamoQueryErrorText(TamoErrno));
        return;
    }
    TamoGo(rig.channel);
    for (uint32_t g = 1; g <= 8; ++g) TamoEnableSensorGroup(rig.channel, g);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    rig.runner->WithStation([&](Station&) { rig.layout.Outputs().ResetStatistics(); });
    for (auto _ : state) {
        auto start = Clock::now();
        uint32_t key = 0;
        for (uint32_t n = 1; n <= kDisciplineSweep; ++n) {
            while (TamoControlTurnout(rig.channel, n, 3, OnTimeAsked(n)) ==
                   static_cast<int32_t>(TAMO_E_QUEUE_FULL))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Speed keys between the turnouts, at a hand's pace, both directions.
            for (uint32_t k = 0; k < 2 && key < kSpeedKeys; ++k, ++key) {
                int32_t speed = static_cast<int32_t>(key % 40) * 3 - 60;
                TamoControlLocSpeed(rig.channel, 1 + key % 4, speed, 0, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
            }
        }
        Clock::time_point end;
        if (!rig.watch.WaitOffs(kDisciplineSweep, end)) {
            state.SkipWithError("the sweep did not reach the interface");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    double longest = 0;
    uint32_t lost = 0, during = 0;
    rig.runner->WithStation([&](Station&) {
        // Each pulse against the on-time asked for its switch.
        for (const RailOutputs::Pulse& p : rig.layout.Outputs().History()) {
            const Millis asked =
                OnTimeAsked(p.number) != 0 ? OnTimeAsked(p.number) : rig.driver.onTime;
            longest = std::max(longest, static_cast<double>(p.Length()) / asked);
        }
        lost = rig.station->LostBytes();
        during = rig.station->BytesDuringAnswer();
    });
    state.counters["bytes_during_answer"] = during;
    state.counters["bytes_during_answer_limit"] = 0;
    state.counters["lost_bytes"] = lost;
    state.counters["lost_bytes_limit"] = 0;
    state.counters["longest_on_x"] = longest;
    state.counters["longest_on_x_limit"] = 1.5;
}

void IdleCycle(benchmark::State& state, uint32_t baud) {
    Rig rig(baud);
    if (rig.channel == 0) {
        state.SkipWithError(TamoQueryErrorText(TamoErrno));
        return;
    }
    // The program's default range: sensor groups 1 to 8, modules 1 to 4.
    for (uint32_t g = 1; g <= 8; ++g) TamoEnableSensorGroup(rig.channel, g);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu = 0, cycle = 0, share = 0;
    for (auto _ : state) {
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        uint32_t reads0 = rig.watch.Reads();
        auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        uint32_t reads = rig.watch.Reads() - reads0;
        ::getrusage(RUSAGE_SELF, &after);
        auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
        double used =
            ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) - ms(before.ru_stime);
        state.SetIterationTime(wall / 1000);
        cpu += 100 * used / wall;
        cycle += reads ? wall / reads : 0;
        // Each read: its byte out and two answer bytes per module back.
        share += 100 * reads * (1 + 2 * 4) * rig.ByteMillis() / wall;
    }
    state.counters["cpu_percent"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["cpu_percent_limit"] = 1.5;
    state.counters["cycle_ms"] = benchmark::Counter(cycle, benchmark::Counter::kAvgIterations);
    state.counters["line_share"] = benchmark::Counter(share, benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(Sweep, 2400, 2400u)
    ->Name("m6050_24_turnouts_2400")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sweep, 19200, 19200u)
    ->Name("m6023_24_turnouts_19200")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Discipline, 2400, 2400u)
    ->Name("m6050_line_discipline_2400")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(Discipline, 19200, 19200u)
    ->Name("m6023_line_discipline_19200")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(IdleCycle, 2400, 2400u)
    ->Name("m6050_idle_s88_cycle_2400")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
