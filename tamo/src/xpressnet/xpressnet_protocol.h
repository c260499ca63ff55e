// What the XpressNet folder offers the protocol table: its driver and its emulated Lenz station.
#pragma once

#include <memory>
#include <string>

#include "core/driver.h"
#include "sim/sim_layout.h"
#include "sim/station.h"

namespace tamo::xpressnet {

// The driver with the line of the interface each kind of device stands for; the probe at open
// finds the interface's rate (LI-USB first on USB and ACM, then LI101F/LI100F and LI100).
DriverChoice MakeXpressnetDriver(DeviceKind device);
// The emulated Lenz station with an LI101F at its factory rate, on layout.
std::unique_ptr<Station> MakeXpressnetStation(SimLayout& layout);
// The emulated Lenz station with the interface named: "LI100" (9600), "LI101F" (19200) or
// "LI101F:RATE" (38400, 57600, 115200 too), "LI-USB" (57600, prefixed); nullptr for any other.
std::unique_ptr<Station> MakeXpressnetStationFor(SimLayout& layout, const std::string& name);

}  // namespace tamo::xpressnet
