// The keyboard commands: one key per call, with the cursor model of the decoder row and the
// switch panel.
#pragma once

#include <cstdint>

// The switch number being typed; 0 when no prompt shows.
extern uint32_t selectNumber;
// A first F10 or F12 waits for its confirmation.
extern bool endRequested;

// Reads and handles one key (a key must be waiting); true when the end has been confirmed.
bool HandleKey();
