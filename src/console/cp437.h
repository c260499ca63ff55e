// Code page 437 bytes as characters a terminal shows: one table for all 256 values.
#pragma once

#include <cstdint>

// The Unicode character of a byte; control bytes give their PC glyphs (0x01 is U+263A), 0x00
// a blank, so no byte can act as a control character.
char32_t Cp437ToUnicode(uint8_t byte);
// A printable ASCII look-alike of a byte, for a terminal without UTF-8.
char Cp437ToAscii(uint8_t byte);
