// An in-memory line between the P50X driver and the emulator,
// with a clock the test moves by hand.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/driver.h"
#include "driver_commands.h"
#include "p50x/p50x_driver.h"
#include "p50x/p50x_station.h"
#include "recording_host.h"
#include "sim/sim_layout.h"
#include "tamo.h"

namespace tamo::test {

using p50x::P50xDriver;
using p50x::P50xStation;

// Carries bytes both ways at once, with no line delay, and runs time forward in steps.
struct MemoryLine {
    explicit MemoryLine(P50xDriver::Options driverOptions = {},
                        P50xStation::Options stationOptions = {},
                        SimLayout::Options layoutOptions = {})
        : layout(layoutOptions), station(layout, stationOptions), driver(driverOptions) {}

    // Moves bytes until both sides are quiet.
    void Shuttle() {
        for (int round = 0; round < 1000; ++round) {
            std::vector<uint8_t> toStation = host.TakeBytes();
            if (!toStation.empty()) station.Receive(toStation, now);
            std::vector<uint8_t> toPc = station.TakeOutput();
            if (!toPc.empty()) driver.Receive(host, toPc, now);
            if (toStation.empty() && toPc.empty() && host.stream.empty()) return;
        }
    }
    // Lets time pass in steps of step ms: ticks both sides and shuttles after each.
    void Run(Millis duration, Millis step = 5) {
        Millis end = now + duration;
        while (now < end) {
            now += step;
            station.Tick(now);
            driver.Tick(host, now);
            Shuttle();
        }
    }
    void Open() {
        driver.Start(host, now);
        Shuttle();
        Run(200);
    }
    // What the channel does with a command: image first, then the driver when it can take it.
    void Submit(const Command& c) {
        ApplyToImage(*host.image, c);
        for (int i = 0; i < 2000 && !driver.CanAccept(); ++i) Run(1, 1);
        driver.Execute(host, c, now);
        Shuttle();
    }

    Millis now = 1000;
    RecordingHost host;
    SimLayout layout;
    P50xStation station;
    P50xDriver driver;
};

// By position, powered; the shared Turnout of driver_commands.h takes the state bits.
inline Command Turnout(uint32_t number, bool thrown, uint32_t onTime = 0) {
    return {Command::Kind::Turnout, number, thrown ? 3 : 2, onTime};
}
inline Command Go() {
    return {Command::Kind::Go, 0, 0, 0};
}
inline Command Stop() {
    return {Command::Kind::Stop, 0, 0, 0};
}

}  // namespace tamo::test
