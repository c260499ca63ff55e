// The whole screen and the status line fields, on the memory grid.
#include "screen/screen_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "screen/screen_constants.h"
#include "screen_dump.h"
#include "screen_fixture.h"
#include "tamo.h"

namespace {

// Draws the whole screen with BuildScreen, or single fields with ShowClock, ShowState and
// ShowError, and checks the cells at fixed rows and columns. The default screen is compared as
// text with a golden file, and the other tests read single rows. ShowError and ShowState write the
// same six cells, and a failure number holds that field against ShowState until a time on the fake
// library's clock or until EndErrorHold. Settings, clock and hold are global, and the fixture puts
// them back before a test body runs.
std::string ReadFile(const std::string& path) {
    // Binary mode leaves the line ends untouched, so the comparison is byte for byte. A file that
    // cannot be opened gives an empty string, which never equals a dumped screen, so a missing
    // golden fails the test.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares the grid with a golden file; with KORVAN_WRITE_GOLDEN set it writes the file instead.
void ExpectGolden(const char* name) {
    const std::string path = std::string(KORVAN_GOLDEN_DIR) + "/" + name;
    const std::string screen = screen_dump::Screen();
    // Any value of the variable counts, even an empty one. The skip leaves this function before
    // the comparison and marks the test as skipped, so a run that rewrites the golden does not
    // show up as a pass.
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

// The columns of the title follow from the length of its parts: 15 cells before the credit, 13 for
// the credit and 5 for the dash with its spaces put the device name at column 33.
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

// The key line has 79 characters in a row of 80, so cell 79 keeps the attribute that clearing the
// screen gave it.
TEST_F(BuildScreenTest, KeyLineLeavesTheBottomRightCell) {
    BuildScreen();
    EXPECT_EQ(MemoryRowText(33, 0, 79),
              "F1..F8=decoder PgUp/PgDn=speed  C_PgUp/PgDn=address  space=toggle       F12=end");
    EXPECT_EQ(MemoryRowText(33, 72, 7), "F12=end");
    EXPECT_EQ(MemoryCellAttribute(33, 78), keyLineCell[1]);
    EXPECT_EQ(MemoryCellAttribute(33, 79), clearCell[1]);
}

// A last group of 0 means that there is no feedback panel at all. Its title in row 23 is missing
// as well, not just the groups from row 24 on.
TEST_F(BuildScreenTest, NoFeedbackPanelWithLastGroupZero) {
    settings.lastSensorGroup = 0;
    BuildScreen();
    EXPECT_EQ(MemoryRowText(23), std::string(80, ' '));
    for (uint16_t c = 0; c < 80; ++c) EXPECT_EQ(MemoryCellAttribute(23, c), clearCell[1]);
    EXPECT_EQ(MemoryRowText(24), std::string(80, ' '));
}

TEST_F(BuildScreenTest, LongDeviceNameShiftsTheTitleButNotTheStateField) {
    // The nine characters and the terminating zero have to fit in commandDevice, because strcpy
    // does not check the size.
    std::strcpy(settings.commandDevice, "PTS123456");
    BuildScreen();
    EXPECT_EQ(MemoryRowText(0, 33, 10), "PTS123456:");
    // The title text moves with the device name, but ShowError writes at column 74 whatever the
    // title's length.
    ShowError(7);
    EXPECT_EQ(MemoryRowText(0, 74, 6), "    7 ");
}

// For a locomotive the home column is 7, the last cell of the speed field, and for a function
// decoder it is 5, the cell of function 1.
TEST_F(BuildScreenTest, CursorGoesToTheFirstSlotsHomeColumn) {
    struct Case {
        char kind;
        uint16_t column;
    };
    for (const Case c : {Case{'L', 7}, Case{'F', 5}}) {
        settings.decoderSlots[0].kind = c.kind;
        // A position far from the expected one, so that the result can only come from BuildScreen.
        cursorRow = 12;
        cursorColumn = 40;
        BuildScreen();
        EXPECT_EQ(cursorRow, 3);
        EXPECT_EQ(cursorColumn, c.column) << c.kind;
    }
}

// The first switch takes the panel's first cell whatever its number, so switch 3 stands at column
// 0 and switch 4 at column 5. Drawing a switch moves the highlight to it, yet after the whole
// range is drawn it must rest on the first.
TEST_F(BuildScreenTest, HighlightEndsOnTheFirstSwitch) {
    settings.firstSwitch = 3;
    settings.lastSwitch = 40;
    BuildScreen();
    EXPECT_EQ(highlightedSwitch, 3);
    EXPECT_EQ(MemoryCellAttribute(6, 0), switchCurrentAttr);
    EXPECT_EQ(MemoryCellAttribute(6, 5), switchNumberAttr);
}

// With the first switch above the last, the range is empty. Silence matters too: ShowSwitch sounds
// for a number above the last switch, so trying to highlight switch 10 here would be heard.
TEST_F(BuildScreenTest, EmptySwitchRangeDrawsNoSwitch) {
    settings.firstSwitch = 10;
    settings.lastSwitch = 9;
    BuildScreen();
    EXPECT_EQ(MemoryRowText(6), std::string(80, ' '));
    EXPECT_TRUE(MemoryTakeSounds().empty());
}

// The field is a space and the time, cut to nine characters. 3723 is 1 * 3600 + 2 * 60 + 3, shown
// as 01:02:03. From 100 hours on the hours push the end out, and the largest value, 1193046 hours,
// leaves room for the first colon only.
TEST_F(ScreenTest, ClockField) {
    struct Case {
        uint32_t seconds;
        const char* shown;
    };
    const Case cases[] = {
        {0, " 00:00:00"},           {3723, " 01:02:03"}, {359999, " 99:59:59"},
        {360000, " 100:00:0"},  // 100 hours no longer fit: the first nine characters
        {4294967295u, " 1193046:"},
    };
    for (const Case& c : cases) {
        ShowClock(c.seconds);
        EXPECT_EQ(MemoryRowText(0, 57, 9), c.shown) << c.seconds;
        // No screen is built here, so 0x07 is the attribute of the untouched console and shows a
        // write outside the field.
        EXPECT_EQ(MemoryCellAttribute(0, 56), 0x07) << "nothing before column 57";
        EXPECT_EQ(MemoryCellAttribute(0, 66), 0x07) << "nothing after column 65";
        for (uint16_t col = 57; col < 66; ++col) EXPECT_EQ(MemoryCellAttribute(0, col), titleAttr);
    }
}

// Several bits can be set at once and the first match wins, in the order lost, silent, stop, halt.
// Without any of them the field shows Go.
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
        {0x300000, " Stop ", stateAlertAttr},   // stop wins over halt
        {0x0FFFFF, "  Go  ", stateNormalAttr},  // other bits mean nothing here
        // The line comes first: nothing the library holds of the layout is sure then.
        {TAMO_STATE_LOST, " Lost ", stateAlertAttr},
        {TAMO_STATE_SILENT, " Mute ", stateAlertAttr},
        {TAMO_STATE_LOST | TAMO_STATE_SILENT, " Lost ", stateAlertAttr},
        {TAMO_STATE_LOST | TAMO_STATE_STOPPED, " Lost ", stateAlertAttr},
        {TAMO_STATE_SILENT | TAMO_STATE_HALTED, " Mute ", stateAlertAttr},
    };
    for (const Case& c : cases) {
        fake_tamo::State().state = c.state;
        ShowState();
        EXPECT_EQ(MemoryRowText(0, 74, 6), c.shown) << c.state;
        for (uint16_t col = 74; col < 80; ++col)
            EXPECT_EQ(MemoryCellAttribute(0, col), c.attribute);
    }
    // The six cells end exactly at column 79, so one character more would run over into the next
    // row.
    EXPECT_EQ(MemoryRowText(1, 0, 1), " ") << "the field stays in row 0";
}

// A feedback channel of its own shows its line on the feedback title row, under the state field.
TEST_F(ScreenTest, FeedbackLineOfItsOwnChannel) {
    struct Case {
        const char* name;
        uint32_t feedback;  // handle of the feedback channel (the command channel is 1)
        uint32_t groups;    // lastSensorGroup
        uint32_t feedbackState;
        const char* shown;  // row 23, columns 74 to 79
        uint8_t attribute;
    };
    // Only a lost or silent line is shown here. A stopped state leaves the field blank in the
    // title row's colour, and so does a feedback channel with the same handle as the command
    // channel, whose state is already in row 0.
    const Case cases[] = {
        {"lost", 2, 8, TAMO_STATE_LOST, " Lost ", stateAlertAttr},
        {"silent", 2, 8, TAMO_STATE_SILENT, " Mute ", stateAlertAttr},
        {"lost wins", 2, 8, TAMO_STATE_LOST | TAMO_STATE_SILENT, " Lost ", stateAlertAttr},
        {"up again", 2, 8, TAMO_STATE_STOPPED, "      ", titleRowCell[1]},
        {"shared channel", 1, 8, TAMO_STATE_LOST, "      ", titleRowCell[1]},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feedbackChannel = c.feedback;
        settings.lastSensorGroup = c.groups;
        BuildScreen();
        fake_tamo::State().channelStates = {{c.feedback, c.feedbackState}};
        ShowState();
        EXPECT_EQ(MemoryRowText(23, 74, 6), c.shown);
        for (uint16_t col = 74; col < 80; ++col)
            EXPECT_EQ(MemoryCellAttribute(23, col), c.attribute);
        // The six cells start well to the right of the panel's title, which has to survive the
        // update.
        EXPECT_EQ(MemoryRowText(23, 31, 17), "Feedback encoders");
    }
    // The command line's own word stays in the state field, whatever the feedback line does.
    fake_tamo::State().state = 0;
    fake_tamo::State().channelStates = {{2, TAMO_STATE_LOST}};
    feedbackChannel = 2;
    ShowState();
    EXPECT_EQ(MemoryRowText(0, 74, 6), "  Go  ");
    EXPECT_EQ(MemoryRowText(23, 74, 6), " Lost ");
}

// Without a panel the field must not even be blanked in the title colour: the cells keep the
// attribute of the cleared screen.
TEST_F(ScreenTest, NoFeedbackPanelNoFeedbackLine) {
    feedbackChannel = 2;
    settings.lastSensorGroup = 0;
    BuildScreen();
    fake_tamo::State().channelStates = {{2, TAMO_STATE_LOST}};
    ShowState();
    // Row 23 stays as empty as the rest of the screen around it.
    EXPECT_EQ(MemoryRowText(23, 74, 6), "      ");
    for (uint16_t col = 74; col < 80; ++col) EXPECT_EQ(MemoryCellAttribute(23, col), clearCell[1]);
}

// A failure shown by ShowError stays for 2 s of the library clock, or until a key.
TEST_F(ScreenTest, ErrorNumberStaysUntilItsHoldEnds) {
    fake_tamo::State().state = TAMO_STATE_STOPPED;
    fake_tamo::State().time = 10013;
    ShowError(106);
    // The hold ends at 10013 + 2000 = 12013, in milliseconds of the library clock. At 12012 one is
    // left and the number still stands.
    EXPECT_EQ(ErrorHoldLeft(10013), 2000u);
    for (const uint32_t t : {10013u, 11000u, 12012u}) {
        fake_tamo::State().time = t;
        ShowState();
        EXPECT_EQ(MemoryRowText(0, 74, 6), "  106 ") << t;
        EXPECT_EQ(ErrorHoldLeft(t), 12013u - t);
    }
    fake_tamo::State().time = 12013;
    // 0 means that the hold is over but the number is still on the screen. The next ShowState
    // replaces it and clears the hold, after which ErrorHoldLeft returns UINT32_MAX for no hold at
    // all.
    EXPECT_EQ(ErrorHoldLeft(12013), 0u);
    ShowState();
    EXPECT_EQ(MemoryRowText(0, 74, 6), " Stop ");
    EXPECT_EQ(ErrorHoldLeft(12013), UINT32_MAX);
}

TEST_F(ScreenTest, KeyEndsTheHoldAndAcknowledgementsAreNotHeld) {
    fake_tamo::State().time = 500;
    ShowError(1105);
    EndErrorHold();
    ShowState();
    EXPECT_EQ(MemoryRowText(0, 74, 6), "  Go  ");
    // A successful Go shows 0, a successful Stop 1: the state follows at the next pass.
    for (const int32_t acknowledgement : {0, 1}) {
        ShowError(acknowledgement);
        // 0 and 1 start no hold, so ShowState overwrites them at once even though the clock has
        // not moved.
        EXPECT_EQ(ErrorHoldLeft(500), UINT32_MAX);
        ShowState();
        EXPECT_EQ(MemoryRowText(0, 74, 6), "  Go  ") << acknowledgement;
    }
    // A newer failure starts its own hold.
    ShowError(104);
    // This hold began at 500 and runs to 2500, so at 2499 it has one millisecond left.
    fake_tamo::State().time = 2499;
    ShowState();
    EXPECT_EQ(MemoryRowText(0, 74, 6), "  104 ");
}

// The value is right-aligned in five cells with a space behind it, and the result is cut to six
// characters. 12345 keeps its space, 123456 pushes it out, and longer numbers lose their last
// digits: 1234567 shows as 123456.
TEST_F(ScreenTest, ErrorField) {
    struct Case {
        int32_t value;
        const char* shown;
    };
    const Case cases[] = {
        {0, "    0 "},
        {1, "    1 "},
        {-1, "   -1 "},
        {12345, "12345 "},
        {123456, "123456"},
        {1234567, "123456"},
        {-2147483647 - 1, "-21474"},
    };
    for (const Case& c : cases) {
        ShowError(c.value);
        EXPECT_EQ(MemoryRowText(0, 74, 6), c.shown) << c.value;
        // ShowError uses the normal colour for failures too, and the alert colour appears only
        // with the words of ShowState.
        for (uint16_t col = 74; col < 80; ++col)
            EXPECT_EQ(MemoryCellAttribute(0, col), stateNormalAttr);
    }
    EXPECT_EQ(MemoryRowText(1, 0, 1), " ");
}

}  // namespace
