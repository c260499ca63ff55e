// XpressNet through the real channel, I/O thread and driver, with the emulated Lenz station
// behind a socket pair at line rate.
//
// xpressnet_256_turnouts: a sweep of 256 switches on a station that puts one accessory packet
// on the rails per 18 ms and holds four more, answering "busy" when full. The time runs from
// the first call until the rails have taken the last off. Counters: "ratio" to the station's
// own limit of 11 s (limit 1.2), "longest_on_ratio" the longest an output was on at the rails
// over its on-time (limit 1.5), "lost" switches not in their position afterwards (limit 0),
// "busy" answers the station gave.
//
// xpressnet_probe_<interface>: TamoOpen's probe finding each interface; the time is the open,
// the counters the steps it took, the longest step and the slowest open (limit 2 s).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/api_internal.h"
#include "core/station_runner.h"
#include "sim/sim_layout.h"
#include "tamo.h"
#include "xpressnet/xpressnet_driver.h"
#include "xpressnet/xpressnet_station.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tamo::xpressnet;

constexpr uint32_t kTurnouts = 256;
constexpr double kStationLimitSeconds = 11.0;
constexpr tamo::Millis kOnTime = 100;

// The PC's end of the socket pair; the station hears of each rate the driver sets, as it
// would hear garbage at the wrong rate on a real line.
class RatedSocket final : public tamo::Transport {
  public:
    RatedSocket(int fd, tamo::StationRunner& runner) : Transport(fd, false), runner_(runner) {}
    void SetLineRate(uint32_t baud) override {
        runner_.WithStation([&](tamo::Station& station) { station.SetLineRate(baud); });
    }

  private:
    tamo::StationRunner& runner_;
};

struct Rig {
    explicit Rig(StationOptions options, tamo::DeviceKind device = tamo::DeviceKind::Com)
        : station(layout, options) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        theirs = fds[1];
        tamo::LineSettings line;
        line.baud = RateOf(options.variant, options.rate);
        runner = std::make_unique<tamo::StationRunner>(theirs, station, line);
        if (!runner->Start()) return;
        DriverOptions o;
        o.probe = ProbeOrder(device);
        auto d = std::make_unique<XpressnetDriver>(o);
        driver = d.get();
        auto began = Clock::now();
        channel = tamo::OpenChannel("bench", std::make_unique<RatedSocket>(fds[0], *runner),
                                    std::move(d), tamo::ChannelLimits{});
        openSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    }
    ~Rig() {
        if (channel != 0) TamoClose(channel);
        if (runner) runner->Stop();
        if (theirs >= 0) ::close(theirs);
    }
    template <typename F>
    auto Look(F f) {
        decltype(f()) result{};
        runner->WithStation([&](tamo::Station&) { result = f(); });
        return result;
    }

    tamo::SimLayout layout;
    XpressnetStation station;
    std::unique_ptr<tamo::StationRunner> runner;
    XpressnetDriver* driver = nullptr;  // owned by the channel; read only after the open
    int theirs = -1;
    uint32_t channel = 0;
    double openSeconds = 0;
};

void XpressnetSweep(benchmark::State& state) {
    StationOptions options;
    options.accessoryBuffer = 4;
    options.railRate = 18;
    Rig rig(options);
    if (rig.channel == 0) {
        state.SkipWithError(TamoQueryErrorText(TamoErrno));
        return;
    }
    double ratioSum = 0;
    bool thrown = false;
    uint32_t lost = 0;
    for (auto _ : state) {
        thrown = !thrown;
        uint32_t packetsBefore = rig.Look([&] { return rig.station.AccessoryPackets(); });
        auto start = Clock::now();
        for (uint32_t n = 1; n <= kTurnouts; ++n) {
            // As the program sends a sweep: switch 256 with an on-time of 250 ms.
            while (TamoControlTurnout(rig.channel, n, thrown ? 3 : 2, n == 256 ? 250 : 0) ==
                   static_cast<int32_t>(TAMO_E_QUEUE_FULL)) {
            }
        }
        auto deadline = start + std::chrono::seconds(30);
        while (rig.Look([&] {
            return rig.station.AccessoryPackets() < packetsBefore + 2 * kTurnouts ||
                   rig.station.OutputsOn() != 0;
        })) {
            if (Clock::now() > deadline) {
                state.SkipWithError("the sweep did not reach the rails");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        ratioSum += seconds / kStationLimitSeconds;
        lost += rig.Look([&] {
            uint32_t wrong = 0;
            for (uint32_t n = 1; n <= kTurnouts; ++n)
                wrong += rig.layout.TurnoutThrown(n) != thrown;
            return wrong;
        });
    }
    // Each figure beside its limit (NAME_limit), as the harness reports them.
    state.counters["ratio"] = benchmark::Counter(ratioSum, benchmark::Counter::kAvgIterations);
    state.counters["ratio_limit"] = 1.2;
    state.counters["longest_on_ratio_limit"] = 1.5;
    state.counters["lost_limit"] = 0;
    // Each pulse against the on-time asked for its switch, the last of the sweep included.
    state.counters["longest_on_ratio"] = rig.Look([&] {
        double longest = 0;
        for (const tamo::RailOutputs::Pulse& p : rig.layout.Outputs().History())
            longest = std::max(
                longest, static_cast<double>(p.Length()) / (p.number == 256 ? 250.0 : kOnTime));
        return longest;
    });
    state.counters["lost"] = lost;
    state.counters["busy"] = rig.Look([&] { return rig.station.BusyAnswers(); });
}
BENCHMARK(XpressnetSweep)
    ->Name("xpressnet_256_turnouts_18ms")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

void XpressnetProbe(benchmark::State& state, Variant variant, uint32_t rate,
                    tamo::DeviceKind device) {
    double steps = 0;
    double longest = 0;
    double worstOpen = 0;
    for (auto _ : state) {
        StationOptions options;
        options.variant = variant;
        options.rate = rate;
        Rig rig(options, device);
        if (rig.channel == 0) {
            state.SkipWithError(TamoQueryErrorText(TamoErrno));
            return;
        }
        state.SetIterationTime(rig.openSeconds);
        worstOpen = std::max(worstOpen, rig.openSeconds);
        const auto& log = rig.driver->ProbeLog();
        steps = static_cast<double>(log.size());
        for (const auto& step : log)
            longest = std::max(longest, static_cast<double>(step.ended - step.began));
    }
    state.counters["steps"] = steps;
    state.counters["longest_step_ms"] = longest;
    state.counters["open_ms"] = worstOpen * 1000;
    state.counters["open_ms_limit"] = 2000;
}
BENCHMARK_CAPTURE(XpressnetProbe, li101f_19200, Variant::Li101F, 19200, tamo::DeviceKind::Com)
    ->Name("xpressnet_probe_li101f_19200")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(XpressnetProbe, li100_9600, Variant::Li100, 9600, tamo::DeviceKind::Com)
    ->Name("xpressnet_probe_li100_9600")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(XpressnetProbe, li101f_115200, Variant::Li101F, 115200, tamo::DeviceKind::Com)
    ->Name("xpressnet_probe_li101f_115200")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(XpressnetProbe, liusb_on_usb, Variant::LiUsb, 57600, tamo::DeviceKind::Usb)
    ->Name("xpressnet_probe_liusb_on_usb")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
