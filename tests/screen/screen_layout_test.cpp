// The whole screen and the status line fields, on the memory grid.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "screen/screen_constants.h"
#include "screen/screen_layout.h"
#include "screen_dump.h"
#include "screen_fixture.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares the grid with a golden file; with KORVAN_WRITE_GOLDEN set it writes the file instead.
void ExpectGolden(const char* name) {
    const std::string path = std::string(KORVAN_GOLDEN_DIR) + "/" + name;
    const std::string screen = screen_dump::Screen();
    if (std::getenv("KORVAN_WRITE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << screen;
        GTEST_SKIP() << "wrote " << path;
    }
    EXPECT_EQ(screen, ReadFile(path)) << "golden " << path;
}

using BuildScreenTest = ScreenTest;

TEST_F(BuildScreenTest, WholeScreenWithTheDefaults) {
    BuildScreen();
    ExpectGolden("default_screen.txt");
}

TEST_F(BuildScreenTest, TitleColumnsHoldWithTheThirteenLetterCredit) {
    EXPECT_EQ(std::strlen(kAuthorCredit), 13u);
    BuildScreen();
    EXPECT_EQ(MemoryRowText(0, 0, 74),
              " KORVAN 3.0 by Korvan makers  -  COM1:Intellibox                    State:");
    EXPECT_EQ(MemoryRowText(0, 33, 4), "COM1");
    EXPECT_EQ(MemoryRowText(0, 68, 6), "State:");
    for (uint16_t c = 0; c < 74; ++c) EXPECT_EQ(MemoryCellAttribute(0, c), titleAttr) << c;
    // The state field stays as clearCell left it until the first ShowState or ShowError.
    EXPECT_EQ(MemoryRowText(0, 74, 6), "      ");
    EXPECT_EQ(MemoryCellAttribute(0, 74), clearCell[1]);
}

TEST_F(BuildScreenTest, KeyLineLeavesTheBottomRightCell) {
    BuildScreen();
    EXPECT_EQ(MemoryRowText(33, 0, 79),
              "F1..F8=decoder PgUp/PgDn=speed  C_PgUp/PgDn=address  space=toggle       F12=end");
    EXPECT_EQ(MemoryRowText(33, 72, 7), "F12=end");
    EXPECT_EQ(MemoryCellAttribute(33, 78), keyLineCell[1]);
    EXPECT_EQ(MemoryCellAttribute(33, 79), clearCell[1]);
}

TEST_F(BuildScreenTest, NoFeedbackPanelWithLastGroupZero) {
    settings.lastSensorGroup = 0;
    BuildScreen();
    EXPECT_EQ(MemoryRowText(23), std::string(80, ' '));
    for (uint16_t c = 0; c < 80; ++c) EXPECT_EQ(MemoryCellAttribute(23, c), clearCell[1]);
    EXPECT_EQ(MemoryRowText(24), std::string(80, ' '));
}

TEST_F(BuildScreenTest, LongDeviceNameShiftsTheTitleButNotTheStateField) {
    std::strcpy(settings.commandDevice, "PTS123456");
    BuildScreen();
    EXPECT_EQ(MemoryRowText(0, 33, 10), "PTS123456:");
    ShowError(7);
    EXPECT_EQ(MemoryRowText(0, 74, 6), "    7 ");
}

TEST_F(BuildScreenTest, CursorGoesToTheFirstSlotsHomeColumn) {
    struct Case {
        char kind;
        uint16_t column;
    };
    for (const Case c : {Case{'L', 7}, Case{'F', 5}}) {
        settings.decoderSlots[0].kind = c.kind;
        cursorRow = 12;
        cursorColumn = 40;
        BuildScreen();
        EXPECT_EQ(cursorRow, 3);
        EXPECT_EQ(cursorColumn, c.column) << c.kind;
    }
}

TEST_F(BuildScreenTest, HighlightEndsOnTheFirstSwitch) {
    settings.firstSwitch = 3;
    settings.lastSwitch = 40;
    BuildScreen();
    EXPECT_EQ(highlightedSwitch, 3);
    EXPECT_EQ(MemoryCellAttribute(6, 0), switchCurrentAttr);
    EXPECT_EQ(MemoryCellAttribute(6, 5), switchNumberAttr);
}

TEST_F(BuildScreenTest, EmptySwitchRangeDrawsNoSwitch) {
    settings.firstSwitch = 10;
    settings.lastSwitch = 9;
    BuildScreen();
    EXPECT_EQ(MemoryRowText(6), std::string(80, ' '));
    EXPECT_TRUE(MemoryTakeSounds().empty());
}

TEST_F(ScreenTest, ClockField) {
    struct Case {
        uint32_t seconds;
        const char* shown;
    };
    const Case cases[] = {
        {0, " 00:00:00"},
        {3723, " 01:02:03"},
        {359999, " 99:59:59"},
        {360000, " 100:00:0"},  // 100 hours no longer fit: the first nine characters
        {4294967295u, " 1193046:"},
    };
    for (const Case& c : cases) {
        ShowClock(c.seconds);
        EXPECT_EQ(MemoryRowText(0, 57, 9), c.shown) << c.seconds;
        EXPECT_EQ(MemoryCellAttribute(0, 56), 0x07) << "nothing before column 57";
        EXPECT_EQ(MemoryCellAttribute(0, 66), 0x07) << "nothing after column 65";
        for (uint16_t col = 57; col < 66; ++col) EXPECT_EQ(MemoryCellAttribute(0, col), titleAttr);
    }
}

TEST_F(ScreenTest, StateField) {
    struct Case {
        uint32_t state;
        const char* shown;
        uint8_t attribute;
    };
    const Case cases[] = {
        {0, "  Go  ", stateNormalAttr},
        {0x200000, " Stop ", stateAlertAttr},
        {0x100000, " Halt ", stateAlertAttr},
        {0x300000, " Stop ", stateAlertAttr},  // stop wins over halt
        {0x0FFFFF, "  Go  ", stateNormalAttr},  // other bits mean nothing here
    };
    for (const Case& c : cases) {
        fake_tamo::State().state = c.state;
        ShowState();
        EXPECT_EQ(MemoryRowText(0, 74, 6), c.shown) << c.state;
        for (uint16_t col = 74; col < 80; ++col) EXPECT_EQ(MemoryCellAttribute(0, col), c.attribute);
    }
    EXPECT_EQ(MemoryRowText(1, 0, 1), " ") << "the field stays in row 0";
}

TEST_F(ScreenTest, ErrorField) {
    struct Case {
        int32_t value;
        const char* shown;
    };
    const Case cases[] = {
        {0, "    0 "}, {1, "    1 "}, {-1, "   -1 "}, {12345, "12345 "},
        {123456, "123456"}, {1234567, "123456"}, {-2147483647 - 1, "-21474"},
    };
    for (const Case& c : cases) {
        ShowError(c.value);
        EXPECT_EQ(MemoryRowText(0, 74, 6), c.shown) << c.value;
        for (uint16_t col = 74; col < 80; ++col) EXPECT_EQ(MemoryCellAttribute(0, col), stateNormalAttr);
    }
    EXPECT_EQ(MemoryRowText(1, 0, 1), " ");
}

}  // namespace
