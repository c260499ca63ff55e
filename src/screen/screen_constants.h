// The fixed screen: panel title rows, texts, and the named cells and attributes every drawing
// uses. A cell is {character, attribute}, ready to hand to the console operations.
#pragma once

#include <cstdint>

inline constexpr char kProgramName[] = "KORVAN";
inline constexpr char kMajorVersion[] = "3";
inline constexpr char kMinorVersion[] = "0";
inline constexpr char kAuthorCredit[] = "Korvan makers";  // 13 characters keep the title columns

inline constexpr uint16_t decoderTitleRow = 2;
inline constexpr uint16_t switchTitleRow = 5;
inline constexpr uint16_t feedbackTitleRow = 23;
inline constexpr uint16_t promptRow = switchTitleRow + 17;

// The decoder row: slot k takes the kSlotWidth columns from kSlotWidth * k, its last one a
// separator; a locomotive's speed field ends at offset kSpeedOffset, a function decoder's
// function n (1 to 4) is at offset kFunctionOffset + n.
inline constexpr uint16_t kSlotWidth = 10;
inline constexpr uint16_t kSpeedOffset = 7;
inline constexpr uint16_t kFunctionOffset = 4;
// The switch panel: kSwitchesPerRow switches a row, each kSwitchWidth columns, in as many as
// kSwitchRows rows below its title.
inline constexpr uint16_t kSwitchesPerRow = 16;
inline constexpr uint16_t kSwitchWidth = 5;
inline constexpr uint16_t kSwitchRows = 16;
// The feedback panel: a sensor group takes kGroupWidth columns, kGroupsPerRow a row.
inline constexpr uint16_t kGroupWidth = 10;
inline constexpr uint16_t kGroupsPerRow = 8;

using ScreenCell = uint8_t[2];

struct CellConstant {
    const char* name;
    uint8_t character;  // 0 for a constant used only for its attribute
    uint8_t attribute;
};

// The table; the names below index it so that each constant is written down once.
inline constexpr CellConstant kScreenConstants[] = {
    {"clearCell", ' ', 0x03},           {"titleAttr", 0, 0x70},
    {"keyLineCell", ' ', 0x70},         {"endPendingAttr", 0, 0xAC},
    {"stateNormalAttr", 0, 0x1F},       {"stateAlertAttr", 0, 0x4E},
    {"titleRowCell", ' ', 0x0B},        {"promptCell", ' ', 0x0F},
    {"plainBlankCell", ' ', 0x07},      {"numberAttr", 0, 0x70},
    {"decoderBlankCell", ' ', 0x1E},    {"addressAttr", 0, 0x1C},
    {"forwardSpeedAttr", 0, 0x1E},      {"reverseSpeedAttr", 0, 0x4B},
    {"functionOffCell", '-', 0x1E},     {"switchStraightCell", '|', 0x1A},
    {"switchThrownCell", '/', 0x1C},    {"switchStraightRedCell", '|', 0x4A},
    {"switchThrownRedCell", '/', 0x4C}, {"switchCurrentAttr", 0, 0x1E},
    {"switchNumberAttr", 0, 0x03},      {"inputOffCell", 0xF9, 0x1A},
    {"inputOnAttr", 0, 0x1A},
};

namespace screen_detail {
constexpr const CellConstant& Find(const char* name) {
    for (const CellConstant& c : kScreenConstants) {
        const char* a = c.name;
        const char* b = name;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return c;
    }
    throw "unknown screen constant";
}
}  // namespace screen_detail

#define KORVAN_CELL(n)                                                  \
    inline constexpr ScreenCell n = {screen_detail::Find(#n).character, \
                                     screen_detail::Find(#n).attribute}
#define KORVAN_ATTR(n) inline constexpr uint8_t n = screen_detail::Find(#n).attribute

KORVAN_CELL(clearCell);
KORVAN_ATTR(titleAttr);
KORVAN_CELL(keyLineCell);
KORVAN_ATTR(endPendingAttr);
KORVAN_ATTR(stateNormalAttr);
KORVAN_ATTR(stateAlertAttr);
KORVAN_CELL(titleRowCell);
KORVAN_CELL(promptCell);
KORVAN_CELL(plainBlankCell);
KORVAN_ATTR(numberAttr);
KORVAN_CELL(decoderBlankCell);
KORVAN_ATTR(addressAttr);
KORVAN_ATTR(forwardSpeedAttr);
KORVAN_ATTR(reverseSpeedAttr);
KORVAN_CELL(functionOffCell);
KORVAN_CELL(switchStraightCell);
KORVAN_CELL(switchThrownCell);
KORVAN_CELL(switchStraightRedCell);
KORVAN_CELL(switchThrownRedCell);
KORVAN_ATTR(switchCurrentAttr);
KORVAN_ATTR(switchNumberAttr);
KORVAN_CELL(inputOffCell);
KORVAN_ATTR(inputOnAttr);

#undef KORVAN_CELL
#undef KORVAN_ATTR
