// A driver and an emulated station joined in memory, with a made-up clock: the whole session
// as the channel would run it, with no line delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/driver.h"
#include "recording_host.h"
#include "sim/sim_layout.h"

namespace tamo::test {

template <typename DriverType, typename StationType>
struct MemoryLink {
    template <typename DriverOptions, typename... StationOptions>
    MemoryLink(SimLayout::Options layoutOptions, DriverOptions driverOptions,
               StationOptions&&... stationOptions)
        : layout(layoutOptions),
          station(layout, std::forward<StationOptions>(stationOptions)...),
          driver(driverOptions) {}

    // One step of time: the PC's bytes to the station at the rate the PC's side is set to,
    // the station's back, both ticked.
    void Step(Millis dt = 1) {
        if (!host.rates.empty()) station.SetLineRate(host.rates.back());
        for (; seen < host.written.size(); ++seen) station.Receive(host.written[seen], now);
        station.Tick(now);
        std::vector<uint8_t> out = station.TakeOutput();
        if (!out.empty()) driver.Receive(host, out, now);
        driver.Tick(host, now);
        now += dt;
    }
    void Run(Millis ms, Millis dt = 1) {
        for (Millis end = now + ms; now < end;) Step(dt);
    }

    SimLayout layout;
    StationType station;
    DriverType driver;
    RecordingHost host;
    Millis now = 1;
    size_t seen = 0;
};

}  // namespace tamo::test
