// The library's clock: monotonic milliseconds since the library was first used.
#pragma once

#include <cstdint>

#include "base/millis.h"

namespace tamo {

// Milliseconds since the first call, from the monotonic clock. The first call starts it.
Millis LibraryMillis();
// The same clock in microseconds, for pacing bytes at line rate.
uint64_t LibraryMicros();

}  // namespace tamo
