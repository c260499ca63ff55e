// The codec against the byte examples of the Intellibox P50X documents, both ways.
#include "p50x/p50x_messages.h"

#include <gtest/gtest.h>

namespace tamo::p50x {
namespace {

// Holds the bytes already encoded rather than a call to make, because the encoders take different
// arguments. One comparison then serves the whole table.
struct EncodeCase {
    const char* what;
    Bytes got;
    Bytes want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// EncodeCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) {
    *os << c.what;
}

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, WritesTheDocumentedBytes) {
    EXPECT_EQ(GetParam().got, GetParam().want) << GetParam().what;
}

// The speed is the station's own byte, not a program speed, so 64 goes out as 0x40. The fourth
// byte is 0x70 without function changes: force 0x40, forward 0x20, light 0x10. With
// changeFunctions, 0x80 is added and f1to4 fills the low four bits, giving 0xF1 for F1.
LocoCommand Loco3(bool changeFunctions, uint8_t f1to4) {
    LocoCommand c;
    c.address = 3;
    c.speed = 64;
    c.forward = true;
    c.light = true;
    c.force = true;
    c.changeFunctions = changeFunctions;
    c.f1to4 = f1to4;
    return c;
}

// Leaves force and light at their defaults. The expected last byte 0x40 for loco 9999 in reverse
// shows that force is on by default and light is off.
LocoCommand LocoAt(uint32_t address, uint8_t speed, bool forward) {
    LocoCommand c;
    c.address = address;
    c.speed = speed;
    c.forward = forward;
    return c;
}

// Addresses go low byte first: 9999 is 0x270F, sent as 0x0F 0x27. A turnout's last byte holds 0x80
// for straight, 0x40 for on and the top three address bits, so 256 straight on is 0x00 0xC1. The
// S88 scan counts half modules, 62 for 31 modules. In an event reply bit 7 says that another byte
// follows, so a flag in the third byte alone still sends two bytes of 0x80 first. Sensor events
// end with a zero module, loco events with 0x80, and turnout events start with their count.
INSTANTIATE_TEST_SUITE_P(
    Commands, EncodeTable,
    ::testing::Values(
        EncodeCase{"loco 3 speed 64 forward light force",
                   EncodeLoco(Loco3(false, 0)),
                   {0x80, 0x03, 0x00, 0x40, 0x70}},
        EncodeCase{"loco 3 with F1 applied",
                   EncodeLoco(Loco3(true, 0x01)),
                   {0x80, 0x03, 0x00, 0x40, 0xF1}},
        EncodeCase{"loco 9999 reverse, address high byte",
                   EncodeLoco(LocoAt(9999, 127, false)),
                   {0x80, 0x0F, 0x27, 0x7F, 0x40}},
        EncodeCase{"function F1+F3 of 300", EncodeFunctions(300, 0x05), {0x88, 0x2C, 0x01, 0x05}},
        EncodeCase{"turnout 1 straight on", EncodeTurnout(1, true, true), {0x90, 0x01, 0xC0}},
        EncodeCase{"turnout 1 straight off", EncodeTurnout(1, true, false), {0x90, 0x01, 0x80}},
        EncodeCase{"turnout 1 thrown on", EncodeTurnout(1, false, true), {0x90, 0x01, 0x40}},
        EncodeCase{"turnout 1 thrown off", EncodeTurnout(1, false, false), {0x90, 0x01, 0x00}},
        EncodeCase{"turnout 256 straight on", EncodeTurnout(256, true, true), {0x90, 0x00, 0xC1}},
        EncodeCase{"turnout 2047 thrown on", EncodeTurnout(2047, false, true), {0x90, 0xFF, 0x47}},
        EncodeCase{"sensor module 2", EncodeSensor(2), {0x98, 0x02}},
        EncodeCase{"s88 scan of 31 modules", EncodeS88Scan(62), {0x9D, 0x00, 0x3E}},
        EncodeCase{"status", EncodeOpcode(kXStatus), {0xA2}},
        EncodeCase{"power on", EncodeOpcode(kXPwrOn), {0xA7}},
        EncodeCase{"power off", EncodeOpcode(kXPwrOff), {0xA6}},
        EncodeCase{"halt", EncodeOpcode(kXHalt), {0xA5}},
        EncodeCase{"nop", EncodeOpcode(kXNop), {0xC4}},
        EncodeCase{"empty ASCII command", EncodeEmptyAscii(), {0x58, 0x0D}},
        EncodeCase{"P50X only", EncodeEnterP50XOnly(), {0x58, 0x5A, 0x7A, 0x41, 0x31, 0x0D}},
        EncodeCase{"back to mixed", EncodeLeaveP50XOnly(), {0x5A, 0x7A, 0x41, 0x30, 0x0D}},
        EncodeCase{"no CTS hold", EncodeNoCtsHold(), {0x52, 0x54, 0x20, 0x32, 0x35, 0x35, 0x0D}},
        EncodeCase{"sensor event example",
                   EncodeSensorEvents(std::vector<SensorEntry>{{1, 0x80, 0x00}, {3, 0x00, 0x01}}),
                   {0x01, 0x80, 0x00, 0x03, 0x00, 0x01, 0x00}},
        EncodeCase{"turnout event example",
                   EncodeTurnoutEvents(std::vector<TurnoutEvent>{{5, true, false}}),
                   {0x01, 0x05, 0x80}},
        EncodeCase{"no events", EncodeEventReply({}), {0x00}},
        EncodeCase{
            "sensor and status events", EncodeEventReply({kEventSen, kEvent2Sts, 0}), {0x84, 0x40}},
        EncodeCase{"overflow event", EncodeEventReply({0, 0, kEvent3Overflow}), {0x80, 0x80, 0x02}},
        EncodeCase{"no loco events", EncodeLocoEvents(std::vector<LocoEvent>{}), {0x80}}));

TEST(P50xSpeed, ProgramSpeedToStationByte) {
    struct Case {
        int32_t program;
        uint8_t station;
    };
    // Station byte 1 is the emergency stop, so moving speeds are shifted up by one: 1 becomes 2
    // and 64 becomes 65. The sign is dropped, because direction travels in a separate bit. 126
    // already gives 127, the top of the range, so 127 and 300 are held there too.
    for (Case c :
         {Case{0, 0}, Case{1, 2}, Case{-1, 2}, Case{2, 3}, Case{64, 65}, Case{-64, 65},
          Case{126, 127}, Case{127, 127}, Case{-127, 127}, Case{300, 127}, Case{-300, 127}}) {
        EXPECT_EQ(StationSpeed(c.program), c.station) << c.program;
        // No program speed, however far out of range, may turn into the emergency stop byte.
        EXPECT_NE(StationSpeed(c.program), kSpeedEmergencyStop) << c.program;
    }
}

// One PgUp is one speed on the layout: every step below the top is a speed of its own.
TEST(P50xSpeed, EveryStepBelowTheTopIsItsOwnWireSpeed) {
    // The loop ends at 125 because 126 and 127 share wire speed 127, so comparing those two would
    // fail. Below that the way back is exact: 64 goes out as 65 and returns as 64.
    for (int32_t m = 1; m < 126; ++m) {
        EXPECT_LT(StationSpeed(m), StationSpeed(m + 1)) << m;
        EXPECT_EQ(ProgramSpeed(StationSpeed(m), true), m) << m;
    }
}

TEST(P50xSpeed, StationByteToProgramSpeed) {
    EXPECT_EQ(ProgramSpeed(0, true), 0);
    EXPECT_EQ(ProgramSpeed(1, true), 0);  // emergency stop is standing
    EXPECT_EQ(ProgramSpeed(2, false), -1);
    // The inverse takes one off, so the top byte reads back as 126. A program that asked for 127
    // therefore sees 126 when the value comes from the station.
    EXPECT_EQ(ProgramSpeed(127, true), 126);
    EXPECT_EQ(ProgramSpeed(100, false), -99);
}

// The length counts only for a complete answer. Rows that are bad or need more bytes carry 0
// there, and the test does not compare it.
struct FrameCase {
    const char* what;
    ReplyKind kind;
    Bytes in;
    Scan scan;
    size_t length;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.what;
}

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTable, FramesOneAnswer) {
    const FrameCase& c = GetParam();
    // Framing decides how many bytes belong to the first answer in the buffer. Bytes after it are
    // left alone, as in the row with two zero bytes and length 1.
    Framed f = FrameReply(c.kind, c.in);
    EXPECT_EQ(f.scan, c.scan) << c.what;
    if (c.scan == Scan::Complete) {
        EXPECT_EQ(f.length, c.length) << c.what;
    }
}

// Each kind has its own way to find the end. A sensor answer is three bytes after status 0x00, but
// an error status stands alone. Sensor events run in threes up to a zero module, loco events in
// fives up to 0x80. Turnout events are one count byte plus two bytes each, so a count of 2 needs
// five bytes and four are not enough. An ASCII answer ends with the closing bracket. A cut-off
// answer must give NeedMore and not Bad, because the rest may still arrive; Bad is for bytes that
// cannot begin or continue that kind.
INSTANTIATE_TEST_SUITE_P(
    Replies, FrameTable,
    ::testing::Values(
        FrameCase{"ok", ReplyKind::Status, {0x00}, Scan::Complete, 1},
        FrameCase{"ok and the next answer", ReplyKind::Status, {0x00, 0x00}, Scan::Complete, 1},
        FrameCase{"fifo full", ReplyKind::Status, {0x09}, Scan::Complete, 1},
        FrameCase{"unknown status byte", ReplyKind::Status, {0x33}, Scan::Bad, 0},
        FrameCase{"nothing yet", ReplyKind::Status, {}, Scan::NeedMore, 0},
        FrameCase{"status bits", ReplyKind::XStatus, {0x08}, Scan::Complete, 1},
        FrameCase{"status with a second byte", ReplyKind::XStatus, {0x88, 0x00}, Scan::Complete, 2},
        FrameCase{"status second byte missing", ReplyKind::XStatus, {0x88}, Scan::NeedMore, 0},
        FrameCase{"sensor example", ReplyKind::Sensor, {0x00, 0x40, 0x01}, Scan::Complete, 3},
        FrameCase{"sensor cut off", ReplyKind::Sensor, {0x00, 0x40}, Scan::NeedMore, 0},
        FrameCase{"sensor bad module", ReplyKind::Sensor, {0x02}, Scan::Complete, 1},
        FrameCase{"sensor garbage", ReplyKind::Sensor, {0x77}, Scan::Bad, 0},
        FrameCase{"no events", ReplyKind::Event, {0x00}, Scan::Complete, 1},
        FrameCase{"event two bytes", ReplyKind::Event, {0x84, 0x40}, Scan::Complete, 2},
        FrameCase{"event three bytes", ReplyKind::Event, {0x80, 0x80, 0x02}, Scan::Complete, 3},
        FrameCase{"event cut off", ReplyKind::Event, {0x80, 0x80}, Scan::NeedMore, 0},
        FrameCase{"event with a fourth byte", ReplyKind::Event, {0x80, 0x80, 0x82}, Scan::Bad, 0},
        FrameCase{"sensor events example",
                  ReplyKind::EvtSen,
                  {0x01, 0x80, 0x00, 0x03, 0x00, 0x01, 0x00},
                  Scan::Complete,
                  7},
        FrameCase{"sensor events cut off",
                  ReplyKind::EvtSen,
                  {0x01, 0x80, 0x00, 0x03},
                  Scan::NeedMore,
                  0},
        FrameCase{
            "sensor events bad module", ReplyKind::EvtSen, {0xF0, 0x00, 0x00, 0x00}, Scan::Bad, 0},
        FrameCase{"no loco events", ReplyKind::EvtLok, {0x80}, Scan::Complete, 1},
        FrameCase{"one loco event",
                  ReplyKind::EvtLok,
                  {0x40, 0x00, 0x03, 0xC0, 0x07, 0x80},
                  Scan::Complete,
                  6},
        FrameCase{"loco event cut off",
                  ReplyKind::EvtLok,
                  {0x40, 0x00, 0x03, 0xC0, 0x07},
                  Scan::NeedMore,
                  0},
        FrameCase{"loco event garbage", ReplyKind::EvtLok, {0x95}, Scan::Bad, 0},
        FrameCase{
            "turnout events example", ReplyKind::EvtTrn, {0x01, 0x05, 0x80}, Scan::Complete, 3},
        FrameCase{"no turnout events", ReplyKind::EvtTrn, {0x00}, Scan::Complete, 1},
        FrameCase{"turnout events cut off",
                  ReplyKind::EvtTrn,
                  {0x02, 0x05, 0x80, 0x06},
                  Scan::NeedMore,
                  0},
        FrameCase{"too many turnout events", ReplyKind::EvtTrn, {0x41}, Scan::Bad, 0},
        FrameCase{"turnout event unused bits", ReplyKind::EvtTrn, {0x01, 0x05, 0x88}, Scan::Bad, 0},
        FrameCase{"baud rate option", ReplyKind::Value, {0x00, 0x03}, Scan::Complete, 2},
        FrameCase{"loco status", ReplyKind::LokSts, {0x00, 0x40, 0x30, 0x07}, Scan::Complete, 4},
        FrameCase{"loco never driven", ReplyKind::LokSts, {0x0A}, Scan::Complete, 1},
        FrameCase{"version",
                  ReplyKind::Version,
                  {0x02, 0x00, 0x15, 0x02, 0x01, 0x10, 0x01, 0x10, 0x00},
                  Scan::Complete,
                  9},
        FrameCase{"version cut off", ReplyKind::Version, {0x02, 0x00, 0x15}, Scan::NeedMore, 0},
        FrameCase{"ASCII answer", ReplyKind::Ascii, {'O', 'K', 0x0D, ']'}, Scan::Complete, 4},
        FrameCase{"ASCII cut off", ReplyKind::Ascii, {'O', 'K'}, Scan::NeedMore, 0}));

TEST(P50xDecode, SensorEventsExample) {
    Bytes reply{0x01, 0x80, 0x00, 0x03, 0x00, 0x01, 0x00};
    // The final zero is the end mark and must not become a third entry.
    std::vector<SensorEntry> want{{1, 0x80, 0x00}, {3, 0x00, 0x01}};
    EXPECT_EQ(DecodeSensorEvents(reply), want);
}

TEST(P50xDecode, TurnoutEventsExample) {
    Bytes reply{0x02, 0x05, 0x80, 0x00, 0x41};
    // The second pair is 0x00 0x41: the low bits of 0x41 supply address bit 8, giving 256, 0x40
    // means on, and the missing 0x80 means not straight.
    std::vector<TurnoutEvent> want{{5, true, false}, {256, false, true}};
    EXPECT_EQ(DecodeTurnoutEvents(reply), want);
}

TEST(P50xDecode, LocoEventsBothWays) {
    std::vector<LocoEvent> events{{3, 64, true, true, 0x05, 7}, {10000, 2, false, false, 0, 1}};
    Bytes bytes = EncodeLocoEvents(events);
    // Two events of five bytes and the 0x80 at the end make 11. The second event starts at index
    // 5, so its high address byte is at index 8: 10000 is 0x2710, hence 0x27 with the direction
    // and light bits clear.
    ASSERT_EQ(bytes.size(), 11u);
    EXPECT_EQ(bytes[3], 0xC0);  // forward and light over address bits 13..8
    EXPECT_EQ(bytes[8], 0x27);
    Framed f = FrameReply(ReplyKind::EvtLok, bytes);
    ASSERT_EQ(f.scan, Scan::Complete);
    EXPECT_EQ(f.length, bytes.size());
    // Comparing whole events also proves that the flags sharing a byte with the address are taken
    // off again before the address is put together.
    EXPECT_EQ(DecodeLocoEvents(bytes), events);
}

TEST(P50xDecode, EventFlagsBothWays) {
    for (EventFlags flags :
         {EventFlags{0, 0, 0}, EventFlags{kEventLok | kEventTrnt, 0, 0},
          EventFlags{kEventPwOff, kEvent2Sts | kEvent2Hot, 0}, EventFlags{0, 0, kEvent3Overflow}}) {
        Bytes bytes = EncodeEventReply(flags);
        Framed f = FrameReply(ReplyKind::Event, bytes);
        ASSERT_EQ(f.scan, Scan::Complete);
        EXPECT_EQ(f.length, bytes.size());
        EventFlags back = DecodeEvent(bytes);
        // Bit 7 of the first two bytes only says that another byte follows. The encoder sets it as
        // needed, so it is masked before comparing. The third byte is compared whole because a
        // fourth never follows.
        EXPECT_EQ(back.byte1 & 0x7F, flags.byte1);
        EXPECT_EQ(back.byte2 & 0x7F, flags.byte2);
        EXPECT_EQ(back.byte3, flags.byte3);
    }
}

TEST(P50xStatusCodes, ClassesOfAnswers) {
    // Success is wider than kOk: these answers carry a warning, but the command was taken and must
    // not be sent again. The unary plus prints the code as a number instead of a character.
    for (uint8_t code : {kOk, kXLowTSp, kXLkHalt, kXLkPOff}) EXPECT_TRUE(IsSuccess(code)) << +code;
    // These mean that the station had no room, so the same command can succeed later. The codes in
    // the last group are neither success nor retryable: repeating the command is not the answer to
    // them.
    for (uint8_t code : {kXNoTSpcOld, kXNoLSpc, kXNoTSpc, kXNoISpc, kXNoSlot})
        EXPECT_TRUE(IsRetryable(code)) << +code;
    for (uint8_t code : {kXBadPrm, kXPwOff, kXBadTnp, kXLkBusy}) {
        EXPECT_FALSE(IsSuccess(code)) << +code;
        EXPECT_FALSE(IsRetryable(code)) << +code;
    }
    // A byte outside the known codes is what lets the framing tell noise from an answer, as with
    // 0x33 in the table above.
    EXPECT_FALSE(IsKnownStatus(0x55));
}

TEST(P50xCommands, LengthsAndNames) {
    // The length includes the opcode but not the 0x58 lead-in of mixed mode. An unknown opcode has
    // length 0, so a caller must check for that before stepping through a buffer.
    EXPECT_EQ(CommandLength(kXLok), 5u);
    EXPECT_EQ(CommandLength(kXTrnt), 3u);
    EXPECT_EQ(CommandLength(kXEvent), 1u);
    EXPECT_EQ(CommandLength(0xFF), 0u);
    EXPECT_STREQ(CommandName(kXTrnt), "XTrnt");
    EXPECT_STREQ(CommandName(kXNop), "XNOP");
    // An unknown opcode gives an empty string, not null; EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(CommandName(0xFF), "");
}

}  // namespace
}  // namespace tamo::p50x
