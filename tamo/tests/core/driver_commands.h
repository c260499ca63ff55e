// Commands as a driver test hands them over, and the image taken into them first, as the
// channel does before the driver sees a command.
#pragma once

#include <cstdint>

#include "core/driver.h"
#include "tamo.h"

namespace tamo::test {

inline Command Speed(uint32_t address, int32_t speed) {
    return {Command::Kind::LocSpeed, address, speed, 0};
}
inline Command Functions(uint32_t address, uint32_t bits) {
    return {Command::Kind::LocFunction, address, static_cast<int32_t>(bits), 0};
}
// A turnout command as the library passes it: state bit 0 the position, bit 1 power on.
inline Command Turnout(uint32_t number, uint32_t state, uint32_t onTime = 0) {
    return {Command::Kind::Turnout, number, static_cast<int32_t>(state), onTime};
}
inline Command SensorGroup(uint32_t group) {
    return {Command::Kind::EnableSensorGroup, group, 0, 0};
}

// What the channel writes into the image for a command, before the driver gets it.
inline void ApplyToImage(StateImage& image, const Command& c) {
    switch (c.kind) {
        case Command::Kind::Go:
            image.state &= ~(TAMO_STATE_STOPPED | TAMO_STATE_HALTED);
            break;
        case Command::Kind::Stop:
            image.state |= TAMO_STATE_STOPPED;
            break;
        case Command::Kind::LocSpeed:
            image.locos[c.target].speed = c.value;
            break;
        case Command::Kind::LocFunction:
            image.locos[c.target].functions = static_cast<uint32_t>(c.value);
            break;
        case Command::Kind::Turnout:
            image.turnouts[c.target] = static_cast<uint8_t>(c.value);
            break;
        case Command::Kind::EnableSensorGroup:
            break;
    }
}

}  // namespace tamo::test
