// The library's monotonic clock.
#include "clock.h"

#include <chrono>

namespace tamo {

namespace {
std::chrono::steady_clock::time_point Origin() {
    // A function-local static starts the clock at the library's first use, thread-safely.
    static const auto origin = std::chrono::steady_clock::now();
    return origin;
}
}  // namespace

uint64_t LibraryMicros() {
    auto origin = Origin();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - origin)
                                     .count());
}

uint64_t LibraryMillis() {
    return LibraryMicros() / 1000;
}

}  // namespace tamo
