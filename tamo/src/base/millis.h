// Time in the library: monotonic milliseconds. Drivers, stations and the simulated layout
// never read a clock; whoever runs them supplies the time in this type.
#pragma once

#include <cstdint>

namespace tamo {

using Millis = uint64_t;

}  // namespace tamo
