// What the panels show and where the panel cursor stands, shared by the poll, the keys and the
// drawing.
#pragma once

#include <cstdint>

inline constexpr uint32_t kMaxSwitchNumber = 1024;
inline constexpr uint32_t kMaxSensorGroupNumber = 128;

extern uint8_t switchState[kMaxSwitchNumber + 1];
extern uint8_t sensorGroupState[kMaxSensorGroupNumber + 1];
extern uint16_t cursorRow;
extern uint16_t cursorColumn;
extern uint16_t highlightedSwitch;
