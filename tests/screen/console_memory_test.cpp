// The console operations on the memory grid: writes, fills, scrolling, modes, keys, sounds.
#include "console/console_memory.h"

#include <gtest/gtest.h>

#include <ostream>

#include "console/console.h"

namespace {

// Runs the console calls against a grid in memory and reads the result back through the Memory
// functions. UseMemoryConsole starts each console test with a fresh grid of blanks in attribute
// 0x07, with no keys, sounds or changes left over. Later tests cover the signal recorder,
// full-screen mode and the record of changed columns, which a test must empty before the write it
// wants to measure.
TEST(MemoryConsole, CellStringKeepsCharactersAndAttributes) {
    UseMemoryConsole();
    const uint8_t cells[] = {'A', 0x1F, 0xF9, 0x8C};
    // The length counts bytes, not cells: four bytes are two cells of character and attribute, so
    // column 12 stays untouched.
    VioWrtCellStr(cells, sizeof cells, 3, 10);
    EXPECT_EQ(MemoryCellCharacter(3, 10), 'A');
    EXPECT_EQ(MemoryCellAttribute(3, 10), 0x1F);
    EXPECT_EQ(MemoryCellCharacter(3, 11), 0xF9);
    EXPECT_EQ(MemoryCellAttribute(3, 11), 0x8C);
    EXPECT_EQ(MemoryCellCharacter(3, 12), ' ');
    EXPECT_EQ(MemoryCellAttribute(3, 12), 0x07);
}

TEST(MemoryConsole, CharacterStringKeepsAttributes) {
    UseMemoryConsole();
    const uint8_t attribute = 0x4E;
    // Five attributes cover columns 0 to 4 and the text fills 1 to 4, so column 0 shows a coloured
    // blank and column 5 keeps the default.
    VioWrtNAttr(&attribute, 5, 0, 0);
    VioWrtCharStr("Stop", 4, 0, 1);
    EXPECT_EQ(MemoryRowText(0, 0, 6), " Stop ");
    for (uint16_t c = 0; c < 5; ++c) EXPECT_EQ(MemoryCellAttribute(0, c), 0x4E) << c;
    EXPECT_EQ(MemoryCellAttribute(0, 5), 0x07);
}

TEST(MemoryConsole, AttributeOnlyKeepsCharacters) {
    UseMemoryConsole();
    // The array behind std::data lives until the end of this statement, long enough for the call
    // but not for a pointer kept beyond it.
    VioWrtCharStrAtt("0001", 4, 6, 0, std::data({uint8_t{0x1E}}));
    const uint8_t cyan = 0x03;
    VioWrtNAttr(&cyan, 4, 6, 0);
    EXPECT_EQ(MemoryRowText(6, 0, 4), "0001");
    EXPECT_EQ(MemoryRowAttributes(6, 0, 4), (std::vector<uint8_t>{3, 3, 3, 3}));
}

TEST(MemoryConsole, WritesRunOnToTheNextRowAndStopAtTheEnd) {
    UseMemoryConsole();
    const uint8_t cell[] = {'x', 0x70};
    // Here the count is in cells: two fill columns 78 and 79 of row 5, the other two go on at row
    // 6, column 0.
    VioWrtNCell(cell, 4, 5, 78);
    EXPECT_EQ(MemoryRowText(5, 78, 2), "xx");
    EXPECT_EQ(MemoryRowText(6, 0, 3), "xx ");
    // Starts on the last cell of the grid, so one of the 100 cells fits and the rest are dropped.
    VioWrtNCell(cell, 100, 33, 79);
    EXPECT_EQ(MemoryCellCharacter(33, 79), 'x');
    // Outside the grid nothing is written and nothing breaks.
    VioWrtNCell(cell, 10, 34, 0);
    VioWrtNCell(cell, 10, 0, 80);
    EXPECT_EQ(MemoryCellCharacter(0, 0), ' ');
    // A read outside the grid gives 0, which cannot be confused with a blank cell.
    EXPECT_EQ(MemoryCellCharacter(34, 0), 0);
}

TEST(MemoryConsole, ScrollUpOverTheWholeScreenFillsIt) {
    UseMemoryConsole();
    VioWrtCharStr("junk", 4, 12, 40);
    const uint8_t clear[] = {' ', 0x03};
    // The bounds and the line count of 255 are larger than the grid, so they are cut to it and
    // every row is replaced by the fill. Attribute 0x03 differs from the default, so an untouched
    // cell would show.
    VioScrollUp(0, 0, 255, 255, 255, clear);
    for (uint16_t r = 0; r < 34; ++r) {
        for (uint16_t c = 0; c < 80; ++c) {
            ASSERT_EQ(MemoryCellCharacter(r, c), ' ');
            ASSERT_EQ(MemoryCellAttribute(r, c), 0x03);
        }
    }
}

TEST(MemoryConsole, ScrollUpByOneLineMovesTheRegion) {
    UseMemoryConsole();
    VioWrtCharStr("row2", 4, 2, 0);
    VioWrtCharStr("row3", 4, 3, 0);
    const uint8_t fill[] = {'.', 0x07};
    // Top, left, bottom and right are 1, 0, 3, 3, all inclusive, then the number of lines. The
    // region is four columns wide, so the fill leaves column 4 of row 3 blank.
    VioScrollUp(1, 0, 3, 3, 1, fill);
    EXPECT_EQ(MemoryRowText(1, 0, 4), "row2");
    EXPECT_EQ(MemoryRowText(2, 0, 4), "row3");
    EXPECT_EQ(MemoryRowText(3, 0, 5), ".... ");
}

TEST(MemoryConsole, ModesReportEightyColumnsAndTheirRows) {
    UseMemoryConsole(25);
    VioModeInfo saved = {};
    saved.cb = 34;
    VioGetMode(&saved);
    EXPECT_EQ(saved.cb, 34);
    EXPECT_EQ(saved.col, 80);
    EXPECT_EQ(saved.row, 25);
    VioModeInfo mode = saved;
    mode.row = 34;
    mode.hres = 640;
    mode.vres = 480;
    VioSetMode(&mode);
    // The size field stays 0 here, and the row and column counts are filled in all the same.
    VioModeInfo now = {};
    VioGetMode(&now);
    EXPECT_EQ(now.row, 34);
    EXPECT_EQ(now.col, 80);
    VioSetMode(&saved);
    VioGetMode(&now);
    EXPECT_EQ(now.row, 25);
}

TEST(MemoryConsole, FontAndCursorRecordsAreKept) {
    UseMemoryConsole();
    VioFontInfo font = {14, 1, 8, 14, nullptr, 0};
    VioSetFont(&font);
    // The cell height starts at 0, so the 14 read back can only come from the font that was set.
    VioFontInfo read = {14, 0, 0, 0, nullptr, 0};
    VioGetFont(&read);
    EXPECT_EQ(read.cyCell, 14);
    VioCursorInfo cursor = {};
    VioGetCurType(&cursor);
    EXPECT_EQ(cursor.attr, 0);
    cursor.attr = 0xFFFF;
    VioSetCurType(&cursor);
    VioCursorInfo back = {};
    VioGetCurType(&back);
    EXPECT_EQ(back.attr, 0xFFFF);
    VioSetCurPos(7, 9);
    EXPECT_EQ(MemoryCursorRow(), 7);
    EXPECT_EQ(MemoryCursorColumn(), 9);
}

TEST(MemoryConsole, KeysComeInTheOrderQueued) {
    UseMemoryConsole();
    EXPECT_EQ(KbdKeyAvailable(), 0);
    // The queue holds bytes, not keys: 0 and 68 are one extended key and take two reads.
    MemoryQueueKeys({'5', 0, 68, 13});
    EXPECT_NE(KbdKeyAvailable(), 0);
    EXPECT_EQ(KbdReadKey(), '5');
    EXPECT_EQ(KbdReadKey(), 0);
    EXPECT_EQ(KbdReadKey(), 68);
    EXPECT_EQ(KbdReadKey(), 13);
    EXPECT_EQ(KbdKeyAvailable(), 0);
    // An empty queue does not hang the caller.
    EXPECT_EQ(KbdReadKey(), 0);
}

TEST(MemoryConsole, SoundsAndSleepsAreRecordedNotPlayed) {
    UseMemoryConsole();
    DosBeep(800, 30);
    DosBeep(400, 30);
    DosSleep(900);
    DosSleep(1);
    EXPECT_EQ(MemoryTakeSounds(),
              (std::vector<std::pair<uint32_t, uint32_t>>{{800, 30}, {400, 30}}));
    EXPECT_EQ(MemoryTakeSleeps(), (std::vector<uint32_t>{900, 1}));
    // Taking a list also empties it, so a second take shows only what was recorded since.
    EXPECT_TRUE(MemoryTakeSounds().empty());
    EXPECT_TRUE(MemoryTakeSleeps().empty());
}

TEST(MemoryConsole, ResetClearsEverything) {
    UseMemoryConsole();
    VioWrtCharStr("x", 1, 0, 0);
    MemoryQueueKeys({1, 2});
    DosBeep(1, 1);
    // This second call is the reset under test; the character, the two queued bytes and the beep
    // must all be gone.
    UseMemoryConsole();
    EXPECT_EQ(MemoryCellCharacter(0, 0), ' ');
    EXPECT_EQ(MemoryPendingKeys(), 0u);
    EXPECT_TRUE(MemoryTakeSounds().empty());
}

TEST(SignalRecorder, RecordsTheFirstSignalOnly) {
    InstallSignalRecorder();
    EXPECT_EQ(CaughtSignal(), 0);
    // raise returns after the handler has run in this thread, so the result can be checked without
    // waiting.
    raise(SIGHUP);
    raise(SIGINT);
    EXPECT_EQ(CaughtSignal(), SIGHUP);
    // Installing again also forgets the recorded signal; without that, SIGHUP would keep SIGQUIT
    // out below.
    InstallSignalRecorder();
    EXPECT_EQ(CaughtSignal(), 0);
    raise(SIGQUIT);
    EXPECT_EQ(CaughtSignal(), SIGQUIT);
    // Leaves no recorded signal behind for tests that run later in the same process.
    InstallSignalRecorder();
}

// A console without a terminal has no input that could end: waiting for keys that never come
// is not a hang-up.
TEST(SignalRecorder, NoTerminalNoHangUp) {
    InstallSignalRecorder();
    UseMemoryConsole();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(KbdKeyAvailable(), 0);
        EXPECT_EQ(KbdReadKey(), 0);
        DosSleep(1);
    }
    EXPECT_EQ(CaughtSignal(), 0);
}

}  // namespace

namespace {

// The 34-row mode of start-up and the saved mode of the end, for a terminal of 24 rows and
// for one that had 34 rows to begin with.
TEST(MemoryConsole, StartUpModeAndSavedModeEnterAndLeaveFullScreen) {
    // With 34 rows the saved mode and the new mode agree in rows and columns, so entering and
    // leaving full screen cannot depend on a change of the row count.
    for (const uint16_t rows : {uint16_t{24}, uint16_t{34}}) {
        UseMemoryConsole(rows);
        VioModeInfo saved = {};
        saved.cb = 34;
        VioGetMode(&saved);
        EXPECT_EQ(saved.row, rows);
        EXPECT_FALSE(MemoryFullScreen());
        VioModeInfo mode = saved;
        mode.row = 34;
        mode.hres = 640;
        mode.vres = 480;
        VioSetMode(&mode);
        EXPECT_TRUE(MemoryFullScreen()) << rows;
        VioModeInfo now = {};
        VioGetMode(&now);
        EXPECT_EQ(now.row, 34);
        VioSetMode(&saved);
        EXPECT_FALSE(MemoryFullScreen()) << rows;
        VioGetMode(&now);
        EXPECT_EQ(now.row, rows);
    }
}

}  // namespace

// Found by argument lookup, so at file scope like the type.
static std::ostream& operator<<(std::ostream& out, const MemoryRowChange& c) {
    // Printed as a half-open range: a change in columns 68 to 71 of row 0 reads "row 0 [68, 72)".
    return out << "row " << c.row << " [" << c.from << ", " << c.to << ")";
}

namespace {

// Which rows and columns a write changes: what the cells already held is no change, so an idle
// pass that draws the same fields again leaves nothing to send to the terminal.
struct ChangeCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; they use constants at
    // namespace scope or arrays made within the call.
    void (*write)();
    // In ascending row order with one span for each row; the end column is exclusive.
    std::vector<MemoryRowChange> expected;
};

// Every case starts from this grid, its changes already taken.
void PrepareChangeGrid() {
    UseMemoryConsole();
    VioWrtCharStrAtt("State:  Stop", 12, 0, 60, std::data({uint8_t{0x1E}}));
    VioWrtCharStrAtt("row2", 4, 2, 0, std::data({uint8_t{0x07}}));
    VioWrtCharStrAtt("row3", 4, 3, 0, std::data({uint8_t{0x07}}));
    // Must come last: it drops the changes made by the set-up writes, so that a case sees only its
    // own.
    MemoryTakeChangedRows();
}

const uint8_t kYellowOnBlue = 0x1E;
// The same as a cell of a fresh grid, so writing it over an empty area is no change.
const uint8_t kBlank[] = {' ', 0x07};

// "State:  Stop" starts at column 60. Writing "State:    Go" over it differs from the S at column
// 68 to the p at 71, hence {0, 68, 72}. In the one-line scroll, row 1 gains "row2", row 2 changes
// just its last digit, and row 3 loses "row3", hence the spans 0 to 4, 3 to 4 and 0 to 4.
const ChangeCase kChangeCases[] = {
    {"same text and attribute again",
     [] { VioWrtCharStrAtt("State:  Stop", 12, 0, 60, &kYellowOnBlue); },
     {}},
    {"same characters only", [] { VioWrtCharStr("State:  Stop", 12, 0, 60); }, {}},
    {"same attribute only", [] { VioWrtNAttr(&kYellowOnBlue, 12, 0, 60); }, {}},
    {"same cells",
     [] {
         VioWrtCellStr(std::data({uint8_t{'r'}, uint8_t{0x07}}), 2, 2, 0);
     },
     {}},
    {"blanks over blanks", [] { VioWrtNCell(kBlank, 80, 20, 0); }, {}},
    {"one word changed", [] { VioWrtCharStr("State:    Go", 12, 0, 60); }, {{0, 68, 72}}},
    {"first and last cell changed give the span between",
     [] { VioWrtCharStr("Xtate:  StoX", 12, 0, 60); },
     {{0, 60, 72}}},
    {"attribute changed, characters kept",
     [] { VioWrtNAttr(std::data({uint8_t{0x4E}}), 3, 0, 61); },
     {{0, 61, 64}}},
    {"a run into the next row",
     [] {
         VioWrtNCell(std::data({uint8_t{'x'}, uint8_t{0x70}}), 4, 5, 78);
     },
     {{5, 78, 80}, {6, 0, 2}}},
    {"clipped at the end of the grid",
     [] {
         VioWrtNCell(std::data({uint8_t{'x'}, uint8_t{0x70}}), 100, 33, 79);
     },
     {{33, 79, 80}}},
    {"outside the grid",
     [] {
         VioWrtNCell(std::data({uint8_t{'x'}, uint8_t{0x70}}), 10, 34, 0);
     },
     {}},
    {"scroll moves the region (\"row2\" and \"row3\" differ in one cell)",
     [] { VioScrollUp(1, 0, 3, 3, 1, kBlank); },
     {{1, 0, 4}, {2, 3, 4}, {3, 0, 4}}},
    {"scroll of blanks over blanks", [] { VioScrollUp(10, 0, 20, 79, 1, kBlank); }, {}},
    {"changed and changed back is still looked at",
     [] {
         // The second write restores the "op" of "Stop", yet the span is reported: changes are
         // noted as each write happens, not by comparing the grid when they are taken.
         VioWrtCharStr("Go", 2, 0, 70);
         VioWrtCharStr("op", 2, 0, 70);
     },
     {{0, 70, 72}}},
};

TEST(MemoryConsole, WritesChangeOnlyCellsThatDiffer) {
    for (const ChangeCase& c : kChangeCases) {
        PrepareChangeGrid();
        c.write();
        EXPECT_EQ(MemoryTakeChangedRows(), c.expected) << c.name;
    }
}

TEST(MemoryConsole, ChangesAreTakenOnce) {
    PrepareChangeGrid();
    VioWrtCharStr("Go", 2, 0, 70);
    VioWrtCharStr("!", 1, 30, 5);
    EXPECT_EQ(MemoryTakeChangedRows(), (std::vector<MemoryRowChange>{{0, 70, 72}, {30, 5, 6}}));
    EXPECT_TRUE(MemoryTakeChangedRows().empty());
    // The grid already holds "Go" here, so the same write that counted before now changes nothing.
    VioWrtCharStr("Go", 2, 0, 70);
    EXPECT_TRUE(MemoryTakeChangedRows().empty());
}

}  // namespace
