// Where the keys the program takes are reported, for a line trace: nullptr when none runs.
#pragma once

#include <cstdint>

// code: the key's byte; scan: the extended key's scan code when code is 0 or 224, else 0.
extern void (*keyTraceHook)(uint8_t code, uint8_t scan);
