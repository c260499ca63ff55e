// The main loop: one key, or one idle pass that polls the layout and redraws what changed.
#pragma once

#include <cstdint>

// The whole second of the library clock last shown.
extern uint32_t lastSecond;
// The control library's change descriptor the idle sleep watches; -1: none (the sleep ends by
// time alone). RunMainLoop takes it from the library.
extern int changeDescriptor;

// Refreshes the status line and the decoder row, polls every switch and sensor group in range
// and redraws those that changed, then sleeps until a key, a change in a channel's image, a
// signal, the next whole second of the library clock or the end of a held error number,
// whichever is first.
void IdlePass();
// Runs until the end is confirmed (0) or a signal was caught (its number); returns that code.
int RunMainLoop();
