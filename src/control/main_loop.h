// The main loop: one key, or one idle pass that polls the layout and redraws what changed.
#pragma once

#include <cstdint>

// The whole second of the library clock last shown.
extern uint32_t lastSecond;

// Refreshes the status line and the decoder row, polls every switch and sensor group in range
// and redraws those that changed, then sleeps 1 ms.
void IdlePass();
// Runs until the end is confirmed (0) or a signal was caught (its number); returns that code.
int RunMainLoop();
