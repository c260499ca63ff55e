// Storage of the channel handles shared by start-up, the panels, the keys and the shutdown.
#include "channels/channels.h"

uint32_t commandChannel = 0;
uint32_t feedbackChannel = 0;
uint32_t startTime = 0;
uint32_t stopTime = 0;
