// The numbering rules, written once for the profile, the command line and the panels.
#include "config/numbering.h"

#include "config/supported_protocols.h"

// Converts between the numbers a user types and the program's switch and sensor group numbers. The
// two lookups give the protocol's numbering rule, or none if it is unsupported, and the other
// functions choose their arithmetic by it. Pairs are converted by taking the first number of one
// end and the last number of the other.
Numbering SwitchNumbering(uint32_t protocol) {
    const SupportedProtocol* p = SupportedProtocolOf(protocol);
    return p != nullptr ? p->switches : Numbering::none;
}

Numbering SensorNumbering(uint32_t protocol) {
    const SupportedProtocol* p = SupportedProtocolOf(protocol);
    return p != nullptr ? p->sensors : Numbering::none;
}

NumberRange SwitchesOfUserNumber(uint32_t protocol, uint32_t n) {
    switch (SwitchNumbering(protocol)) {
        case Numbering::oneToOne:
            return {n, n};
        case Numbering::trix:
            // Addresses count from 0 and switches from 1: address 0 is 1..8 and address 2 is
            // 17..24.
            return {8 * n + 1, 8 * n + 8};
        default:
            return {0, 0};
    }
}

NumberRange SensorGroupsOfUserNumber(uint32_t protocol, uint32_t n) {
    switch (SensorNumbering(protocol)) {
        case Numbering::module:
            // Module 3 is groups 5 and 6. Modules count from 1; n = 0 would wrap the unsigned
            // subtraction.
            return {2 * n - 1, 2 * n};
        case Numbering::oneToOne:
            return {n, n};
        case Numbering::trix:
            return {n + 1, n + 1};
        default:
            return {0, 0};
    }
}

// Under Trix the pair 2, 5 gives 17..48. The order of a and b is not checked here.
NumberRange SwitchRangeOfUserPair(uint32_t protocol, uint32_t a, uint32_t b) {
    return {SwitchesOfUserNumber(protocol, a).first, SwitchesOfUserNumber(protocol, b).last};
}

NumberRange SensorRangeOfUserPair(uint32_t protocol, uint32_t a, uint32_t b) {
    // Tested first because Trix would turn the pair 0, 0 into group 1.
    if (a == 0 && b == 0) return {0, 0};
    return {SensorGroupsOfUserNumber(protocol, a).first,
            SensorGroupsOfUserNumber(protocol, b).last};
}

NumberRange UserPairOfSwitchRange(uint32_t protocol, uint32_t first, uint32_t last) {
    if (SwitchNumbering(protocol) == Numbering::trix) {
        // Switch 0 does not exist under Trix; keep it at address 0 rather than wrap.
        return {first == 0 ? 0 : (first - 1) / 8, last == 0 ? 0 : (last - 1) / 8};
    }
    return {first, last};
}

NumberRange UserPairOfSensorRange(uint32_t protocol, uint32_t first, uint32_t last) {
    if (first == 0 && last == 0) return {0, 0};
    switch (SensorNumbering(protocol)) {
        case Numbering::module:
            // Groups 5..10 give back modules 3 and 5.
            return {(first + 1) / 2, last / 2};
        case Numbering::trix:
            // Zero is kept at 0, as subtracting one would wrap.
            return {first == 0 ? 0 : first - 1, last == 0 ? 0 : last - 1};
        default:
            return {first, last};
    }
}
