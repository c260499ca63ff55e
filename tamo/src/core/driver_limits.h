// What a protocol can address: one row per driver. The driver's Validate and the ranges its
// reports may write into the image both come from the same row, so the two cannot disagree.
#pragma once

#include <cstdint>

#include "base/millis.h"
#include "driver.h"
#include "image_reports.h"

namespace tamo {

// Function bits the library's calls define: bit 0 the light (F0), bits 1..4 F1..F4.
inline constexpr uint32_t kAllFunctions = 0x1F;

struct DriverLimits {
    // Whether address 0 is a locomotive of its own on this protocol.
    bool locoZero = false;
    // The highest locomotive address the protocol carries (at most the image's kMaxLocoAddress).
    uint32_t lastLoco = 0;
    // The function bits the protocol can send; bits of kAllFunctions outside it are not
    // supported (TAMO_E_NOT_SUPPORTED), bits beyond kAllFunctions are out of range.
    uint32_t functions = kAllFunctions;
    // Switch numbers 1..lastTurnout; 0: the protocol has no turnouts (not supported).
    uint32_t lastTurnout = 0;
    // Sensor groups of 8 inputs, 1..lastSensorGroup; 0: no sensors (not supported).
    uint32_t lastSensorGroup = 0;
    // A turnout on-time longer than this is refused: a coil would burn.
    Millis longestOnTime = 0;

    // The same row with the on-time bound of the driver's options.
    constexpr DriverLimits WithLongestOnTime(Millis onTime) const {
        DriverLimits row = *this;
        row.longestOnTime = onTime;
        return row;
    }
    // The same ranges for what the station reports into the image.
    constexpr ImageLimits Image() const { return {lastTurnout, lastSensorGroup * 8, lastLoco}; }
};

// 0 when the command fits the row; TAMO_E_RANGE for a number outside it (speed beyond
// -127..+127, a function bit beyond kAllFunctions, an on-time too long); TAMO_E_NOT_SUPPORTED
// for what the protocol cannot do at all (a kind it lacks, a function it cannot send).
uint32_t CheckLimits(const DriverLimits& limits, const Command& command);

}  // namespace tamo
