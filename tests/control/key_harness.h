// What the keyboard and main-loop tests need around the program: keys fed to the memory
// console, its sounds and cells read back, and the global state set to a known start.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "fake_tamo.h"

namespace key_harness {

// Settings at their defaults, the channels open (handle 1, shared), the screen built with the
// cursor on slot 0, the key state cleared, the fake's log empty.
void ResetProgram();
// Queues key bytes for the console (an extended key is 0 then its scan code).
void QueueKeys(std::initializer_list<uint8_t> bytes);
// Handles keys while any wait; true when one of them confirmed the end.
bool HandleQueuedKeys();
// Sounds since the last call, as {frequency, duration}.
std::vector<std::pair<uint32_t, uint32_t>> TakeSounds();
// Characters of a row from a column, and the attribute of one cell.
std::string RowText(uint16_t row, uint16_t column, uint16_t length);
uint8_t AttributeAt(uint16_t row, uint16_t column);

}  // namespace key_harness
