// The keys that act while the terminal is too small for the screen: the user cannot see what
// any other key would do, so only Stop and the end act then.
#pragma once

#include <cstdint>

// True for Esc (Stop), F10 and F12 (the end, pressed twice) and Ctrl+C; codes are the PC key
// bytes of one key (an extended key as 0 and its scan code).
bool ActsOnSmallTerminal(const uint8_t* codes, uint8_t count);
