// The channel's picture of the layout: what the program's queries read.
#pragma once

#include <array>
#include <cstdint>

namespace tamo {

inline constexpr uint32_t kMaxTurnouts = 2048;
inline constexpr uint32_t kMaxSensorInputs = 4096;
inline constexpr uint32_t kMaxSensorGroups = kMaxSensorInputs / 8;
inline constexpr uint32_t kMaxLocoAddress = 10239;

struct LocoImage {
    int32_t speed = 0;       // -127..+127, sign is the direction
    uint32_t functions = 0;  // bit 0 light, bits 1..4 F1..F4
};

// Plain data; the channel guards it with its mutex. Turnout numbers and sensor group numbers
// are 1-based as the program passes them; index 0 is unused.
struct StateImage {
    uint32_t state = 0;  // TAMO_STATE_STOPPED | TAMO_STATE_HALTED
    std::array<uint8_t, kMaxTurnouts + 1> turnouts{};
    std::array<uint8_t, kMaxSensorGroups + 1> sensorGroups{};  // input j of a group in bit 8-j
    std::array<LocoImage, kMaxLocoAddress + 1> locos{};
    // 1 once the station has told its state of the locomotive (a read, a report).
    std::array<uint8_t, kMaxLocoAddress + 1> locoRead{};

    // A report from the station about a turnout: keeps bit 1 when it agrees with what this
    // program sent, drops it when the position was changed elsewhere.
    void ReportTurnout(uint32_t number, bool thrown) {
        if (number == 0 || number > kMaxTurnouts) return;
        uint8_t& t = turnouts[number];
        uint8_t pos = thrown ? 1 : 0;
        if ((t & 2) && (t & 1) == pos) return;
        t = pos;
    }
    // Sets one input; input is 1-based over the whole bus (group = (input-1)/8 + 1).
    void ReportInput(uint32_t input, bool on) {
        if (input == 0 || input > kMaxSensorInputs) return;
        uint32_t group = (input - 1) / 8 + 1;
        uint8_t bit = static_cast<uint8_t>(0x80u >> ((input - 1) % 8));
        if (on)
            sensorGroups[group] |= bit;
        else
            sensorGroups[group] &= static_cast<uint8_t>(~bit);
    }
};

}  // namespace tamo
