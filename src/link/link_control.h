// Locomotive and turnout commands on the command channel, as the keys and the start-up use them.
#pragma once

#include <cstdint>

// Key codes the decoder commands understand: Enter and Space as characters, the others as the
// scan code of their two-code key.
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeySpace = 32;
inline constexpr int kKeyPageUp = 73;
inline constexpr int kKeyPageDown = 81;
inline constexpr int kKeyInsert = 82;
inline constexpr int kKeyDelete = 83;

// Sets the turnout (only bit 0 of position counts), records and redraws it.
void SetSwitch(uint32_t number, uint8_t position);
void SendLocSpeed(unsigned slot, int32_t speed);
void SendLocFunctions(unsigned slot, uint32_t bits);
// One speed step (PgUp, PgDn) on a locomotive slot, passing over speed 0.
void ChangeLocSpeed(int key, unsigned slot);
// One function bit of the slot: the light of a locomotive, the function under the cursor of a
// function decoder.
void ChangeLocFunctions(int key, unsigned slot);
