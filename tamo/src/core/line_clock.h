// When what was written has left the wire. Characters leave one after another at the line's
// rate, each from the moment it was written or from when the line is free, whichever is later;
// an answer the station sends holds the line the same way. Counted from the rate, so it holds
// whether the transport takes the bytes at once (a pseudo-terminal, a USB adapter) or not.
//
// Times in one unit throughout, the character's time included: a driver counts microseconds
// of its clock, the station runner nanoseconds. No I/O and no clock of its own; runs on the
// thread of whoever owns it.
#pragma once

#include <cstdint>

#include "driver.h"

namespace tamo {

inline constexpr uint64_t kMicrosPerMilli = 1000;

inline constexpr uint64_t MicrosOf(Millis ms) {
    return ms * kMicrosPerMilli;
}
// The first whole millisecond at or after micros.
inline constexpr Millis CeilMillis(uint64_t micros) {
    return (micros + kMicrosPerMilli - 1) / kMicrosPerMilli;
}
// One character on a line of these settings, in whole microseconds.
uint64_t CharMicros(uint32_t bitsPerCharacter, uint32_t baud);
uint64_t CharMicros(const LineSettings& line);
// The same in whole nanoseconds.
uint64_t CharNanos(uint32_t bitsPerCharacter, uint32_t baud);

class LineClock {
  public:
    // charTime 0: a line without a rate, where bytes leave at once.
    explicit LineClock(uint64_t charTime = 0) : charTime_(charTime) {}

    // One character on the line.
    uint64_t CharTime() const { return charTime_; }
    // The line time of count characters.
    uint64_t Span(uint64_t count) const { return count * charTime_; }
    // count characters written at: returns when the last of them has left.
    uint64_t Write(uint64_t count, uint64_t at);
    // count characters the station sends back from `from` on: the line is not free before they
    // have come; returns when the last has.
    uint64_t Carry(uint64_t count, uint64_t from);
    // When everything written or carried so far has left the wire.
    uint64_t FreeAt() const { return freeAt_; }
    bool Busy(uint64_t at) const { return freeAt_ > at; }
    // A fresh line: nothing on it.
    void Reset() { freeAt_ = 0; }

  private:
    uint64_t charTime_;
    uint64_t freeAt_ = 0;
};

}  // namespace tamo
