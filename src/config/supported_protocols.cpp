// Looking up the protocols this program runs.
#include "config/supported_protocols.h"

// Searches the short constant table linearly; the returned pointer stays valid for the whole run.
const SupportedProtocol* SupportedProtocolOf(uint32_t id) {
    for (const SupportedProtocol& p : kSupportedProtocols)
        if (p.id == id) return &p;
    return nullptr;
}

const SupportedProtocol* SupportedProtocolOfLetter(char letter) {
    // A zero letter is refused outright, whatever the rows hold.
    for (const SupportedProtocol& p : kSupportedProtocols)
        if (letter != '\0' && p.letter == letter) return &p;
    return nullptr;
}
