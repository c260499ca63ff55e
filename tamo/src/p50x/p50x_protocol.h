// What the Intellibox folder offers the protocol table: its driver and its emulated station.
#pragma once

#include <memory>

#include "core/driver.h"
#include "sim/sim_layout.h"
#include "sim/station.h"

namespace tamo::p50x {

// The P50X driver with its line: the same bytes and line settings on every kind of device.
DriverChoice MakeP50xDriver(DeviceKind device);
// The emulated Intellibox on layout, with the options SIM runs it with.
std::unique_ptr<Station> MakeP50xStation(SimLayout& layout);

}  // namespace tamo::p50x
