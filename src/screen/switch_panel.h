// The switch panel: one switch at a time, with the highlight on the one drawn last.
#pragma once

#include <cstdint>

void ShowSwitch(uint32_t number);
