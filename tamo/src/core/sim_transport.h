// The SIM device: the channel's end of a socket pair whose other end a station runner serves
// with the emulated station of the protocol, on its own simulated layout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver.h"
#include "sim/sim_layout.h"
#include "sim/station.h"
#include "transport.h"

namespace tamo {

// The transport for a SIM device with the station that factory makes for protocol, or nullptr
// with the reason in why (no station for the protocol, or no descriptors left).
std::unique_ptr<Transport> OpenSimTransport(StationFactory factory, uint32_t protocol,
                                            const LineSettings& line, std::string& why);

// Calls look with the simulated layout the SIM channels share, under its lock, as it stands;
// false (look not called) while no SIM channel is open. For tests and tools that check what
// reached the emulated stations.
bool InspectSimLayout(const std::function<void(const SimLayout&)>& look);
// Keeps the shared simulated layout in being while the result lives (made now when no SIM
// channel has it), so that a test can set the layout up before a channel opens.
std::shared_ptr<void> KeepSimLayout();
// Calls change with the shared layout under its lock, as another device on the layout (a
// handset, the station's own keys) would; false while no layout exists.
bool ChangeSimLayout(const std::function<void(SimLayout&)>& change);

}  // namespace tamo
