// The SIM device: the channel's end of a socket pair whose other end a station runner serves
// with the emulated station of the protocol, on its own simulated layout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver.h"
#include "transport.h"

namespace tamo {

// The transport for a SIM device, or nullptr with the reason in why (no station for the
// protocol, or no descriptors left).
std::unique_ptr<Transport> OpenSimTransport(uint32_t protocol, const LineSettings& line,
                                            std::string& why);

}  // namespace tamo
