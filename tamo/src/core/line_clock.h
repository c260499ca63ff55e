// When what was written has left the wire. Characters leave one after another at the line's
// rate, each from the moment it was written or from when the line is free, whichever is later;
// an answer the station sends holds the line the same way. Counted from the rate, so it holds
// whether the transport takes the bytes at once (a pseudo-terminal, a USB adapter) or not.
//
// Times in microseconds of the driver's clock. No I/O and no clock of its own; runs on the
// channel's I/O thread like the driver that owns it.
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

class LineClock {
  public:
    // charMicros 0: a line without a rate, where bytes leave at once.
    explicit LineClock(uint64_t charMicros = 0) : charMicros_(charMicros) {}

    uint64_t CharMicros() const { return charMicros_; }
    // The line time of count characters.
    uint64_t Span(uint64_t count) const { return count * charMicros_; }
    // count characters written at atMicros: returns when the last of them has left.
    uint64_t Write(uint64_t count, uint64_t atMicros);
    // count characters the station sends back from fromMicros on: the line is not free before
    // they have come; returns when the last has.
    uint64_t Carry(uint64_t count, uint64_t fromMicros);
    // When everything written or carried so far has left the wire.
    uint64_t FreeAt() const { return freeAt_; }
    bool Busy(uint64_t atMicros) const { return freeAt_ > atMicros; }
    // A fresh line: nothing on it.
    void Reset() { freeAt_ = 0; }

  private:
    uint64_t charMicros_;
    uint64_t freeAt_ = 0;
};

}  // namespace tamo
