// A driver and an emulated station joined in memory, with a made-up clock: the whole session
// as the channel would run it, with no line delay.
#pragma once

#include <gtest/gtest.h>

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
    // Runs rounds of 10 ms; after each the image's sensor group shows the layout's inputs of
    // that group. Returns how often the group changed.
    uint32_t FollowSensorGroup(uint32_t group, int rounds) {
        uint32_t patterns = 0;
        uint8_t last = 0;
        for (int i = 0; i < rounds; ++i) {
            Run(10);
            uint8_t g = host.image->sensorGroups[group];
            uint8_t expected = 0;
            for (uint32_t j = 1; j <= 8; ++j)
                if (layout.InputOn((group - 1) * 8 + j))
                    expected = static_cast<uint8_t>(expected | (0x80 >> (j - 1)));
            if (g != last) ++patterns;
            last = g;
            EXPECT_EQ(g, expected) << i;
        }
        return patterns;
    }

    SimLayout layout;
    StationType station;
    DriverType driver;
    RecordingHost host;
    Millis now = 1;
    size_t seen = 0;
};

}  // namespace tamo::test
