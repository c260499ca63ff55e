// What the LocoNet folder offers the protocol table: its driver and its emulated command station.
#pragma once

#include <memory>

#include "core/driver.h"
#include "sim/sim_layout.h"
#include "sim/station.h"

namespace tamo::loconet {

// The LocoNet driver with the line of the interface each kind of device stands for (MS100 on
// COM, LocoBuffer on USB and AMA, PR3 on ACM).
DriverChoice MakeLoconetDriver(DeviceKind device);
// The emulated command station on layout, as the PC sees it through a LocoBuffer.
std::unique_ptr<Station> MakeLoconetStation(SimLayout& layout);

}  // namespace tamo::loconet
