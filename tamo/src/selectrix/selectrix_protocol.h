// The factories the library's protocol table calls for Selectrix (protocol 11, letter T).
#pragma once

#include <memory>

#include "core/driver.h"
#include "sim/station.h"

namespace tamo::selectrix {

// The driver with its line: 9600 baud, 8 data bits, no parity, 2 stop bits, no handshake.
tamo::DriverChoice MakeSelectrixDriver(tamo::DeviceKind device);
// The emulated central unit with its PC interface on a simulated layout.
std::unique_ptr<tamo::Station> MakeSelectrixStation(tamo::SimLayout& layout);

}  // namespace tamo::selectrix
