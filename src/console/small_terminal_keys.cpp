// The keys that act while the size notice is up.
#include "console/small_terminal_keys.h"

#include "console/key_decoder.h"

namespace {

// Ctrl+C as a byte, for a terminal whose line settings do not make it a signal.
constexpr uint8_t kCtrlC = 3;

}  // namespace

bool ActsOnSmallTerminal(const uint8_t* codes, uint8_t count) {
    if (count == 1) return codes[0] == key::kEsc || codes[0] == kCtrlC;
    if (count == 2 && codes[0] == key::kExtended)
        return codes[1] == scan::kF10 || codes[1] == scan::kF12;
    return false;
}
