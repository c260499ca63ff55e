// Terminal input bytes to PC key codes.
#include "console/key_decoder.h"

#include <cstring>

#include "console/cp437.h"

namespace {

constexpr uint8_t kEsc = key::kEsc;

struct Fallback {
    const char* bytes;
    uint8_t scan;
};

// Sequences terminals send whatever their description says; a wrong TERM must not turn a key
// into a lone Esc (which stops the layout) and junk.
constexpr Fallback kFallbacks[] = {
    // F1 to F12: xterm, VT220 and the Linux console's F1 to F5.
    {"\033OP", scan::kF1},
    {"\033OQ", scan::kF2},
    {"\033OR", scan::kF3},
    {"\033OS", scan::kF4},
    {"\033[11~", scan::kF1},
    {"\033[12~", scan::kF2},
    {"\033[13~", scan::kF3},
    {"\033[14~", scan::kF4},
    {"\033[15~", scan::kF5},
    {"\033[[A", scan::kF1},
    {"\033[[B", scan::kF2},
    {"\033[[C", scan::kF3},
    {"\033[[D", scan::kF4},
    {"\033[[E", scan::kF5},
    {"\033[17~", scan::kF6},
    {"\033[18~", scan::kF7},
    {"\033[19~", scan::kF8},
    {"\033[20~", scan::kF9},
    {"\033[21~", scan::kF10},
    {"\033[23~", scan::kF11},
    {"\033[24~", scan::kF12},
    // Cursor keys in normal and in application mode.
    {"\033[A", scan::kUp},
    {"\033[B", scan::kDown},
    {"\033[C", scan::kRight},
    {"\033[D", scan::kLeft},
    {"\033OA", scan::kUp},
    {"\033OB", scan::kDown},
    {"\033OC", scan::kRight},
    {"\033OD", scan::kLeft},
    // Home and End in their xterm, VT220 and rxvt forms.
    {"\033[H", scan::kHome},
    {"\033OH", scan::kHome},
    {"\033[1~", scan::kHome},
    {"\033[7~", scan::kHome},
    {"\033[F", scan::kEnd},
    {"\033OF", scan::kEnd},
    {"\033[4~", scan::kEnd},
    {"\033[8~", scan::kEnd},
    {"\033[5~", scan::kPgUp},
    {"\033[6~", scan::kPgDn},
    {"\033[2~", scan::kIns},
    {"\033[3~", scan::kDel},
    // Shift+Tab: xterm, and the Linux console's Meta_Tab.
    {"\033[Z", scan::kShiftTab},
    {"\033\t", scan::kShiftTab},
    // Ctrl and Alt forms: xterm's modifier parameter 5 (Ctrl) and 3 (Alt), rxvt's '^' for Ctrl,
    // and Alt as an Esc in front of the plain key.
    {"\033[5;5~", scan::kCtrlPgUp},
    {"\033[6;5~", scan::kCtrlPgDn},
    {"\033[1;5H", scan::kCtrlHome},
    {"\033[1;5F", scan::kCtrlEnd},
    {"\033[5;3~", scan::kAltPgUp},
    {"\033[6;3~", scan::kAltPgDn},
    {"\033[5^", scan::kCtrlPgUp},
    {"\033[6^", scan::kCtrlPgDn},
    {"\033[7^", scan::kCtrlHome},
    {"\033[8^", scan::kCtrlEnd},
    {"\033[1;5~", scan::kCtrlHome},
    {"\033[4;5~", scan::kCtrlEnd},
    {"\033\033[5~", scan::kAltPgUp},
    {"\033\033[6~", scan::kAltPgDn},
};

DecodedKey Nothing() {
    return DecodedKey{DecodeStatus::kNothing, 0, {0, 0}, 0};
}
DecodedKey Incomplete() {
    return DecodedKey{DecodeStatus::kIncomplete, 0, {0, 0}, 0};
}
DecodedKey Normal(uint8_t code, size_t consumed) {
    return DecodedKey{DecodeStatus::kKey, consumed, {code, 0}, 1};
}
DecodedKey Extended(uint8_t scanCode, size_t consumed) {
    return DecodedKey{DecodeStatus::kKey, consumed, {0, scanCode}, 2};
}

// A byte of code page 437 as a key. A zero or 224 byte would read as the prefix of an
// extended key, so those come as extended keys themselves.
DecodedKey CharacterKey(uint8_t c, size_t consumed) {
    if (c == 0) return Extended(scan::kCtrlAt, consumed);
    if (c == key::kExtendedE0) return Extended(scan::kUnknown, consumed);
    return Normal(c, consumed);
}

uint8_t Cp437Of(char32_t c) {
    if (c < 0x80) return static_cast<uint8_t>(c);
    for (int b = 0x80; b < 0x100; ++b) {
        if (Cp437ToUnicode(static_cast<uint8_t>(b)) == c) return static_cast<uint8_t>(b);
    }
    return '?';
}

DecodedKey DecodeUtf8(const uint8_t* input, size_t length, bool moreMayCome) {
    const uint8_t lead = input[0];
    size_t needed = 0;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 4;
        c = lead & 0x07;
    } else {
        return Normal('?', 1);
    }
    for (size_t i = 1; i < needed; ++i) {
        if (i >= length) return moreMayCome ? Incomplete() : Normal('?', i);
        if ((input[i] & 0xC0) != 0x80) return Normal('?', i);
        c = (c << 6) | (input[i] & 0x3F);
    }
    return CharacterKey(Cp437Of(c), needed);
}

// A control sequence no table knows: ESC [ parameters intermediates final.
DecodedKey DecodeUnknownCsi(const uint8_t* input, size_t length, bool moreMayCome) {
    size_t i = 2;
    if (i < length && input[i] == '[') {
        // The Linux console's ESC [ [ letter.
        if (length < 4) return moreMayCome ? Incomplete() : Extended(scan::kUnknown, length);
        return Extended(scan::kUnknown, 4);
    }
    while (i < length && input[i] >= 0x30 && input[i] <= 0x3F) ++i;
    while (i < length && input[i] >= 0x20 && input[i] <= 0x2F) ++i;
    if (i == length) return moreMayCome ? Incomplete() : Extended(scan::kUnknown, length);
    if (input[i] >= 0x40 && input[i] <= 0x7E) return Extended(scan::kUnknown, i + 1);
    // Broken off by some other byte: drop what came so far, decode that byte on its own.
    return Extended(scan::kUnknown, i);
}

DecodedKey DecodeEscape(const uint8_t* input, size_t length, bool moreMayCome,
                        const KeyTable& table) {
    size_t best = 0;
    uint8_t bestScan = 0;
    bool couldBeLonger = false;
    for (size_t e = 0; e < table.count; ++e) {
        const KeySequence& s = table.entries[e];
        if (s.length <= length) {
            if (s.length > best && std::memcmp(s.bytes, input, s.length) == 0) {
                best = s.length;
                bestScan = s.scan;
            }
        } else if (std::memcmp(s.bytes, input, length) == 0) {
            couldBeLonger = true;
        }
    }
    if (couldBeLonger && moreMayCome) return Incomplete();
    if (best > 0) return Extended(bestScan, best);
    if (length == 1) return moreMayCome ? Incomplete() : Normal(kEsc, 1);
    const uint8_t second = input[1];
    if (second == '[') return DecodeUnknownCsi(input, length, moreMayCome);
    if (second == 'O') {
        if (length < 3) return moreMayCome ? Incomplete() : Extended(scan::Alt('o'), 2);
        if (input[2] >= 0x40 && input[2] <= 0x7E) return Extended(scan::kUnknown, 3);
        return Extended(scan::Alt('o'), 2);
    }
    // Alt with a printable key; anything else means the Esc came by itself.
    if (second >= 0x20 && second < 0x7F) return Extended(scan::Alt(static_cast<char>(second)), 2);
    return Normal(kEsc, 1);
}

}  // namespace

const KeyCapability kKeyCapabilities[] = {
    {"kf1", scan::kF1},         {"kf2", scan::kF2},         {"kf3", scan::kF3},
    {"kf4", scan::kF4},         {"kf5", scan::kF5},         {"kf6", scan::kF6},
    {"kf7", scan::kF7},         {"kf8", scan::kF8},         {"kf9", scan::kF9},
    {"kf10", scan::kF10},       {"kf11", scan::kF11},       {"kf12", scan::kF12},
    {"kcuu1", scan::kUp},       {"kcud1", scan::kDown},     {"kcub1", scan::kLeft},
    {"kcuf1", scan::kRight},    {"khome", scan::kHome},     {"kend", scan::kEnd},
    {"kpp", scan::kPgUp},       {"knp", scan::kPgDn},       {"kich1", scan::kIns},
    {"kdch1", scan::kDel},      {"kcbt", scan::kShiftTab},  {"kPRV5", scan::kCtrlPgUp},
    {"kNXT5", scan::kCtrlPgDn}, {"kHOM5", scan::kCtrlHome}, {"kEND5", scan::kCtrlEnd},
    {"kPRV3", scan::kAltPgUp},  {"kNXT3", scan::kAltPgDn},
};
const size_t kKeyCapabilityCount = sizeof kKeyCapabilities / sizeof kKeyCapabilities[0];

void AddKeySequence(KeyTable& table, const char* bytes, uint8_t scanCode) {
    if (bytes == nullptr) return;
    const size_t length = std::strlen(bytes);
    // Only escape sequences: a description's single-byte key (kbs, say) stays a normal key.
    if (length < 2 || length > sizeof table.entries[0].bytes ||
        static_cast<uint8_t>(bytes[0]) != kEsc) {
        return;
    }
    if (table.count >= sizeof table.entries / sizeof table.entries[0]) return;
    for (size_t e = 0; e < table.count; ++e) {
        const KeySequence& s = table.entries[e];
        if (s.length == length && std::memcmp(s.bytes, bytes, length) == 0) return;
    }
    KeySequence& s = table.entries[table.count++];
    std::memcpy(s.bytes, bytes, length);
    s.length = static_cast<uint8_t>(length);
    s.scan = scanCode;
}

void AddFallbackKeySequences(KeyTable& table) {
    for (const Fallback& f : kFallbacks) AddKeySequence(table, f.bytes, f.scan);
}

DecodedKey DecodeKey(const uint8_t* input, size_t length, bool moreMayCome, const KeyTable& table,
                     bool utf8) {
    if (length == 0) return Nothing();
    const uint8_t first = input[0];
    if (first == kEsc) return DecodeEscape(input, length, moreMayCome, table);
    if (first == 0x7F) return Normal(8, 1);  // Backspace sends DEL; the PC has 8
    if (first >= 0x80 && utf8) return DecodeUtf8(input, length, moreMayCome);
    return CharacterKey(first, 1);
}
