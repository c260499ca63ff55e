// Channel start-up: the announcement, the channels, the console mode, the sensor groups, the
// locomotives at rest and the first screen.
#pragma once

#include "console/console.h"

// The console as start-up found it, set back by the shutdown.
extern VioModeInfo savedVideoMode;
extern VioCursorInfo savedCursor;

// 0 when the program can go on, else the control library's error number (the cause has been
// printed; nothing is left open).
int InitialSetup();

// True when the feedback is read on a channel of its own.
bool FeedbackNeedsOwnChannel();
