// The whole screen and the three fields of the status line.
#pragma once

#include <cstdint>

void BuildScreen();
void ShowClock(uint32_t seconds);
void ShowState();
void ShowError(int32_t value);
