// An emulated station behind a pseudo-terminal, served by a station runner as the station tool
// serves it; the channel opens the slave end by its PTS name.
#pragma once

#include <pty.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "core/driver.h"
#include "core/station_runner.h"
#include "sim/sim_layout.h"

namespace tamo::test {

template <typename StationType>
struct PtyStation {
    template <typename... StationOptions>
    explicit PtyStation(const LineSettings& line, StationOptions&&... options)
        : station(layout, std::forward<StationOptions>(options)...) {
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        std::string path = ::ttyname(slave);
        deviceName = "PTS" + path.substr(std::string("/dev/pts/").size());
        ::close(slave);
        // Until the channel opens the slave the master reads as hung up: keep serving.
        StationRunner::Options runnerOptions;
        runnerOptions.keepRunningOnHangup = true;
        runnerOptions.hangupRetry = 5;
        runner = std::make_unique<StationRunner>(master, station, line, runnerOptions);
    }
    ~PtyStation() {
        if (runner) runner->Stop();
        if (master >= 0) ::close(master);
    }
    PtyStation(const PtyStation&) = delete;
    PtyStation& operator=(const PtyStation&) = delete;

    // What f finds, looked at while the runner holds the station still.
    template <typename F>
    auto Look(F f) {
        decltype(f()) result{};
        runner->WithStation([&](Station&) { result = f(); });
        return result;
    }

    SimLayout layout;
    StationType station;
    int master = -1;
    std::string deviceName;
    std::unique_ptr<StationRunner> runner;
};

}  // namespace tamo::test
