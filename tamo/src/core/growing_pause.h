// The pause before asking again a station that said it is busy: it doubles with each busy
// answer, up to eight times the first, so a station that stays busy is asked less and less
// often. Requests of the exchange and turnout pulses alike wait so.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/millis.h"

namespace tamo {

// The pause before the n-th send again (attempts: busy answers before this one).
inline Millis GrowingPause(Millis first, uint32_t attempts) {
    return first << std::min<uint32_t>(attempts, 3);
}

}  // namespace tamo
