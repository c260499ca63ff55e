// Locomotive and turnout commands on the command channel, as the keys and the start-up use them.
#pragma once

#include <cstdint>

// The decoder commands take a key as the console gives it: Enter and Space as their characters
// (key::kEnter, key::kSpace), PgUp, PgDn, Ins and Del as the scan code of their two-code key
// (scan::kPgUp and so on, console/key_decoder.h).

// Sets the turnout (only bit 0 of position counts), records and redraws it.
void SetSwitch(uint32_t number, uint8_t position);
void SendLocSpeed(unsigned slot, int32_t speed);
void SendLocFunctions(unsigned slot, uint32_t bits);
// One speed step (PgUp, PgDn) on a locomotive slot, passing over speed 0.
void ChangeLocSpeed(int key, unsigned slot);
// One function bit of the slot: the light of a locomotive, the function under the cursor of a
// function decoder.
void ChangeLocFunctions(int key, unsigned slot);
