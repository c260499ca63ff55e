// The numbering rules between the user numbers of the profile and the command line and the
// program's switch and sensor group numbers, per protocol.
#pragma once

#include <cstdint>

// How one user number maps to program numbers under a protocol.
enum class Numbering {
    oneToOne,  // user number n is number n
    module,    // sensor module n of 16 inputs is sensor groups 2n-1 and 2n
    trix,      // address n: switches 8n+1..8n+8, sensor group n+1
    none,      // a protocol this program does not run
};

Numbering SwitchNumbering(uint32_t protocol);
Numbering SensorNumbering(uint32_t protocol);

struct NumberRange {
    uint32_t first;
    uint32_t last;
};

// The program numbers that one user number stands for (0..0 under an unsupported protocol).
NumberRange SwitchesOfUserNumber(uint32_t protocol, uint32_t n);
NumberRange SensorGroupsOfUserNumber(uint32_t protocol, uint32_t n);

// A pair of user numbers a..b to a range of program numbers, and back. The two directions
// are inverse for every pair within the protocol's bounds. The empty sensor range 0..0 is the
// pair 0, 0 under every protocol.
NumberRange SwitchRangeOfUserPair(uint32_t protocol, uint32_t a, uint32_t b);
NumberRange SensorRangeOfUserPair(uint32_t protocol, uint32_t a, uint32_t b);
NumberRange UserPairOfSwitchRange(uint32_t protocol, uint32_t first, uint32_t last);
NumberRange UserPairOfSensorRange(uint32_t protocol, uint32_t first, uint32_t last);
