// The settings record with its defaults and the constant protocol table.
#include "config/settings.h"

namespace {

// Holds the program's one mutable settings record together with the defaults it starts from and
// the read-only protocol rows that give its protocol numbers meaning. The record is copied from
// the defaults at start, then changed in place, either directly or through the reference and
// pointer that the role accessors hand out. Bounds are not stored in the record: callers pass a
// protocol number to the row lookup and check against the row they get back. The initialiser is
// positional, so its values must follow the member order of Settings; swapping two numbers would
// still compile.
constexpr Settings kDefaultSettings = {
    1,
    256,
    1,
    8,
    {{10, 'L'}, {20, 'L'}, {30, 'L'}, {40, 'L'}, {50, 'L'}, {60, 'L'}, {70, 'L'}, {80, 'L'}},
    18,
    18,
    "COM1",
    "COM1",
};

}  // namespace

// Names are code page 437 text: 0x84 is the "a" with diaeresis. The split literals keep the
// hex escape from swallowing the letters after it.
// clang-format off
const ProtocolRecord ProtocolTable[kProtocolCount] = {
    {0, '-', "None", "NONE", 2400, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {1, 'M', "M\x84" "rklin", "MARKLIN", 2400, {8, 0, 2, 0, 8, 3}, 1, 255, 1, 256, 1, 31},
    {2, 'L', "Lenz Digital Plus", "Lenz", 9600, {8, 0, 0, 0, 8, 3}, 1, 255, 1, 1024, 1, 128},
    {3, 'N', "Lionel", "LIONEL", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {4, 'I', "M\x84" "rklin_6023", "MKL6023", 19200, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 256, 1, 4},
    {5, 'W', "Wangrow", "WANGROW", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {6, 'A', "Megadecoder", "MEGA", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {7, 'G', "Lenz_1", "LENZ1", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {8, 'E', "EDiTS", "EDITS", 4800, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 256, 1, 31},
    {9, 'F', "Fleischmann FMZ", "FMZ", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 119},
    {10, 'Z', "Zimo", "ZIMO", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {11, 'T', "Trix Selectrix", "TRIX", 9600, {8, 0, 2, 0, 0, 3}, 1, 111, 0, 111, 0, 111},
    {12, 'R', "Multimax_Powerrack", "MPOWER", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {13, 'O', "Multimax_Loop", "MLOOP", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {14, 'Y', "Easy_DCC", "EASYDCC", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {15, 'C', "CTI", "CTI", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {16, 'D', "DigiTrax LocoNet", "LOCONET", 16457, {8, 0, 0, 0, 0, 2}, 1, 255, 1, 256, 1, 128},
    {17, 'V', "8255", "8255", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {18, 'U', "Intellibox", "P50X", 19200, {8, 0, 2, 0, 8, 3}, 1, 255, 1, 256, 1, 31},
    {19, 'S', "Sesci", "SESCI", 2400, {8, 0, 2, 0, 8, 3}, 1, 80, 1, 64, 1, 64},
    {101, '$', "M\x84" "rklin Packet", "NONE", 38400, {6, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {102, '#', "NMRA/DCC Packet", "NONE", 57600, {6, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {103, 'X', "Lenz X-bus", "NONE", 57600, {8, 4, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {201, '1', "Generic 1200", "NONE", 1200, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {202, '2', "Generic 2400", "NONE", 2400, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {203, '3', "Generic 4800", "NONE", 4800, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {204, '4', "Generic 9600", "NONE", 9600, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {205, '5', "Generic 19200", "NONE", 19200, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {206, '6', "Generic 28800", "NONE", 28800, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {207, '7', "Generic 38400", "NONE", 38400, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {208, '8', "Generic 57600", "NONE", 57600, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {209, '9', "Generic 115200", "NONE", 115200, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
    {20, ' ', "Undefined", "NONE", 2400, {8, 0, 2, 0, 0, 3}, 1, 1, 1, 1, 1, 1},
};
// clang-format on

Settings settings = kDefaultSettings;

// Returns a copy, so a caller can alter the result without touching the live record; to reset the
// program, assign it to settings.
Settings DefaultSettings() {
    return kDefaultSettings;
}

// The reference leads into the live record, so assigning through it changes the protocol in force
// at once. Role is not range-checked: every value other than kCommandRole selects the feedback
// half.
uint32_t& ProtocolOfRole(int role) {
    return role == kCommandRole ? settings.commandProtocol : settings.feedbackProtocol;
}

// Points at the field itself, which holds kDeviceNameSize bytes: a writer must stop at 9
// characters plus the zero, and sizeof on the result gives the pointer's size instead.
char* DeviceOfRole(int role) {
    return role == kCommandRole ? settings.commandDevice : settings.feedbackDevice;
}

const ProtocolRecord& ProtocolRowOf(uint32_t id) {
    // An id is not an index: they agree for 0 to 19, but 101 sits at index 20 and 20 at index 32,
    // hence the search. The fallback relies on "Undefined" staying the last row.
    for (const ProtocolRecord& row : ProtocolTable) {
        if (row.id == id) return row;
    }
    // No row has that number: show it as the table's own "Undefined" row.
    return ProtocolTable[kProtocolCount - 1];
}
