// The factories the protocol table calls for the 6050 interface bytes: protocol 1 (Märklin,
// a 6050/6051 at 2400 baud) and protocol 4 (Märklin_6023, the same bytes at 19200 baud).
#pragma once

#include <memory>

#include "core/driver.h"
#include "sim/sim_layout.h"
#include "sim/station.h"

namespace tamo::m6050 {

inline constexpr uint32_t kBaud6050 = 2400;
inline constexpr uint32_t kBaud6023 = 19200;

// The emulator's allowance for scheduler delays on a real-time line (see StationOptions).
inline constexpr uint32_t kRealTimeSlackMicros = 3000;

// 8 data bits, no parity, 2 stop bits, CTS handshake, at the given rate.
LineSettings M6050Line(uint32_t baud);

DriverChoice MakeM6050Driver(DeviceKind device);
DriverChoice MakeM6023Driver(DeviceKind device);
std::unique_ptr<Station> MakeM6050Station(SimLayout& layout);
std::unique_ptr<Station> MakeM6023Station(SimLayout& layout);

}  // namespace tamo::m6050
