// The locomotive and turnout commands called directly: the cases no key reaches.
#include "link/link_control.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "console/key_decoder.h"
#include "fake_tamo.h"
#include "key_harness.h"
#include "screen/panel_state.h"

namespace {

using fake_tamo::Call;

// Calls the speed, function and turnout commands directly on a fake station and checks two
// results: the calls the fake recorded and the text or state the panel is left with. SetUp resets
// the program and then takes the calls, in that order, so that each test starts with an empty
// record. A test first sets the fake's answers, then calls a command, then takes the record or
// reads the row text.
class LinkControlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        key_harness::ResetProgram();
        fake_tamo::TakeCalls();
    }
};

// Slots count from 0, so 8 is the first index outside the eight. The whole record must be empty,
// which rules out queries as well as commands.
TEST_F(LinkControlTest, SlotsPastTheEightDoNothing) {
    ChangeLocSpeed(scan::kPgUp, 8);
    ChangeLocFunctions(key::kSpace, 8);
    SendLocSpeed(9, 5);
    SendLocFunctions(100, 1);
    EXPECT_TRUE(fake_tamo::TakeCalls().empty());
}

TEST_F(LinkControlTest, RefusedSpeedShowsTheNumber) {
    fake_tamo::State().controlStatus = 1002;
    SendLocSpeed(0, 5);
    // The number is right-aligned in five columns with a blank after it, so 1002 gives " 1002 "
    // and 104 gives "  104 ".
    EXPECT_EQ(key_harness::RowText(0, 74, 6), " 1002 ");
}

TEST_F(LinkControlTest, ChangeReadsBackBeforeItSends) {
    fake_tamo::State().speed[20] = 40;
    fake_tamo::State().functions[20] = 1;
    ChangeLocSpeed(scan::kPgDn, 1);
    std::vector<Call> relevant;
    for (const Call& c : fake_tamo::TakeCalls()) {
        if (c.name == "TamoQueryLocSpeed" || c.name == "TamoQueryLocFunction" ||
            c.name.rfind("TamoControl", 0) == 0)
            relevant.push_back(c);
    }
    // Fatal, because begin() + 4 below would run past the end of a shorter list.
    ASSERT_GE(relevant.size(), 4u);
    // Just the order of the first four matters: both reads, then both commands, with speed 40
    // stepped down to 39.
    const std::vector<Call> head(relevant.begin(), relevant.begin() + 4);
    const std::vector<Call> expected = {{"TamoQueryLocSpeed", {1, 20}},
                                        {"TamoQueryLocFunction", {1, 20}},
                                        {"TamoControlLocSpeed", {1, 20, 39, 0, 0}},
                                        {"TamoControlLocFunction", {1, 20, 1, 0}}};
    EXPECT_EQ(head, expected);
}

// A key steps a decoder only from what the station has: before the read of the slot's address
// is in, nothing is sent and the state field says that the station has not answered.
TEST_F(LinkControlTest, KeysOnADecoderNotYetReadSendNothing) {
    struct Case {
        const char* name;
        void (*key)();
    };
    const Case cases[] = {
        {"PgUp", [] { ChangeLocSpeed(scan::kPgUp, 1); }},
        {"PgDn", [] { ChangeLocSpeed(scan::kPgDn, 1); }},
        {"Space", [] { ChangeLocFunctions(key::kSpace, 1); }},
        {"Ins", [] { ChangeLocFunctions(scan::kIns, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so each key needs its own reset; otherwise the 104
        // left by the previous key would satisfy the check.
        key_harness::ResetProgram();
        fake_tamo::State().unread.insert(20);
        fake_tamo::State().speed[20] = 0;
        fake_tamo::TakeCalls();
        c.key();
        EXPECT_TRUE(fake_tamo::TakeControls().empty());
        EXPECT_EQ(key_harness::RowText(0, 74, 6), "  104 ");
    }
}

// A key with no function of its own still sends one command, with bits 5 as they were read.
TEST_F(LinkControlTest, OtherKeyCodeSendsTheBitsUnchanged) {
    fake_tamo::State().functions[10] = 5;
    ChangeLocFunctions(99, 0);
    EXPECT_EQ(fake_tamo::TakeControls(),
              (std::vector<Call>{{"TamoControlLocFunction", {1, 10, 5, 0}}}));
}

TEST_F(LinkControlTest, FunctionDecoderCursorOffAFunctionChangesNoBit) {
    // With kind 'F' the cursor position matters for Space; here it is on no function, so bits 6 go
    // out as they were.
    settings.decoderSlots[0].kind = 'F';
    cursorRow = 3;
    cursorColumn = 9;
    fake_tamo::State().functions[10] = 6;
    ChangeLocFunctions(key::kSpace, 0);
    EXPECT_EQ(fake_tamo::TakeControls(),
              (std::vector<Call>{{"TamoControlLocFunction", {1, 10, 6, 0}}}));
}

TEST_F(LinkControlTest, AcceptedSwitchIsRecordedAndHighlighted) {
    SetSwitch(40, 0xFF);
    // The recorded byte is 3, not the 0xFF passed in.
    EXPECT_EQ(switchState[40], 3);
    EXPECT_EQ(highlightedSwitch, 40);
}

TEST_F(LinkControlTest, RefusedSwitchKeepsItsByteAndDrawing) {
    switchState[40] = 3;
    // Differs from 40, so a highlight that moved in spite of the refusal would show.
    highlightedSwitch = 1;
    fake_tamo::State().controlStatus = 105;
    SetSwitch(40, 0);
    EXPECT_EQ(switchState[40], 3);
    EXPECT_EQ(highlightedSwitch, 1);
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "  105 ");
}

}  // namespace
