// The feedback panel: sensor groups alone or as 16-input modules, by the feedback protocol.
#pragma once

#include <cstdint>

void ShowFeedback(uint32_t group);
void ShowSensorGroup(uint32_t group, uint32_t base);
void ShowSensorGroupPair(uint32_t group);
