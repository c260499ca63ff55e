// The memory grid as text for golden screens: each row's characters (code page 437 shown as
// UTF-8), then each row's attributes, one letter a cell.
#pragma once

#include <cstdint>
#include <string>

#include "console/console_memory.h"
#include "console/cp437.h"

namespace screen_dump {

struct AttributeLetter {
    uint8_t attribute;
    char letter;
};

// One letter per attribute the screen uses; any other shows as '?', so a golden never hides one.
inline constexpr AttributeLetter kLetters[] = {
    {0x03, '.'}, {0x70, 'T'}, {0x0B, 'c'}, {0x1E, 'y'}, {0x9E, 'Y'}, {0x1C, 'r'},
    {0x1A, 'g'}, {0x00, 'k'}, {0x4B, 'R'}, {0xCB, 'B'}, {0x07, 'w'}, {0x4A, 'G'},
    {0x4C, 'L'}, {0x1F, 'W'}, {0x4E, 'E'}, {0x0F, 'p'},
};

inline char LetterOf(uint8_t attribute) {
    for (const AttributeLetter& l : kLetters) {
        if (l.attribute == attribute) return l.letter;
    }
    return '?';
}

inline void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

inline std::string RowCharacters(uint16_t row) {
    std::string out;
    for (uint16_t c = 0; c < 80; ++c) AppendUtf8(out, Cp437ToUnicode(MemoryCellCharacter(row, c)));
    return out;
}

inline std::string RowLetters(uint16_t row) {
    std::string out;
    for (uint16_t c = 0; c < 80; ++c) out.push_back(LetterOf(MemoryCellAttribute(row, c)));
    return out;
}

// The whole grid: 34 character rows framed by '|', a blank line, 34 attribute rows.
inline std::string Screen() {
    std::string out;
    // Appended piece by piece: "|" + row trips a false -Wrestrict of GCC 12 at -O3.
    for (uint16_t r = 0; r < 34; ++r) {
        out += '|';
        out += RowCharacters(r);
        out += "|\n";
    }
    out += "\n";
    for (uint16_t r = 0; r < 34; ++r) out += RowLetters(r) + "\n";
    return out;
}

}  // namespace screen_dump
