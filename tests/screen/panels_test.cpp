// The decoder, switch and feedback panels, cell by cell on the memory grid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/decoder_panel.h"
#include "screen/feedback_panel.h"
#include "screen/screen_constants.h"
#include "screen/screen_layout.h"
#include "screen/switch_panel.h"
#include "screen_dump.h"
#include "screen_fixture.h"

namespace {

// Sets the global settings, the cursor and the panel state arrays, calls ShowDecoders, ShowSwitch,
// ShowFeedback or BuildScreen, and reads the characters and attributes back from an in-memory
// grid. Locomotive values come from the fake library's State(), while switches and sensor groups
// are read from switchState and sensorGroupState. The suites are aliases of ScreenTest, whose
// SetUp restores those globals and a blank 34-row console before a test body runs. Within one body
// nothing is reset, so a loop over cases starts from what the case before it left behind.
constexpr uint16_t kDecoderRow = 3;

// ---- Decoder panel ----

using DecoderPanelTest = ScreenTest;

// The expected fields fit speed * 100 / 127, truncated and capped at 99: 2 gives 1, 64 gives 50,
// 126 gives 99, and 127 would give 100 but stays at 99 because the field has only two digits. The
// sign and the colour follow the raw speed, so -1 shows as "-00" in the reverse colour although
// its percentage is zero.
TEST_F(DecoderPanelTest, LocomotiveSpeedCases) {
    struct Case {
        int32_t speed;
        const char* field;
        uint8_t attribute;
    };
    const Case cases[] = {
        {0, "+00", forwardSpeedAttr},    {1, "+00", forwardSpeedAttr},
        {2, "+01", forwardSpeedAttr},    {64, "+50", forwardSpeedAttr},
        {126, "+99", forwardSpeedAttr},  {127, "+99", forwardSpeedAttr},
        {-1, "-00", reverseSpeedAttr},   {-64, "-50", reverseSpeedAttr},
        {-127, "-99", reverseSpeedAttr},
    };
    for (const Case& c : cases) {
        fake_tamo::State().speed[10] = c.speed;
        ShowDecoders();
        EXPECT_EQ(MemoryRowText(kDecoderRow, 5, 3), c.field) << c.speed;
        for (uint16_t col = 5; col <= 7; ++col) {
            EXPECT_EQ(MemoryCellAttribute(kDecoderRow, col), c.attribute)
                << c.speed << " col " << col;
        }
    }
}

// A slot is ten cells wide: slot number, kind, two address digits, a space, three cells of speed,
// the function flag and a black separator. Slot 2 therefore fills columns 10 to 19 and slot 8
// starts at column 70.
TEST_F(DecoderPanelTest, LocomotiveSlotCells) {
    fake_tamo::State().speed[20] = 127;
    fake_tamo::State().functions[20] = 1;
    ShowDecoders();
    EXPECT_EQ(MemoryRowText(kDecoderRow, 0, 20), "1L10 +00  2L20 +99f ");
    const std::vector<uint8_t> slot = {0x70, 0x1E, 0x1C, 0x1C, 0x1E, 0x1E, 0x1E, 0x1E, 0x1E, 0x00};
    EXPECT_EQ(MemoryRowAttributes(kDecoderRow, 10, 10), slot);
    EXPECT_EQ(MemoryRowText(kDecoderRow, 70, 10), "8L80 +00  ");
}

// The address is padded to two digits and then cut from the right, so 123 shows as 12 and not 23.
// Sensor group labels do the opposite and keep the low digits.
TEST_F(DecoderPanelTest, AddressShowsItsFirstTwoDigits) {
    struct Case {
        uint16_t address;
        const char* shown;
    };
    for (const Case c :
         {Case{5, "05"}, Case{0, "00"}, Case{99, "99"}, Case{123, "12"}, Case{65535, "65"}}) {
        // Index 2 is the third slot, which starts at column 20, so its address digits stand in
        // columns 22 and 23.
        settings.decoderSlots[2].address = c.address;
        ShowDecoders();
        EXPECT_EQ(MemoryRowText(kDecoderRow, 22, 2), c.shown) << c.address;
    }
}

// Functions 1 to 4 come from bits 1 to 4, and a clear bit shows a dash. 0xFFFFFFE1 has all bits
// set but those four, so it must look the same as no function at all.
TEST_F(DecoderPanelTest, FunctionDecoderCases) {
    struct Case {
        uint32_t functions;
        const char* shown;
    };
    const Case cases[] = {
        {0x00, "----"}, {0x01, "----"},  // bit 0 is not one of the four
        {0x02, "1---"}, {0x04, "-2--"}, {0x08, "--3-"},
        {0x10, "---4"}, {0x1E, "1234"}, {0xFFFFFFE1u, "----"},
    };
    settings.decoderSlots[1] = {33, 'F'};
    for (const Case& c : cases) {
        fake_tamo::State().functions[33] = c.functions;
        ShowDecoders();
        EXPECT_EQ(MemoryRowText(kDecoderRow, 10, 10), std::string("2F33 ") + c.shown + " ")
            << c.functions;
        // The colour does not depend on which functions are on. Four cells from column 15 keep one
        // attribute and the fifth is the black separator.
        EXPECT_EQ(MemoryRowAttributes(kDecoderRow, 15, 5),
                  (std::vector<uint8_t>{0x1E, 0x1E, 0x1E, 0x1E, 0x00}));
    }
}

// The kind letter is drawn as it stands, here an x, and only L selects the speed field. The speed
// of -100 is there to show that it leaves no trace: column 5 holds a dash in 0x1E, not a minus
// sign in the reverse colour.
TEST_F(DecoderPanelTest, AnyKindButLIsAFunctionDecoder) {
    settings.decoderSlots[0] = {7, 'x'};
    fake_tamo::State().speed[7] = -100;
    fake_tamo::State().functions[7] = 0x04;
    ShowDecoders();
    EXPECT_EQ(MemoryRowText(kDecoderRow, 0, 10), "1x07 -2-- ");
    EXPECT_EQ(MemoryCellAttribute(kDecoderRow, 5), 0x1E);
}

TEST_F(DecoderPanelTest, LocomotiveFunctionBitShowsAsF) {
    // 0x1E sets bits 1 to 4 without bit 0, so a test for any nonzero value would wrongly show the
    // f.
    for (const uint32_t functions : {0u, 1u, 0x1Eu, 0x1Fu}) {
        fake_tamo::State().functions[10] = functions;
        ShowDecoders();
        EXPECT_EQ(MemoryCellCharacter(kDecoderRow, 8), (functions & 1) ? 'f' : ' ') << functions;
    }
}

// Both queries go out for a slot whatever its kind, speed first and function second. Slot 4 is
// made a function decoder to prove that its speed is still asked for, which keeps the count at 8 *
// 2 = 16.
TEST_F(DecoderPanelTest, SixteenQueriesPerCall) {
    settings.decoderSlots[3].kind = 'F';
    // Takes and drops whatever was recorded before, so that the count below covers one
    // ShowDecoders call.
    fake_tamo::TakeCalls();
    ShowDecoders();
    const std::vector<fake_tamo::Call> calls = fake_tamo::TakeCalls();
    ASSERT_EQ(calls.size(), 16u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(calls[2 * i].name, "TamoQueryLocSpeed");
        EXPECT_EQ(calls[2 * i + 1].name, "TamoQueryLocFunction");
        // The arguments are the command channel, set to 1 by the fixture, and the slot's address,
        // which is 10 to 80 for slots 1 to 8 in the default settings.
        EXPECT_EQ(calls[2 * i].args, (std::vector<int64_t>{1, static_cast<int64_t>(10 * (i + 1))}));
    }
}

// Blinking is bit 7 of the attribute. In a locomotive slot a cursor on the speed field makes its
// three cells blink together, while in a function slot only the cell under the cursor blinks. Slot
// 5 covers columns 40 to 49, so its functions 1 to 4 stand in columns 45 to 48.
TEST_F(DecoderPanelTest, CursorHighlight) {
    settings.decoderSlots[4] = {50, 'F'};
    struct Case {
        uint16_t row;
        uint16_t column;
        std::vector<uint16_t> blinking;
    };
    const std::vector<Case> cases = {
        {3, 7, {5, 6, 7}},  // locomotive slot: the whole speed field
        {3, 27, {25, 26, 27}},
        {3, 45, {45}},  // function slot: the chosen function only
        {3, 48, {48}},
        {3, 49, {}},  // the slot's black separator never blinks
        {6, 7, {}},   // cursor in the switch rows
        {2, 7, {}},
        {3, 200, {}},  // out of the row
    };
    for (const Case& c : cases) {
        cursorRow = c.row;
        cursorColumn = c.column;
        ShowDecoders();
        // The whole row is checked, not just the cursor's slot, so a blink left over from the case
        // before would be caught.
        for (uint16_t col = 0; col < 80; ++col) {
            const bool blinks = (MemoryCellAttribute(kDecoderRow, col) & 0x80) != 0;
            bool expected = false;
            for (const uint16_t b : c.blinking) expected = expected || b == col;
            EXPECT_EQ(blinks, expected) << "cursor " << c.row << "," << c.column << " col " << col;
        }
    }
    // The blink bit is added to the speed's own colour: reverse is 0x4B, and 0x4B | 0x80 gives
    // 0xCB.
    cursorRow = 3;
    cursorColumn = 7;
    fake_tamo::State().speed[10] = -127;
    ShowDecoders();
    EXPECT_EQ(MemoryCellAttribute(kDecoderRow, 6), 0xCB) << "reverse speed, blinking";
    for (uint16_t col = 9; col < 80; col += 10)
        EXPECT_EQ(MemoryCellAttribute(kDecoderRow, col), 0x00);
}

// ---- Switch panel ----

using SwitchPanelTest = ScreenTest;

// Protocol 11 numbers switches as bus address and output, eight outputs to an address counted from
// 1. Switch 24 has (24 - 1) / 8 = 2 and (24 - 1) % 8 + 1 = 8, so it shows as 02.8. Sixteen
// switches of five cells fill a row, which puts switch 17 at the start of row 7.
TEST_F(SwitchPanelTest, TrixSelectrixPanel) {
    settings.commandProtocol = 11;
    settings.firstSwitch = 1;
    settings.lastSwitch = 24;
    switchState[2] = 1;
    switchState[9] = 2;
    switchState[16] = 3;
    switchState[24] = 0xFD;  // bits above bit 1 do not change the glyph
    BuildScreen();
    EXPECT_EQ(MemoryRowText(6),
              "00.1|00.2/00.3|00.4|00.5|00.6|00.7|00.8|01.1|01.2|01.3|01.4|01.5|01.6|01.7|01.8/");
    EXPECT_EQ(MemoryRowText(7), "02.1|02.2|02.3|02.4|02.5|02.6|02.7|02.8/" + std::string(40, ' '));
    // The highlight on switch 1; light red on blue for 2, red backgrounds for 9 and 16.
    std::string letters = "yyyyg....r";
    for (int n = 3; n <= 8; ++n) letters += "....g";
    letters += "....G";
    for (int n = 10; n <= 15; ++n) letters += "....g";
    letters += "....L";
    EXPECT_EQ(screen_dump::RowLetters(6), letters);
    // Switch 24 is the eighth of its row and starts at column 7 * 5 = 35. The dots after it are
    // blank cells whose attribute equals that of a plain switch number, so the text check above is
    // what proves them empty.
    EXPECT_EQ(screen_dump::RowLetters(7).substr(35), "....r" + std::string(40, '.'));
}

// The first and last switch are both set to the number under test, so it always lands in the
// panel's first cell at row 6, column 0. For 888 the bus address is 887 / 8 = 110, shown as 10,
// and the output is 887 % 8 + 1 = 8.
TEST_F(SwitchPanelTest, NumberFormats) {
    struct Case {
        uint32_t protocol;
        uint32_t number;
        const char* shown;
    };
    const Case cases[] = {
        {18, 7, "   7"},   {18, 256, " 256"}, {1, 1, "   1"},  {2, 1024, "1024"}, {16, 99, "  99"},
        {4, 80, "  80"},   {11, 1, "00.1"},   {11, 8, "00.8"}, {11, 9, "01.1"},   {11, 16, "01.8"},
        {11, 888, "10.8"}, {11, 801, "00.1"},  // the bus address counts modulo 100
        {0, 12, "  12"},                       // a protocol outside the six: plain number
    };
    for (const Case& c : cases) {
        settings.commandProtocol = c.protocol;
        settings.firstSwitch = c.number;
        settings.lastSwitch = c.number;
        ShowSwitch(c.number);
        EXPECT_EQ(MemoryRowText(6, 0, 4), c.shown) << c.protocol << " " << c.number;
    }
}

// Bit 0 picks the character and the foreground, '|' in green or '/' in red. Bit 1 swaps the blue
// background for a red one, turning 0x1A into 0x4A. 0x04 has both bits clear and looks like 0, and
// 0xFF looks like 3.
TEST_F(SwitchPanelTest, GlyphsByTheTwoLowBits) {
    struct Case {
        uint8_t state;
        uint8_t character;
        uint8_t attribute;
    };
    const Case cases[] = {
        {0, '|', 0x1A}, {1, '/', 0x1C},    {2, '|', 0x4A},
        {3, '/', 0x4C}, {0x04, '|', 0x1A}, {0xFF, '/', 0x4C},
    };
    for (const Case& c : cases) {
        switchState[5] = c.state;
        ShowSwitch(5);
        // Switch 5 starts at column (5 - 1) * 5 = 20, and its glyph follows the four cells of the
        // number.
        EXPECT_EQ(MemoryCellCharacter(6, 24), c.character) << int(c.state);
        EXPECT_EQ(MemoryCellAttribute(6, 24), c.attribute) << int(c.state);
    }
}

// Switch 256 lands in row 6 + 255 / 16 = 21 and column 255 % 16 * 5 = 75, the last place of a
// panel 16 rows high. Row 22 must stay blank.
TEST_F(SwitchPanelTest, PositionsOfTheFullRange) {
    BuildScreen();
    EXPECT_EQ(MemoryRowText(21, 75, 5), " 256|");
    EXPECT_EQ(MemoryRowText(7, 0, 5), "  17|");
    EXPECT_EQ(MemoryRowText(6, 0, 5), "   1|");
    EXPECT_EQ(MemoryRowText(22), std::string(80, ' '));
}

// ShowSwitch first takes the highlight off the switch held in highlightedSwitch and then records
// the new one. Switch 9 gets its number colour back, 0x03 instead of 0x1E, while its text and
// glyph stay.
TEST_F(SwitchPanelTest, HighlightMovesToTheSwitchDrawnLast) {
    BuildScreen();
    ShowSwitch(9);
    ShowSwitch(5);
    EXPECT_EQ(highlightedSwitch, 5);
    EXPECT_EQ(MemoryRowAttributes(6, 40, 5), (std::vector<uint8_t>{0x03, 0x03, 0x03, 0x03, 0x1A}));
    EXPECT_EQ(MemoryRowAttributes(6, 20, 5), (std::vector<uint8_t>{0x1E, 0x1E, 0x1E, 0x1E, 0x1A}));
    EXPECT_EQ(MemoryRowText(6, 40, 5), "   9|");
}

// Number 0 is ignored without a sound, and a number above the last switch gives one sound. In both
// cases the grid and highlightedSwitch stay as they were. 4000000000 would turn negative in a
// signed 32-bit integer, so it checks that the comparison is unsigned.
TEST_F(SwitchPanelTest, OutsideTheRange) {
    settings.firstSwitch = 1;
    settings.lastSwitch = 16;
    BuildScreen();
    // Empties the list of recorded sounds, so that the checks below see only what ShowSwitch adds.
    MemoryTakeSounds();
    const std::string before = screen_dump::Screen();

    ShowSwitch(0);
    EXPECT_TRUE(MemoryTakeSounds().empty());
    ShowSwitch(17);
    EXPECT_EQ(MemoryTakeSounds(), (std::vector<std::pair<uint32_t, uint32_t>>{{200, 200}}));
    ShowSwitch(4000000000u);
    EXPECT_EQ(MemoryTakeSounds().size(), 1u);
    EXPECT_EQ(screen_dump::Screen(), before);
    EXPECT_EQ(highlightedSwitch, 1);
}

// highlightedSwitch can name a switch below the range, here 1 with a range from 20. Its offset
// from the first switch would be negative, so taking the old highlight off must touch no cell.
TEST_F(SwitchPanelTest, FirstHighlightOutsideThePanelRecoloursNothing) {
    settings.firstSwitch = 20;
    settings.lastSwitch = 30;
    highlightedSwitch = 1;
    UseMemoryConsole();
    const std::string before = screen_dump::Screen();
    ShowSwitch(20);
    // Only the five cells of switch 20 changed.
    EXPECT_EQ(MemoryRowText(6, 0, 5), "  20|");
    std::string after = screen_dump::Screen();
    // LetterOf gives '?' for an attribute missing from its table, so a count of zero means that no
    // unexpected colour was written.
    EXPECT_EQ(std::count(after.begin(), after.end(), '?'), 0);
    int changed = 0;
    for (uint16_t r = 0; r < 34; ++r) {
        for (uint16_t c = 0; c < 80; ++c) {
            // The fresh console holds spaces in attribute 0x07. A drawn cell counts even if its
            // character is a space, as the two in front of "20" are, because its attribute
            // differs.
            changed += MemoryCellCharacter(r, c) != ' ' || MemoryCellAttribute(r, c) != 0x07;
        }
    }
    EXPECT_EQ(changed, 5);
}

// ---- Feedback panel ----

using FeedbackPanelTest = ScreenTest;

// In this layout a group takes ten cells, two for the label and eight for the inputs, with eight
// groups to a row from row 24. Group 72 falls in row 24 + 71 / 8 = 32 at column 71 % 8 * 10 = 70.
// Group 73 would need row 33, so it is left out even though its state is set.
TEST_F(FeedbackPanelTest, SingleGroupLayoutWithTheRowLimit) {
    settings.feedbackProtocol = 2;  // Lenz Digital Plus
    settings.firstSensorGroup = 1;
    settings.lastSensorGroup = 73;
    sensorGroupState[72] = 0x81;
    sensorGroupState[73] = 0xFF;
    BuildScreen();
    EXPECT_EQ(MemoryRowText(32, 0, 2), "65");
    EXPECT_EQ(MemoryRowText(32, 70, 2), "72");
    EXPECT_EQ(MemoryRowText(32, 72, 1), "1");
    EXPECT_EQ(MemoryCellCharacter(32, 73), 0xF9);
    EXPECT_EQ(MemoryCellCharacter(32, 79), '8');
    EXPECT_EQ(MemoryRowAttributes(32, 70, 10),
              (std::vector<uint8_t>{0x70, 0x70, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A, 0x1A}));
    // Group 73 would stand on the key line.
    EXPECT_EQ(MemoryRowText(33, 0, 14), "F1..F8=decoder");
    EXPECT_EQ(MemoryRowText(24, 0, 10), std::string("01") + std::string(8, '\xF9'));
}

// Protocols 2 and 16 label a group with its number modulo 100, so 100 shows as 00 and 128 as 28.
// Protocol 11 counts from zero, so group 12 shows as 11.
TEST_F(FeedbackPanelTest, SingleGroupLabels) {
    struct Case {
        uint32_t protocol;
        uint32_t group;
        const char* label;
    };
    const Case cases[] = {
        {2, 7, "07"}, {2, 100, "00"}, {16, 1, "01"}, {16, 128, "28"}, {11, 1, "00"}, {11, 12, "11"},
    };
    for (const Case& c : cases) {
        settings.feedbackProtocol = c.protocol;
        settings.firstSensorGroup = c.group;
        settings.lastSensorGroup = c.group;
        ShowFeedback(c.group);
        EXPECT_EQ(MemoryRowText(24, 0, 2), c.label) << c.protocol << " " << c.group;
    }
}

// Input 1 is the highest bit and input 8 the lowest: 0x81 lights 1 and 8, and 0x20 lights 3. An
// input that is off shows character 0xF9 in the same colour.
TEST_F(FeedbackPanelTest, InputsByBit) {
    struct Case {
        uint8_t state;
        const char* shown;
    };
    // The literals are split behind \xF9 where a digit follows, because a hex escape takes in all
    // hex digits after it and \xF98 would be read as one value.
    const Case cases[] = {
        {0x81,
         "1\xF9\xF9\xF9\xF9\xF9\xF9"
         "8"},
        {0xFF, "12345678"},
        {0x00, "\xF9\xF9\xF9\xF9\xF9\xF9\xF9\xF9"},
        {0x20,
         "\xF9\xF9"
         "3\xF9\xF9\xF9\xF9\xF9"},
    };
    settings.feedbackProtocol = 16;
    for (const Case& c : cases) {
        sensorGroupState[1] = c.state;
        ShowFeedback(1);
        EXPECT_EQ(MemoryRowText(24, 2, 8), c.shown) << int(c.state);
        for (uint16_t col = 2; col < 10; ++col) EXPECT_EQ(MemoryCellAttribute(24, col), 0x1A);
    }
}

// Here two groups share a module of 20 cells: a label, eight inputs, a space, eight inputs, a
// space. Groups 61 and 62 form module 31, which lands in row 24 + 30 / 4 = 31 at column 30 % 4 *
// 20 = 40.
TEST_F(FeedbackPanelTest, ModuleLayoutWithTheRowLimit) {
    settings.feedbackProtocol = 18;  // Intellibox
    settings.firstSensorGroup = 1;
    settings.lastSensorGroup = 62;
    BuildScreen();
    EXPECT_EQ(MemoryRowText(24, 0, 20),
              std::string("01") + std::string(8, '\xF9') + " " + std::string(8, '\xF9') + " ");
    std::string module = "TT" + std::string(8, 'g') + "w" + std::string(8, 'g') + "w";
    EXPECT_EQ(screen_dump::RowLetters(24), module + module + module + module);
    EXPECT_EQ(MemoryRowText(24, 40, 2), "03");
    EXPECT_EQ(MemoryRowText(31, 40, 2), "31");

    // A change in either group redraws the whole module. In the second pass group 61 is back at 0
    // but only ShowFeedback(62) is called, and the first half must still lose its 1.
    for (const uint32_t changed : {61u, 62u}) {
        sensorGroupState[61] = changed == 61 ? 0x80 : 0;
        sensorGroupState[62] = changed == 62 ? 0x01 : 0;
        ShowFeedback(changed);
        EXPECT_EQ(MemoryRowText(31, 40, 20),
                  std::string("31") + (changed == 61 ? "1" : "\xF9") + std::string(7, '\xF9') +
                      " " + std::string(7, '\xF9') + (changed == 62 ? "8" : "\xF9") + " ")
            << changed;
    }
    EXPECT_EQ(MemoryRowText(31, 60, 20), std::string(20, ' '));
}

// Four modules to a row give the same limit as the single layout. Module 36 ends row 32, and
// module 37, which group 73 would open, would fall on the key line.
TEST_F(FeedbackPanelTest, ModuleRowLimit) {
    settings.feedbackProtocol = 1;
    settings.firstSensorGroup = 1;
    settings.lastSensorGroup = 73;
    BuildScreen();
    EXPECT_EQ(MemoryRowText(32, 60, 2), "36");  // groups 71 and 72
    EXPECT_EQ(MemoryRowText(33, 0, 14), "F1..F8=decoder");
}

TEST_F(FeedbackPanelTest, UnknownProtocolDrawsNothing) {
    settings.feedbackProtocol = 3;
    sensorGroupState[1] = 0xFF;
    ShowFeedback(1);
    ShowFeedback(2);
    EXPECT_EQ(MemoryRowText(24), std::string(80, ' '));
}

// Module 1 holds groups 1 and 2 and so begins one group before the first one configured. Row 23 is
// checked too, since a negative position could end up in the row above the panel.
TEST_F(FeedbackPanelTest, EvenFirstGroupUnderTheModuleLayoutDrawsNoStrayModule) {
    settings.feedbackProtocol = 18;
    settings.firstSensorGroup = 2;
    settings.lastSensorGroup = 9;
    ShowFeedback(2);  // module 1 would start before the panel
    EXPECT_EQ(MemoryRowText(24), std::string(80, ' '));
    EXPECT_EQ(MemoryRowText(23), std::string(80, ' '));
}

// The last row the panel may use is the row count less two: 32 in the 34-row mode, but 23 here,
// which is already above the panel's first row.
TEST_F(FeedbackPanelTest, ShortModeKeepsThePanelAboveItsKeyLine) {
    UseMemoryConsole(25);
    settings.feedbackProtocol = 2;
    ShowFeedback(1);  // row 24 is past the last row but one of a 25-row mode
    EXPECT_EQ(MemoryRowText(24), std::string(80, ' '));
}

}  // namespace
