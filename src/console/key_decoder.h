// Terminal input bytes to PC key codes: a normal key as its byte, an extended key as 0 then its
// scan code. Pure functions over bytes, so the whole decoding is tested without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>

// The normal keys the keyboard commands use, as their PC key byte. An extended key comes as
// kExtended, then its scan code.
namespace key {
inline constexpr uint8_t kExtended = 0;
inline constexpr uint8_t kExtendedE0 = 224;  // the other prefix of an extended key
inline constexpr uint8_t kBackspace = 8;
inline constexpr uint8_t kTab = 9;
inline constexpr uint8_t kEnter = 13;
inline constexpr uint8_t kEsc = 27;
inline constexpr uint8_t kSpace = 32;
}  // namespace key

// Scan codes of the extended keys the keyboard commands use.
namespace scan {
inline constexpr uint8_t kShiftTab = 15;
inline constexpr uint8_t kF1 = 59;
inline constexpr uint8_t kF2 = 60;
inline constexpr uint8_t kF3 = 61;
inline constexpr uint8_t kF4 = 62;
inline constexpr uint8_t kF5 = 63;
inline constexpr uint8_t kF6 = 64;
inline constexpr uint8_t kF7 = 65;
inline constexpr uint8_t kF8 = 66;
inline constexpr uint8_t kF9 = 67;
inline constexpr uint8_t kF10 = 68;
inline constexpr uint8_t kHome = 71;
inline constexpr uint8_t kUp = 72;
inline constexpr uint8_t kPgUp = 73;
inline constexpr uint8_t kLeft = 75;
inline constexpr uint8_t kRight = 77;
inline constexpr uint8_t kEnd = 79;
inline constexpr uint8_t kDown = 80;
inline constexpr uint8_t kPgDn = 81;
inline constexpr uint8_t kIns = 82;
inline constexpr uint8_t kDel = 83;
inline constexpr uint8_t kCtrlEnd = 117;
inline constexpr uint8_t kCtrlPgDn = 118;
inline constexpr uint8_t kCtrlHome = 119;
inline constexpr uint8_t kCtrlPgUp = 132;
inline constexpr uint8_t kF11 = 133;
inline constexpr uint8_t kF12 = 134;
inline constexpr uint8_t kAltPgUp = 153;
inline constexpr uint8_t kAltPgDn = 161;
inline constexpr uint8_t kCtrlAt = 3;   // Ctrl+@ (the terminal sends a zero byte)
inline constexpr uint8_t kUnknown = 0;  // a sequence no table knows: the commands beep at it

// Alt with a letter: the scan code of the letter's key. The PC keyboard's letter rows start
// at Q, A and Z.
inline constexpr uint8_t kRowQ = 16;  // Q W E R T Y U I O P
inline constexpr uint8_t kRowA = 30;  // A S D F G H J K L
inline constexpr uint8_t kRowZ = 44;  // Z X C V B N M
// Alt with a digit: Alt+1 to Alt+9 from kAlt1 on, then Alt+0.
inline constexpr uint8_t kAlt1 = 120;
inline constexpr uint8_t kAlt0 = 129;

// The scan code of Alt with a letter (either case) or a digit; kUnknown for anything else.
constexpr uint8_t Alt(char c) {
    constexpr const char* kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    constexpr uint8_t kStarts[] = {kRowQ, kRowA, kRowZ};
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (int row = 0; row < 3; ++row)
        for (int i = 0; kRows[row][i] != '\0'; ++i)
            if (kRows[row][i] == c) return static_cast<uint8_t>(kStarts[row] + i);
    if (c >= '1' && c <= '9') return static_cast<uint8_t>(kAlt1 + (c - '1'));
    if (c == '0') return kAlt0;
    return kUnknown;
}
}  // namespace scan

// One escape sequence and the scan code it stands for.
struct KeySequence {
    char bytes[16];
    uint8_t length;
    uint8_t scan;
};

// The sequences of one terminal: the terminal description's first, then the fallbacks.
struct KeyTable {
    KeySequence entries[160];
    size_t count;
};

// Adds a sequence unless it is empty, too long, or already in the table (the first one wins).
void AddKeySequence(KeyTable& table, const char* bytes, uint8_t scan);

// Terminal description capabilities and the scan codes they give, looked up by the terminal.
struct KeyCapability {
    const char* name;
    uint8_t scan;
};
extern const KeyCapability kKeyCapabilities[];
extern const size_t kKeyCapabilityCount;

// The xterm, VT220, rxvt and Linux console sequences, added after the description's.
void AddFallbackKeySequences(KeyTable& table);

enum class DecodeStatus { kNothing, kIncomplete, kKey };

struct DecodedKey {
    DecodeStatus status;
    size_t consumed;   // bytes of the input the key took
    uint8_t codes[2];  // the PC key bytes
    uint8_t count;
};

// Decodes the first key of the input. moreMayCome: bytes may still follow (the escape delay
// has not passed), so a prefix of a sequence waits instead of becoming a lone Esc. utf8: the
// terminal sends UTF-8, turned back into code page 437.
DecodedKey DecodeKey(const uint8_t* input, size_t length, bool moreMayCome, const KeyTable& table,
                     bool utf8);
