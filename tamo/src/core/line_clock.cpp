// The line clock.
#include "line_clock.h"

#include <algorithm>

namespace tamo {

// Rounds down: 10 bits at 9600 baud give 1041. Baud 0 counts as 1 to avoid dividing by zero.
uint64_t CharMicros(uint32_t bitsPerCharacter, uint32_t baud) {
    return uint64_t{bitsPerCharacter} * 1000000u / std::max<uint32_t>(baud, 1);
}

uint64_t CharNanos(uint32_t bitsPerCharacter, uint32_t baud) {
    return uint64_t{bitsPerCharacter} * 1000000000u / std::max<uint32_t>(baud, 1);
}

uint64_t CharMicros(const LineSettings& line) {
    return CharMicros(BitsPerCharacter(line), line.baud);
}

uint64_t LineClock::Write(uint64_t count, uint64_t at) {
    freeAt_ = std::max(freeAt_, at) + Span(count);
    return freeAt_;
}

// Overlaps what is already queued, unlike Write: with charTime_ 100 and freeAt_ 500, 3 characters
// from 300 give 600, not 800.
uint64_t LineClock::Carry(uint64_t count, uint64_t from) {
    freeAt_ = std::max(freeAt_, from + Span(count));
    return freeAt_;
}

}  // namespace tamo
