// The control library handles of the run, and the library clock at start.
#pragma once

#include <cstdint>

extern uint32_t commandChannel;
extern uint32_t feedbackChannel;  // equal to commandChannel when one device serves both
extern uint32_t startTime;
extern uint32_t stopTime;
