// Which library calls each key makes, and where the cursor, the prompt and the end request go.
#include "control/handle_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "config/settings.h"
#include "console/key_decoder.h"
#include "control/sweep_message.h"
#include "key_harness.h"
#include "screen/panel_state.h"
#include "screen/screen_constants.h"
#include "tamo.h"

namespace {

using fake_tamo::Call;
using key_harness::HandleQueuedKeys;
using key_harness::QueueKeys;
using key_harness::TakeSounds;
using Sounds = std::vector<std::pair<uint32_t, uint32_t>>;

// Feeds key bytes to the program's key handling and checks everything a key can change: the
// library calls, the cursor, the settings, the screen rows and the sounds. A test puts the global
// state in place, queues bytes, lets HandleQueuedKeys work them off, and compares what the fake
// library and the screen then hold. Extended keys are two bytes, kExt and a scan code. Recorded
// calls and sounds are taken out when read, so tests that check calls empty the record after
// preparing. Most behaviour is listed in case tables whose prepare functions run inside the test,
// after the fixture's reset.
constexpr uint8_t kExt = key::kExtended;
constexpr uint8_t kNoCommandKey = 140;  // a scan code no keyboard command uses
constexpr uint16_t kDecoderRow = 3;
constexpr uint16_t kPromptRow = 22;
const Sounds kErrorBeep = {{800, 30}, {400, 30}};

// These builders spell out the complete argument list the fake library records, so a comparison
// also fails on a wrong argument that has no parameter here, such as the leading 1.
Call Speed(int64_t address, int64_t speed) {
    return {"TamoControlLocSpeed", {1, address, speed, 0, 0}};
}
Call Functions(int64_t address, int64_t bits) {
    return {"TamoControlLocFunction", {1, address, bits, 0}};
}
// The extra argument is 0 for ordinary switches. Among the cases here only switch 256 is sent with
// another value, 250.
Call Turnout(int64_t number, int64_t value, int64_t extra = 0) {
    return {"TamoControlTurnout", {1, number, value, extra}};
}
Call Go() {
    return {"TamoGo", {1}};
}
Call Stop() {
    return {"TamoStop", {1}};
}
// A row's text filled to 80 columns with blanks.
std::string Padded(std::string text) {
    // resize also cuts a longer text, so the expected row is exactly as wide as the 80 columns
    // read from the screen.
    text.resize(80, ' ');
    return text;
}

// The switch panel starts at row 6 with 16 switches to a row, each 5 columns wide. With
// firstSwitch 1, switch 12 has offset 11 and lies at row 6, column 55. The range must be set
// before this is called, and number must not be below firstSwitch, as the subtraction is unsigned.
// Only the cursor moves; the highlight is left alone.
void PutCursorOnSwitch(uint32_t number) {
    const uint32_t offset = number - settings.firstSwitch;
    cursorRow = static_cast<uint16_t>(6 + offset / 16);
    cursorColumn = static_cast<uint16_t>((offset % 16) * 5);
}

// Slots count from 0 and are 10 columns wide. Offset 7 is the cursor's place in a slot of kind L;
// in one of kind F, offsets 5 to 8 are F1 to F4.
void PutCursorOnSlot(unsigned slot, unsigned offset) {
    cursorRow = kDecoderRow;
    cursorColumn = static_cast<uint16_t>(10 * slot + offset);
}

// Tests that do not place the cursor themselves rely on where the reset leaves it: row 3, column
// 7, on the first decoder slot.
class KeyTest : public ::testing::Test {
  protected:
    // Sounds are emptied last, so that nothing made before or during the reset is counted as the
    // test's own.
    void SetUp() override {
        key_harness::ResetProgram();
        TakeSounds();
    }
};

// --- What reaches the layout ---

struct ControlCase {
    // The name becomes part of the test's name, so it must be unique within its table and use only
    // letters and figures.
    const char* name;
    friend void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }
    // The case tables are built before any test runs, so a case cannot set state directly. It
    // carries a function that does so once the fixture has reset the program.
    std::function<void()> prepare;
    std::vector<uint8_t> keys;
    std::vector<Call> controls;
};

class KeyControls : public KeyTest, public ::testing::WithParamInterface<ControlCase> {};

// prepare comes before TakeCalls, so calls caused by the preparation are not charged to the key.
// The controls are compared as a list, which fixes their order as well: a speed change sends the
// speed first and then the function bits.
TEST_P(KeyControls, SendsExactly) {
    const ControlCase& c = GetParam();
    c.prepare();
    fake_tamo::TakeCalls();
    for (uint8_t b : c.keys) QueueKeys({b});
    // None of these keys may end the program, so the handler has to return false.
    EXPECT_FALSE(HandleQueuedKeys());
    EXPECT_EQ(fake_tamo::TakeControls(), c.controls);
}

// Address 10 is the default address of the first slot, where the cursor stands after the reset, so
// no cursor needs to be placed. The key handling takes its starting speed and bits from this
// library state.
auto LocoAt10(int32_t speed, uint32_t bits = 0) {
    return [=] {
        fake_tamo::State().speed[10] = speed;
        fake_tamo::State().functions[10] = bits;
    };
}

// Function n lies at offset 4 + n and has bit value 1 << n, so offset 5 is F1 with value 2 and
// offset 8 is F4 with value 16.
auto FunctionSlot0At(unsigned offset, uint32_t bits) {
    return [=] {
        settings.decoderSlots[0].kind = 'F';
        PutCursorOnSlot(0, offset);
        fake_tamo::State().functions[10] = bits;
    };
}

// stored is the switch's byte before the key. Bit 0 says thrown, so 2 is straight and 3 is thrown.
auto OnSwitch(uint32_t number, uint8_t stored = 0) {
    return [=] {
        PutCursorOnSwitch(number);
        switchState[number] = stored;
    };
}

// The [=] capture copies the function object, although the parameter is a reference. This matters
// because the argument is a temporary that is gone by the time the test calls the lambda.
auto Stopped(const std::function<void()>& then) {
    return [=] {
        fake_tamo::State().state = TAMO_STATE_STOPPED;
        then();
    };
}

// Function keys change one bit and send the whole set: Del on F3 turns 0x1F into 0x17 by clearing
// 8. At the speed limits the unchanged speed is still sent. For switches the value is 2 plus the
// new bit 0, so a stored 1 toggles to 2 and a stored 2 to 3. Ins and PgUp set a function, Del and
// PgDn clear it. While a number is being typed, Enter only finishes the selection, and a second
// Enter is needed to operate the switch.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyControls,
    ::testing::Values(
        // Speed steps pass over 0 and stop at the ends; the bits follow unchanged.
        ControlCase{
            "PgUpFromZero", LocoAt10(0), {kExt, scan::kPgUp}, {Speed(10, 1), Functions(10, 0)}},
        ControlCase{
            "PgDnFromZero", LocoAt10(0), {kExt, scan::kPgDn}, {Speed(10, -1), Functions(10, 0)}},
        ControlCase{
            "PgDnFromPlusOne", LocoAt10(1), {kExt, scan::kPgDn}, {Speed(10, -1), Functions(10, 0)}},
        ControlCase{"PgUpFromMinusOne",
                    LocoAt10(-1),
                    {kExt, scan::kPgUp},
                    {Speed(10, 1), Functions(10, 0)}},
        ControlCase{
            "PgUpFrom126", LocoAt10(126), {kExt, scan::kPgUp}, {Speed(10, 127), Functions(10, 0)}},
        ControlCase{
            "PgUpAtTop", LocoAt10(127, 1), {kExt, scan::kPgUp}, {Speed(10, 127), Functions(10, 1)}},
        ControlCase{"PgDnAtBottom",
                    LocoAt10(-127),
                    {kExt, scan::kPgDn},
                    {Speed(10, -127), Functions(10, 0)}},
        ControlCase{"PgUpKeepsLight",
                    LocoAt10(5, 1),
                    {kExt, scan::kPgUp},
                    {Speed(10, 6), Functions(10, 1)}},
        // The light of a locomotive: only the function bits go out.
        ControlCase{"SpaceTogglesLight", LocoAt10(5, 0), {' '}, {Functions(10, 1)}},
        ControlCase{"EnterTogglesLightOff", LocoAt10(5, 1), {key::kEnter}, {Functions(10, 0)}},
        ControlCase{"InsSetsLight", LocoAt10(5, 0), {kExt, scan::kIns}, {Functions(10, 1)}},
        ControlCase{"DelClearsLight", LocoAt10(5, 1), {kExt, scan::kDel}, {Functions(10, 0)}},
        // A function decoder: offset 7 is F3, bit value 8.
        ControlCase{"SpaceOnF3", FunctionSlot0At(7, 0), {' '}, {Functions(10, 8)}},
        ControlCase{"DelOnF3", FunctionSlot0At(7, 0x1F), {kExt, scan::kDel}, {Functions(10, 0x17)}},
        ControlCase{"InsOnF3", FunctionSlot0At(7, 0), {kExt, scan::kIns}, {Functions(10, 8)}},
        ControlCase{"PgUpOnF1", FunctionSlot0At(5, 0), {kExt, scan::kPgUp}, {Functions(10, 2)}},
        ControlCase{"PgDnOnF4", FunctionSlot0At(8, 0x10), {kExt, scan::kPgDn}, {Functions(10, 0)}},
        // Stop: Enter starts the layout, Space still operates.
        ControlCase{"EnterInStopOnDecoder", Stopped(LocoAt10(0)), {key::kEnter}, {Go()}},
        ControlCase{"EnterInStopOnSwitch", Stopped(OnSwitch(12)), {key::kEnter}, {Go()}},
        ControlCase{"SpaceInStopOnDecoder", Stopped(LocoAt10(0)), {' '}, {Functions(10, 1)}},
        ControlCase{"SpaceInStopOnSwitch", Stopped(OnSwitch(12)), {' '}, {Turnout(12, 3)}},
        // Switches: only bit 0 of the stored byte counts, bit 1 is always sent.
        ControlCase{"SpaceThrows", OnSwitch(12, 2), {' '}, {Turnout(12, 3)}},
        ControlCase{"EnterStraightens", OnSwitch(12, 3), {key::kEnter}, {Turnout(12, 2)}},
        ControlCase{"EnterOnReportedThrown", OnSwitch(12, 1), {key::kEnter}, {Turnout(12, 2)}},
        ControlCase{"InsThrows", OnSwitch(7), {kExt, scan::kIns}, {Turnout(7, 3)}},
        ControlCase{"DelStraightens", OnSwitch(7, 3), {kExt, scan::kDel}, {Turnout(7, 2)}},
        ControlCase{
            "Switch256GetsItsOnTime", OnSwitch(256), {kExt, scan::kIns}, {Turnout(256, 3, 250)}},
        ControlCase{"Switch255Not", OnSwitch(255), {kExt, scan::kIns}, {Turnout(255, 3)}},
        // Go and Stop.
        ControlCase{"EscStops", LocoAt10(0), {key::kEsc}, {Stop()}},
        ControlCase{"GGoes", LocoAt10(0), {'G'}, {Go()}},
        ControlCase{"gGoes", OnSwitch(3), {'g'}, {Go()}},
        // Stopping several locomotives: only slots of kind L get speed 0.
        ControlCase{"CtrlHomeStopsUpToSlot",
                    [] {
                        // Slot 1 has address 20, so making it a function decoder leaves 10, 30 and
                        // 40 of slots 0 to 3. The slot under the cursor is included.
                        settings.decoderSlots[1].kind = 'F';
                        PutCursorOnSlot(3, 7);
                    },
                    {kExt, scan::kCtrlHome},
                    {Speed(10, 0), Speed(30, 0), Speed(40, 0)}},
        ControlCase{"CtrlEndStopsFromSlot",
                    [] {
                        // Slot 6 has address 70 and drops out, so going from slot 3 to the last
                        // slot gives 40, 50, 60 and 80.
                        settings.decoderSlots[6].kind = 'F';
                        PutCursorOnSlot(3, 7);
                    },
                    {kExt, scan::kCtrlEnd},
                    {Speed(40, 0), Speed(50, 0), Speed(60, 0), Speed(80, 0)}},
        // Keys that send nothing.
        ControlCase{"KindChange", LocoAt10(0), {'F', 'l', 'f', 'L'}, {}},
        ControlCase{"AddressChange",
                    LocoAt10(0),
                    {kExt, scan::kCtrlPgUp, kExt, scan::kCtrlPgDn, kExt, scan::kCtrlPgDn},
                    {}},
        ControlCase{"UnknownKeys", LocoAt10(0), {'x', kExt, scan::kF9, kExt, scan::kF11, 'q'}, {}},
        ControlCase{"TypedNumberSelectsOnly", LocoAt10(0), {'5', key::kEnter}, {}},
        ControlCase{"TypedNumberThenEnterOperates",
                    LocoAt10(0),
                    {'5', key::kEnter, key::kEnter},
                    {Turnout(5, 3)}},
        ControlCase{"KindOnSwitchPanelIgnored", OnSwitch(3), {'F', 'L'}, {}}),
    [](const ::testing::TestParamInfo<ControlCase>& p) { return p.param.name; });

// --- Sweeps ---

struct SweepCase {
    const char* name;
    friend void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }
    uint32_t cursorSwitch;
    uint8_t scan;
    // Both ends are included, so a sweep covers to - from + 1 switches.
    uint32_t from, to;
};

class Sweep : public KeyTest, public ::testing::WithParamInterface<SweepCase> {};

// The calls go out in ascending order for both keys: Ctrl+Home on switch 10 starts at 1 and ends
// at 10. The pending count is set by hand, as the test plays the part of the wire.
TEST_P(Sweep, SetsTheRangeStraightAndLeavesTheHighlightOnTheCursor) {
    const SweepCase& c = GetParam();
    // The range has to be set first, because PutCursorOnSwitch works from firstSwitch.
    settings.firstSwitch = 1;
    settings.lastSwitch = 16;
    PutCursorOnSwitch(c.cursorSwitch);
    fake_tamo::TakeCalls();
    // The library has taken them all; none is on the wire yet.
    fake_tamo::State().turnoutsPending = c.to - c.from + 1;
    QueueKeys({kExt, c.scan});
    HandleQueuedKeys();
    std::vector<Call> expected;
    for (uint32_t m = c.from; m <= c.to; ++m) expected.push_back(Turnout(m, 2));
    EXPECT_EQ(fake_tamo::TakeControls(), expected);
    // With Ctrl+End the last switch sent is 16, yet the highlight must stay on the switch the
    // cursor is on.
    EXPECT_EQ(highlightedSwitch, c.cursorSwitch);
    // The bytes are already 2 while the turnouts still wait, because they are set once the library
    // accepts the call and not when the command leaves.
    for (uint32_t m = c.from; m <= c.to; ++m) EXPECT_EQ(switchState[m], 2) << m;
    // The message stays while they wait, with how many are left, and follows the count.
    const std::string message = "Switches " + std::to_string(c.from) + " to " +
                                std::to_string(c.to) + " being set straight . . . wait . . ";
    EXPECT_EQ(key_harness::RowText(kPromptRow, 0, 80),
              Padded(message + std::to_string(c.to - c.from + 1) + " left"));
    EXPECT_EQ(key_harness::AttributeAt(kPromptRow, 0), promptCell[1]);
    fake_tamo::State().turnoutsPending = 1;
    // Each call reads the pending count anew and rewrites the message. The padded comparison
    // catches figures left over when the count gets shorter.
    ShowSweepProgress();
    EXPECT_EQ(key_harness::RowText(kPromptRow, 0, 80), Padded(message + "1 left"));
    // When the last has left, the whole prompt row is erased.
    fake_tamo::State().turnoutsPending = 0;
    ShowSweepProgress();
    EXPECT_FALSE(SweepMessageUp());
    EXPECT_EQ(key_harness::RowText(kPromptRow, 0, 80), std::string(80, ' '));
    // The message is 58 characters long at most here, so column 60 lies behind it. This checks
    // that the attribute is the title row's again beyond the text too.
    EXPECT_EQ(key_harness::AttributeAt(kPromptRow, 60), titleRowCell[1]);
}

// Keys work while a sweep's turnouts wait: the switch prompt takes the row, and the message
// comes back when the prompt is gone; Esc stops at once.
TEST_F(KeyTest, KeysWorkWhileASweepWaitsAndItsMessageComesBackAfterThePrompt) {
    settings.firstSwitch = 1;
    settings.lastSwitch = 16;
    PutCursorOnSwitch(1);
    fake_tamo::State().turnoutsPending = 16;
    // Ctrl+End on switch 1 starts a sweep over all 16 switches, and the two figures then open the
    // prompt on the same row.
    QueueKeys({kExt, scan::kCtrlEnd, '1', '2'});
    HandleQueuedKeys();
    // While the prompt is open, the progress update must not write over it.
    ShowSweepProgress();
    EXPECT_EQ(key_harness::RowText(kPromptRow, 0, 16), "Select switch 12");
    QueueKeys({key::kEnter});  // to switch 12, not operating it
    HandleQueuedKeys();
    // This drops the 16 turnout calls of the sweep, so that the check after Esc sees the Stop
    // alone.
    fake_tamo::TakeCalls();
    ShowSweepProgress();
    EXPECT_EQ(key_harness::RowText(kPromptRow, 0, 80),
              Padded("Switches 1 to 16 being set straight . . . wait . . 16 left"));
    QueueKeys({key::kEsc});
    HandleQueuedKeys();
    EXPECT_EQ(fake_tamo::TakeControls(), std::vector<Call>{Stop()});
    fake_tamo::State().turnoutsPending = 0;
    ShowSweepProgress();
    EXPECT_EQ(key_harness::RowText(kPromptRow, 0, 80), std::string(80, ' '));
}

INSTANTIATE_TEST_SUITE_P(Cases, Sweep,
                         ::testing::Values(SweepCase{"CtrlEndFrom10", 10, scan::kCtrlEnd, 10, 16},
                                           SweepCase{"CtrlHomeTo10", 10, scan::kCtrlHome, 1, 10},
                                           SweepCase{"CtrlEndOnLast", 16, scan::kCtrlEnd, 16, 16}),
                         [](const ::testing::TestParamInfo<SweepCase>& p) { return p.param.name; });

// Status 105 stands for a refused command. The byte stays 2 instead of becoming 3, so it goes on
// showing what was last accepted. The number appears at the right end of the top row,
// right-aligned in five columns with a blank behind it.
TEST_F(KeyTest, RefusedSwitchKeepsItsByteAndShowsTheNumber) {
    PutCursorOnSwitch(12);
    switchState[12] = 2;
    fake_tamo::State().controlStatus = 105;
    QueueKeys({' '});
    HandleQueuedKeys();
    EXPECT_EQ(switchState[12], 2);
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "  105 ");
}

// The status field is rewritten by each command: 1 after an Esc that worked, then 104 when Go is
// refused.
TEST_F(KeyTest, EscShowsOneAndAFailedGoShowsItsNumber) {
    QueueKeys({key::kEsc});
    HandleQueuedKeys();
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "    1 ");
    fake_tamo::State().controlStatus = 104;
    QueueKeys({'G'});
    HandleQueuedKeys();
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "  104 ");
}

// --- The prompt ---

struct PromptCase {
    const char* name;
    friend void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }
    std::vector<uint8_t> keys;
    // 0 means that no number is being typed, which is why cases ending in 0 expect a blank prompt.
    uint32_t number;   // selectNumber afterwards
    // The text must be exactly 20 characters long, blanks included, because it is compared with 20
    // columns of the screen.
    const char* text;  // prompt row afterwards, first 20 characters
    Sounds sounds;
};

class Prompt : public KeyTest, public ::testing::WithParamInterface<PromptCase> {};

// No Enter is needed to see the prompt: each figure updates both selectNumber and the row at once.
TEST_P(Prompt, ShowsTheLastThreeFigures) {
    const PromptCase& c = GetParam();
    for (uint8_t b : c.keys) QueueKeys({b});
    HandleQueuedKeys();
    EXPECT_EQ(selectNumber, c.number);
    EXPECT_EQ(key_harness::RowText(kPromptRow, 0, 20), c.text);
    EXPECT_EQ(TakeSounds(), c.sounds);
}

// A figure is appended by multiplying by ten and keeping the last three figures, so 123 and 4 give
// 234. 100 and 0 give 000, which is the same as no prompt. Backspace drops the last figure: 42
// becomes 4, and 4 becomes 0, which closes the prompt with the error beep. 300 lies beyond the
// default last switch, 256, and is refused on Enter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Prompt,
    ::testing::Values(
        PromptCase{"One", {'1'}, 1, "Select switch 1     ", {}},
        PromptCase{"OneTwoThree", {'1', '2', '3'}, 123, "Select switch 123   ", {}},
        PromptCase{
            "FourthFigurePushesTheFirstOut", {'1', '2', '3', '4'}, 234, "Select switch 234   ", {}},
        PromptCase{"ThousandErases", {'1', '0', '0', '0'}, 0, "                    ", {}},
        PromptCase{"LeadingZeroErases", {'0'}, 0, "                    ", {}},
        PromptCase{
            "BackspaceDropsAFigure", {'4', '2', key::kBackspace}, 4, "Select switch 4     ", {}},
        PromptCase{"BackspaceOnLastFigureBeeps",
                   {'4', key::kBackspace},
                   0,
                   "                    ",
                   kErrorBeep},
        PromptCase{"BackspaceWithoutPromptBeeps",
                   {key::kBackspace},
                   0,
                   "                    ",
                   kErrorBeep},
        PromptCase{
            "OutOfRangeBeeps", {'3', '0', '0', key::kEnter}, 0, "                    ", kErrorBeep},
        PromptCase{"OtherKeyErasesSilently", {'1', '2', key::kTab}, 0, "                    ", {}},
        PromptCase{"ExtendedKeyErasesSilently",
                   {'1', '2', kExt, scan::kF1},
                   0,
                   "                    ",
                   {}}),
    [](const ::testing::TestParamInfo<PromptCase>& p) { return p.param.name; });

// The prompt's colour covers columns 0 to 19, whatever the length of the number. Erasing goes
// further than that, so the check after Esc looks at column 34, the last of the 35 cells.
TEST_F(KeyTest, PromptTextLiesOnThePromptCell) {
    QueueKeys({'7'});
    HandleQueuedKeys();
    EXPECT_EQ(key_harness::AttributeAt(kPromptRow, 0), promptCell[1]);
    EXPECT_EQ(key_harness::AttributeAt(kPromptRow, 19), promptCell[1]);
    QueueKeys({key::kEsc});  // a normal key erases 35 cells
    HandleQueuedKeys();
    EXPECT_EQ(key_harness::AttributeAt(kPromptRow, 34), titleRowCell[1]);
}

// Switch 5 has offset 4 in the first switch row, which gives row 6, column 4 * 5 = 20. The
// highlight follows the cursor, and the number is cleared so that the next figure starts a new
// one.
TEST_F(KeyTest, TypedNumberMovesTheCursorWithoutOperating) {
    QueueKeys({'5', key::kEnter});
    HandleQueuedKeys();
    EXPECT_EQ(cursorRow, 6);
    EXPECT_EQ(cursorColumn, 20);
    EXPECT_EQ(highlightedSwitch, 5);
    EXPECT_EQ(selectNumber, 0u);
}

// The cursor stays where the reset put it, and the refused number does not move it to the nearest
// valid switch.
TEST_F(KeyTest, TypedNumberOutOfRangeLeavesTheCursor) {
    QueueKeys({'3', '0', '0', key::kEnter});
    HandleQueuedKeys();
    EXPECT_EQ(cursorRow, kDecoderRow);
    EXPECT_EQ(cursorColumn, 7);
}

// A key that closes the prompt is not used up by doing so: Tab also makes its normal move, from
// column 7 to 17.
TEST_F(KeyTest, TypedNumberThenTabErasesAndMoves) {
    QueueKeys({'1', '2', key::kTab});
    HandleQueuedKeys();
    EXPECT_EQ(selectNumber, 0u);
    EXPECT_EQ(cursorColumn, 17);
}

// --- The end ---

struct EndCase {
    const char* name;
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
    std::vector<uint8_t> keys;
    bool ends;
    // This is looked at only when the program goes on, since a confirmed end returns before the
    // pending state matters.
    bool requested;
};

class EndConfirmation : public KeyTest, public ::testing::WithParamInterface<EndCase> {};

// F10 and F12 count as the same request, so either one confirms the other. Any key in between
// withdraws it, even one without a command, and the next F10 is then a first press again.
TEST_P(EndConfirmation, NeedsTwoPressesInARow) {
    const EndCase& c = GetParam();
    for (uint8_t b : c.keys) QueueKeys({b});
    EXPECT_EQ(HandleQueuedKeys(), c.ends);
    if (!c.ends) {
        EXPECT_EQ(endRequested, c.requested);
        // A pending request shows only in the colour of the F12 label on row 33; its text is the
        // same in both states.
        EXPECT_EQ(key_harness::AttributeAt(33, 71), c.requested ? endPendingAttr : keyLineCell[1]);
        EXPECT_EQ(key_harness::RowText(33, 71, 8), " F12=end");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndConfirmation,
    ::testing::Values(
        EndCase{"F10F12", {kExt, scan::kF10, kExt, scan::kF12}, true, false},
        EndCase{"F12F12", {kExt, scan::kF12, kExt, scan::kF12}, true, false},
        EndCase{"F10Alone", {kExt, scan::kF10}, false, true},
        EndCase{"SpaceCancels", {kExt, scan::kF10, ' '}, false, false},
        EndCase{"ExtendedKeyCancels", {kExt, scan::kF10, kExt, scan::kRight}, false, false},
        EndCase{"UnknownKeyCancels", {kExt, scan::kF10, kExt, scan::kF9}, false, false},
        EndCase{
            "F10SpaceF10RequestsAgain", {kExt, scan::kF10, ' ', kExt, scan::kF10}, false, true}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return p.param.name; });

// The first press has a sound of its own, different from the error beep.
TEST_F(KeyTest, FirstEndRequestSounds) {
    QueueKeys({kExt, scan::kF10});
    HandleQueuedKeys();
    EXPECT_EQ(TakeSounds(), (Sounds{{1000, 300}}));
}

TEST_F(KeyTest, KeysWithoutCommandBeep) {
    // The first entry names its type because nested braces alone give the compiler nothing to
    // deduce the list's element type from.
    for (std::initializer_list<uint8_t> key : {std::initializer_list<uint8_t>{kExt, scan::kF9},
                                               {kExt, scan::kF11},
                                               {'x'},
                                               {'Q'},
                                               {kExt, kNoCommandKey}}) {
        QueueKeys(key);
        HandleQueuedKeys();
        // Taking the sounds inside the loop means that each key must make exactly one error beep,
        // with none carried over from the key before.
        EXPECT_EQ(TakeSounds(), kErrorBeep);
    }
    // A key whose place does not hold is silent.
    PutCursorOnSwitch(3);
    // Ctrl+PgDn is a real command, but it changes a decoder address and has no effect on the
    // switch panel.
    QueueKeys({kExt, scan::kCtrlPgDn});
    HandleQueuedKeys();
    EXPECT_EQ(TakeSounds(), Sounds{});
}

// --- The cursor ---

struct MoveCase {
    const char* name;
    friend void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }
    std::function<void()> prepare;
    std::vector<uint8_t> keys;
    // The place expected after the last key, as screen row and column counted from 0.
    uint16_t row, column;
};

class CursorMove : public KeyTest, public ::testing::WithParamInterface<MoveCase> {};

// Silence is checked for every case, including those where the cursor cannot move: reaching an
// edge is not an error.
TEST_P(CursorMove, EndsAt) {
    const MoveCase& c = GetParam();
    c.prepare();
    for (uint8_t b : c.keys) QueueKeys({b});
    HandleQueuedKeys();
    EXPECT_EQ(cursorRow, c.row);
    EXPECT_EQ(cursorColumn, c.column);
    EXPECT_EQ(TakeSounds(), Sounds{});
}

auto Slot(unsigned slot, unsigned offset) {
    return [=] { PutCursorOnSlot(slot, offset); };
}
// The position is worked out when the lambda runs, not when the table is built, so a range set
// just before by Range is taken into account.
auto SwitchAt(uint32_t number) {
    return [=] { PutCursorOnSwitch(number); };
}
auto FunctionSlots(std::initializer_list<unsigned> slots, const std::function<void()>& then) {
    // The list is copied into a vector because an initializer_list does not own its elements.
    // Captured as it is, it would point at an array that no longer exists when the test runs.
    std::vector<unsigned> list(slots);
    return [=] {
        for (unsigned s : list) settings.decoderSlots[s].kind = 'F';
        then();
    };
}
// The range is set before then() is called. SwitchAt(40) in the range 33 to 64 has offset 7 and
// lands on column 35; with the order turned round it would be placed from the old firstSwitch.
auto Range(uint32_t first, uint32_t last, const std::function<void()>& then) {
    return [=] {
        settings.firstSwitch = first;
        settings.lastSwitch = last;
        then();
    };
}

// A locomotive slot is entered at offset 7; a function slot at F1 (offset 5) by Tab or Right, but
// at F4 (offset 8) by Shift+Tab or Left. Down from slot 1, column 17, goes to the switch cell
// above that column, 15. Down adds 16 switches and stops at the last one: from 8 in the range 1 to
// 20 it lands on 20, at row 7, column 15. Up from switch 9, column 40, reaches the slot beginning
// there, at 47.
INSTANTIATE_TEST_SUITE_P(
    Cases, CursorMove,
    ::testing::Values(
        MoveCase{"TabToNextSlot", Slot(0, 7), {9}, 3, 17},
        MoveCase{"TabToFunctionSlotHome", FunctionSlots({1}, Slot(0, 7)), {9}, 3, 15},
        MoveCase{"TabStopsAtSlot8", Slot(7, 7), {9}, 3, 77},
        MoveCase{
            "ShiftTabToLastColumn", FunctionSlots({1}, Slot(2, 7)), {kExt, scan::kShiftTab}, 3, 18},
        MoveCase{"ShiftTabStopsAtSlot1", Slot(0, 7), {kExt, scan::kShiftTab}, 3, 7},
        MoveCase{"RightWalksFunctions",
                 FunctionSlots({0}, Slot(0, 5)),
                 {kExt, scan::kRight, kExt, scan::kRight},
                 3,
                 7},
        MoveCase{
            "RightFromF4ToNextSlot", FunctionSlots({0}, Slot(0, 8)), {kExt, scan::kRight}, 3, 17},
        MoveCase{
            "RightOnLastF4Nothing", FunctionSlots({7}, Slot(7, 8)), {kExt, scan::kRight}, 3, 78},
        MoveCase{"LeftOnFirstF1Nothing", FunctionSlots({0}, Slot(0, 5)), {kExt, scan::kLeft}, 3, 5},
        MoveCase{"LeftWalksFunctions", FunctionSlots({0}, Slot(0, 8)), {kExt, scan::kLeft}, 3, 7},
        MoveCase{"LeftFromLocoToF4", FunctionSlots({1}, Slot(2, 7)), {kExt, scan::kLeft}, 3, 18},
        MoveCase{"LeftFromF1ToLoco", FunctionSlots({1}, Slot(1, 5)), {kExt, scan::kLeft}, 3, 7},
        MoveCase{"FunctionKeyFromSwitchPanel", SwitchAt(40), {kExt, scan::kF4}, 3, 37},
        MoveCase{"F8", FunctionSlots({7}, Slot(0, 7)), {kExt, scan::kF8}, 3, 75},
        MoveCase{"HomeInDecoderRow", Slot(5, 7), {kExt, scan::kHome}, 3, 7},
        MoveCase{"EndInDecoderRow", Slot(2, 7), {kExt, scan::kEnd}, 3, 77},
        MoveCase{"DownBelowSlot2", Slot(1, 7), {kExt, scan::kDown}, 6, 15},
        MoveCase{"DownBelowSlotPastLast", Range(1, 3, Slot(3, 7)), {kExt, scan::kDown}, 6, 10},
        MoveCase{"DownInSwitchRows", SwitchAt(5), {kExt, scan::kDown}, 7, 20},
        MoveCase{"DownInLastRow", SwitchAt(250), {kExt, scan::kDown}, 21, 75},
        MoveCase{"DownIntoShortRow", Range(1, 20, SwitchAt(8)), {kExt, scan::kDown}, 7, 15},
        MoveCase{"UpFromFirstSwitchRow", SwitchAt(9), {kExt, scan::kUp}, 3, 47},
        MoveCase{"UpToFunctionSlot", FunctionSlots({4}, SwitchAt(9)), {kExt, scan::kUp}, 3, 45},
        MoveCase{"UpInSwitchRows", SwitchAt(21), {kExt, scan::kUp}, 6, 20},
        MoveCase{"UpInDecoderRowNothing", Slot(2, 7), {kExt, scan::kUp}, 3, 27},
        MoveCase{"TabInSwitches", SwitchAt(16), {9}, 7, 0},
        MoveCase{"TabAtLastSwitchNothing", SwitchAt(256), {9}, 21, 75},
        MoveCase{"RightInSwitches", SwitchAt(16), {kExt, scan::kRight}, 7, 0},
        MoveCase{"ShiftTabInSwitches", SwitchAt(17), {kExt, scan::kShiftTab}, 6, 75},
        MoveCase{"LeftAtFirstSwitchNothing", SwitchAt(1), {kExt, scan::kLeft}, 6, 0},
        MoveCase{"HomeInSwitches", SwitchAt(100), {kExt, scan::kHome}, 6, 0},
        MoveCase{"EndInSwitches", SwitchAt(100), {kExt, scan::kEnd}, 21, 75},
        MoveCase{"RangeNotFromOne", Range(33, 64, SwitchAt(40)), {kExt, scan::kDown}, 7, 35},
        MoveCase{"KindFMovesToF1", Slot(3, 7), {'f'}, 3, 35},
        MoveCase{"KindLMovesToSpeed", FunctionSlots({3}, Slot(3, 8)), {'L'}, 3, 37},
        MoveCase{"RedrawPutsCursorOnSlot1", SwitchAt(100), {kExt, scan::kAltPgUp}, 3, 7},
        MoveCase{"RedrawOnFunctionSlot1",
                 FunctionSlots({0}, SwitchAt(100)),
                 {kExt, scan::kAltPgDn},
                 3,
                 5}),
    [](const ::testing::TestParamInfo<MoveCase>& p) { return p.param.name; });

// Column 17 lies over the switch cell at column 15, which is offset 3 and so switch 4.
TEST_F(KeyTest, MovingIntoTheSwitchPanelHighlightsTheSwitch) {
    PutCursorOnSlot(1, 7);
    QueueKeys({kExt, scan::kDown});
    HandleQueuedKeys();
    EXPECT_EQ(highlightedSwitch, 4);
    // Going back up leaves the switch highlight where it was.
    QueueKeys({kExt, scan::kUp});
    HandleQueuedKeys();
    EXPECT_EQ(highlightedSwitch, 4);
}

// Kinds are stored in upper case whichever case was typed. The second key works from the new
// cursor place, since 'f' has moved it to F1 of the same slot.
TEST_F(KeyTest, KindAndAddressChangesStayInTheSettings) {
    PutCursorOnSlot(2, 7);
    QueueKeys({'f'});
    HandleQueuedKeys();
    EXPECT_EQ(settings.decoderSlots[2].kind, 'F');
    QueueKeys({'l'});
    HandleQueuedKeys();
    EXPECT_EQ(settings.decoderSlots[2].kind, 'L');
}

struct AddressCase {
    // The start value may lie outside 1 to 99, as 0 and 150 do in the cases, because settings can
    // hold such an address before the key is pressed.
    uint16_t before;
    uint8_t scan;
    uint16_t after;
    friend void PrintTo(const AddressCase& c, std::ostream* os) {
        *os << c.before << (c.scan == 132 ? " up" : " down");
    }
};

class AddressChange : public KeyTest, public ::testing::WithParamInterface<AddressCase> {};

// Going up from 99 or anything above gives 1, and going down from 1 or 0 gives 99. Going down from
// 150 gives 149: a too large address is lowered by one and not pulled into the range at once.
TEST_P(AddressChange, WrapsWithin1To99) {
    const AddressCase& c = GetParam();
    settings.decoderSlots[4].address = c.before;
    PutCursorOnSlot(4, 7);
    QueueKeys({kExt, c.scan});
    HandleQueuedKeys();
    EXPECT_EQ(settings.decoderSlots[4].address, c.after);
}

// The slot's new address is told to the library, which reads that decoder from the station;
// the key itself sends the decoder nothing.
TEST_P(AddressChange, TellsTheLibraryAndSendsNothing) {
    const AddressCase& c = GetParam();
    settings.decoderSlots[4].address = c.before;
    PutCursorOnSlot(4, 7);
    // The reset may already have told the library about the slots, so earlier calls are dropped
    // and only the key's own remain.
    fake_tamo::TakeCalls();
    QueueKeys({kExt, c.scan});
    HandleQueuedKeys();
    std::vector<Call> watches;
    // Other calls, such as those that only read state, are passed over. Keeping every call that
    // begins with TamoControl means an unwanted command to the decoder would show up in the list.
    // rfind with position 0 tests for that beginning.
    for (const Call& call : fake_tamo::TakeCalls())
        if (call.name == "TamoWatchLoc" || call.name.rfind("TamoControl", 0) == 0)
            watches.push_back(call);
    // The 4 is the slot counted from 0, and the address is the one after the change, so the
    // library must be told after the wrap has been applied.
    EXPECT_EQ(watches, (std::vector<Call>{{"TamoWatchLoc", {1, 4, c.after}}}));
}

// Both AddressChange tests run for each of these cases, so a case added here must hold for the
// stored address and for the call to the library.
INSTANTIATE_TEST_SUITE_P(Cases, AddressChange,
                         ::testing::Values(AddressCase{99, 132, 1}, AddressCase{98, 132, 99},
                                           AddressCase{150, 132, 1}, AddressCase{1, 118, 99},
                                           AddressCase{2, 118, 1}, AddressCase{150, 118, 149},
                                           AddressCase{0, 118, 99}));

}  // namespace
