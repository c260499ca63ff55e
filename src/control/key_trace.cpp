// The hook the keyboard commands report their keys to.
#include "control/key_trace.h"

void (*keyTraceHook)(uint8_t code, uint8_t scan) = nullptr;
