// The factories the protocol table calls for Lenz Digital Plus (XpressNet).
#pragma once

#include <memory>

#include "core/driver.h"
#include "sim/station.h"

namespace tamo::xpressnet {

// The driver with its line settings for a kind of device (the probe at open finds the rate).
tamo::DriverChoice MakeXpressnetDriver(tamo::DeviceKind device);
// A Lenz station with an LI101F at its factory rate, on the layout.
std::unique_ptr<tamo::Station> MakeXpressnetStation(tamo::SimLayout& layout);

}  // namespace tamo::xpressnet
