// Storage of the shared panel state.
#include "screen/panel_state.h"

uint8_t switchState[kMaxSwitchNumber + 1] = {};
uint8_t sensorGroupState[kMaxSensorGroupNumber + 1] = {};
uint16_t cursorRow = 0;
uint16_t cursorColumn = 0;
uint16_t highlightedSwitch = 1;
