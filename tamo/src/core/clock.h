// The library's clock: monotonic milliseconds since the library was first used.
#pragma once

#include <cstdint>

namespace tamo {

// Milliseconds since the first call, from the monotonic clock. The first call starts it.
uint64_t LibraryMillis();
// The same clock in microseconds, for pacing bytes at line rate.
uint64_t LibraryMicros();

}  // namespace tamo
