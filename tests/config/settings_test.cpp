// Defaults, the protocol table, protocol letters, device items and the numbering rules.
#include "config/settings.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cctype>
#include <string>

#include "config/device_item.h"
#include "config/numbering.h"
#include "config/supported_protocols.h"
#include "config_test_support.h"

namespace {

// Checks the built-in settings, the protocol tables, the parsing of protocol letters and device
// items, and the conversion between user number pairs and switch or sensor ranges. Most tests walk
// a table of cases and name the current one with SCOPED_TRACE, so a failure says which row it came
// from. The letter and device tests write into the global settings, so each starts from
// DefaultSettings() and then checks that the other role's protocol or device was left alone. The
// numbering tests go from hand-worked examples to a round trip over every pair the protocol table
// allows.
TEST(Settings, DefaultsAreTheBuiltInOnes) {
    const Settings s = DefaultSettings();
    EXPECT_EQ(s.firstSwitch, 1u);
    EXPECT_EQ(s.lastSwitch, 256u);
    EXPECT_EQ(s.firstSensorGroup, 1u);
    EXPECT_EQ(s.lastSensorGroup, 8u);
    for (int i = 0; i < kDecoderSlotCount; ++i) {
        EXPECT_EQ(s.decoderSlots[i].address, 10 * (i + 1));
        EXPECT_EQ(s.decoderSlots[i].kind, 'L');
    }
    EXPECT_EQ(s.commandProtocol, 18u);
    EXPECT_EQ(s.feedbackProtocol, 18u);
    EXPECT_EQ(memcmp(s.commandDevice, "COM1\0\0\0\0\0\0", kDeviceNameSize), 0);
    EXPECT_EQ(memcmp(s.feedbackDevice, "COM1\0\0\0\0\0\0", kDeviceNameSize), 0);
}

// Row and id are held apart because they stop agreeing after row 19: row 20 has id 101, and row 32
// has id 20. The first locomotive number has no field, since the test expects 1 in every row.
struct RowCase {
    int row;
    uint32_t id;
    char letter;
    const char* name;
    const char* keyword;
    uint32_t baudRate;
    uint8_t lineSettings[6];
    uint32_t locLast, turnoutFirst, turnoutLast, sensorFirst, sensorLast;
};

// The rows the program runs, and those with unusual names or letters.
// clang-format off
const RowCase kRows[] = {
    {0, 0, '-', "None", "NONE", 2400, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1},
    {1, 1, 'M', "M\x84" "rklin", "MARKLIN", 2400, {8, 0, 2, 0, 8, 3}, 255, 1, 256, 1, 31},
    {2, 2, 'L', "Lenz Digital Plus", "Lenz", 9600, {8, 0, 0, 0, 8, 3}, 255, 1, 1024, 1, 128},
    {4, 4, 'I', "M\x84" "rklin_6023", "MKL6023", 19200, {8, 0, 2, 0, 8, 3}, 80, 1, 256, 1, 4},
    {9, 9, 'F', "Fleischmann FMZ", "FMZ", 2400, {8, 0, 2, 0, 8, 3}, 80, 1, 64, 1, 119},
    {11, 11, 'T', "Trix Selectrix", "TRIX", 9600, {8, 0, 2, 0, 0, 3}, 111, 0, 111, 0, 111},
    {16, 16, 'D', "DigiTrax LocoNet", "LOCONET", 16457, {8, 0, 0, 0, 0, 2}, 255, 1, 256, 1, 128},
    {18, 18, 'U', "Intellibox", "P50X", 19200, {8, 0, 2, 0, 8, 3}, 255, 1, 256, 1, 31},
    {20, 101, '$', "M\x84" "rklin Packet", "NONE", 38400, {6, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1},
    {22, 103, 'X', "Lenz X-bus", "NONE", 57600, {8, 4, 0, 0, 0, 3}, 1, 1, 1, 1, 1},
    {31, 209, '9', "Generic 115200", "NONE", 115200, {8, 0, 0, 0, 0, 3}, 1, 1, 1, 1, 1},
    {32, 20, ' ', "Undefined", "NONE", 2400, {8, 0, 2, 0, 0, 3}, 1, 1, 1, 1, 1},
};
// clang-format on

TEST(ProtocolTable, RowsHoldTheirValues) {
    // The table is indexed by row here, not looked up by id, so moving a row breaks this test even
    // if ProtocolRowOf would still find it.
    for (const RowCase& c : kRows) {
        SCOPED_TRACE(c.row);
        const ProtocolRecord& r = ProtocolTable[c.row];
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.letter, c.letter);
        EXPECT_STREQ(r.name, c.name);
        EXPECT_STREQ(r.keyword, c.keyword);
        EXPECT_EQ(r.baudRate, c.baudRate);
        EXPECT_EQ(memcmp(r.lineSettings, c.lineSettings, 6), 0);
        EXPECT_EQ(r.locFirst, 1u);
        EXPECT_EQ(r.locLast, c.locLast);
        EXPECT_EQ(r.turnoutFirst, c.turnoutFirst);
        EXPECT_EQ(r.turnoutLast, c.turnoutLast);
        EXPECT_EQ(r.sensorFirst, c.sensorFirst);
        EXPECT_EQ(r.sensorLast, c.sensorLast);
    }
}

// Rows 0 to 19 must keep their order, because index and id are the same number there. Each letter
// is searched for before it is appended, so a row cannot match itself. The final string also fixes
// the order: position 18, counted from 0, is 'U' for Intellibox.
TEST(ProtocolTable, SelectableRowsHaveTheirIndexAsIdAndDistinctLetters) {
    std::string letters;
    for (uint32_t row = 0; row < 20; ++row) {
        EXPECT_EQ(ProtocolTable[row].id, row);
        EXPECT_EQ(letters.find(ProtocolTable[row].letter), std::string::npos) << row;
        letters += ProtocolTable[row].letter;
    }
    EXPECT_EQ(letters, "-MLNIWAGEFZTROYCDVUS");
}

// The lookup goes by id and not by index. Number 20 shows the difference: row 20 has id 101, while
// id 20 belongs to row 32, the "Undefined" row. A number such as 4711 ends at that same row
// instead of failing.
TEST(ProtocolTable, RowOfAnUnknownNumberIsUndefined) {
    EXPECT_STREQ(ProtocolRowOf(18).name, "Intellibox");
    EXPECT_STREQ(ProtocolRowOf(209).name, "Generic 115200");
    EXPECT_STREQ(ProtocolRowOf(20).name, "Undefined");
    EXPECT_STREQ(ProtocolRowOf(4711).name, "Undefined");
}

// The program's own rows name the same protocol as the table's row of that number, each
// letter once; everything else is not run.
TEST(SupportedProtocols, AgreeWithTheProtocolTableAndAreFoundByNumberAndLetter) {
    std::string letters;
    for (const SupportedProtocol& p : kSupportedProtocols) {
        SCOPED_TRACE(p.letter);
        EXPECT_EQ(ProtocolRowOf(p.id).id, p.id);
        EXPECT_EQ(ProtocolRowOf(p.id).letter, p.letter);
        // Addresses are compared, so both lookups must return a pointer into kSupportedProtocols
        // itself. The loop variable has to stay a reference for this to hold.
        EXPECT_EQ(SupportedProtocolOf(p.id), &p);
        EXPECT_EQ(SupportedProtocolOfLetter(p.letter), &p);
        EXPECT_EQ(letters.find(p.letter), std::string::npos);
        letters += p.letter;
        EXPECT_NE(p.switches, Numbering::none);
        EXPECT_NE(p.sensors, Numbering::none);
    }
    EXPECT_EQ(letters, "MLITDU");
    // 0, 3, 5 and 19 are real rows of the protocol table that the program does not run, so they
    // must give null just as 209 does.
    for (uint32_t id : {0u, 3u, 5u, 19u, 20u, 209u})
        EXPECT_EQ(SupportedProtocolOf(id), nullptr) << id;
    // The 'u' shows that this lookup is case-sensitive, as 'U' is supported. Turning letters to
    // upper case is left to ApplyProtocolLetter.
    for (char c : {'N', 's', 'u', '\0', 'X'}) EXPECT_EQ(SupportedProtocolOfLetter(c), nullptr) << c;
    EXPECT_STRNE(SupportedProtocolOf(18)->openHint, "");
}

// An error does not mean that nothing changed. 'N' is reported as unsupported and still sets
// protocol 3, while 'X' is reported and leaves 18 in place.
struct LetterCase {
    char letter;
    uint32_t protocol;  // afterwards; 18 when unchanged
    int errors;
};

// Only the letters of rows 0 to 19 select a protocol. 'X', '9', '$' and ' ' do stand in the
// protocol table, but in rows 22, 31, 20 and 32, so they count as errors and change nothing.
TEST(ApplyProtocolLetter, LooksLettersUpInUpperCase) {
    const LetterCase cases[] = {
        {'U', 18, 0}, {'u', 18, 0}, {'m', 1, 0},  {'L', 2, 0},  {'i', 4, 0},  {'T', 11, 0},
        {'d', 16, 0}, {'N', 3, 1},  {'-', 0, 1},  {'s', 19, 1}, {'X', 18, 1}, {'1', 18, 1},
        {'9', 18, 1}, {'$', 18, 1}, {'#', 18, 1}, {' ', 18, 1}, {':', 18, 1}, {'Q', 18, 1},
    };
    for (const LetterCase& c : cases) {
        SCOPED_TRACE(c.letter);
        // Without this reset, a protocol set by the case before would pass for the unchanged value
        // 18.
        settings = DefaultSettings();
        CapturedOutput output;
        EXPECT_EQ(ApplyProtocolLetter(kFeedbackRole, c.letter), c.errors);
        EXPECT_EQ(settings.feedbackProtocol, c.protocol);
        EXPECT_EQ(settings.commandProtocol, 18u);
        // The cast to unsigned char keeps toupper defined for characters with a negative value.
        // The message quotes the letter in upper case, so 's' is reported as 'S'.
        const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c.letter)));
        EXPECT_EQ(output.Text(), c.errors == 0 ? std::string()
                                               : std::string("Protocol id '") + upper +
                                                     "' not supported by Korvan\n");
    }
}

// nameEnd is the index in text just behind the name, counting whatever was skipped in front: "
// ::usb0:T" gives 2 + 2 + 4 = 8. If there is no name, as in ":::", it is the end of the text.
struct DeviceCase {
    const char* text;
    const char* device;  // afterwards
    uint32_t protocol;
    int errors;
    bool hasProtocolPart;
    size_t nameEnd;
    const char* output;
};

// Leading blanks and colons are skipped, and a colon or a blank ends the name. After that one
// separator, blanks are skipped but a second colon is taken as the letter, so "COM2::L" fails on
// ':'. Only the first character of the protocol part counts, which is why "SIM:Upper" gives 'U'.
// An item without a name keeps the default device.
TEST(ParseDeviceItem, TakesItemsApart) {
    const DeviceCase cases[] = {
        {"COM2:L", "COM2", 2, 0, true, 4, ""},
        {"com2:l", "COM2", 2, 0, true, 4, ""},
        {"COM2:", "COM2", 18, 0, false, 4, ""},
        {"COM2", "COM2", 18, 0, false, 4, ""},
        {"COM2:   ", "COM2", 18, 0, false, 4, ""},
        {"COM2: D", "COM2", 16, 0, true, 4, ""},
        {"  ::usb0:T", "USB0", 11, 0, true, 8, ""},
        {"COM2::L", "COM2", 18, 1, true, 4, "Protocol id ':' not supported by Korvan\n"},
        {"COM2 L", "COM2", 2, 0, true, 4, ""},
        {":::", "COM1", 18, 0, false, 3, ""},
        {"", "COM1", 18, 0, false, 0, ""},
        {"SIM:Upper", "SIM", 18, 0, true, 3, ""},
        {"ABCDEFGHI:D", "ABCDEFGHI", 16, 0, true, 9, ""},
        {"ABCDEFGHIJ:D", "COM1", 18, 1, false, 10,
         "Device name 'ABCDEFGHIJ' too long: at most 9 characters\n"},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.text);
        settings = DefaultSettings();
        CapturedOutput output;
        const DeviceItemResult r = ParseDeviceItem(kCommandRole, c.text);
        EXPECT_EQ(r.errors, c.errors);
        EXPECT_EQ(r.hasProtocolPart, c.hasProtocolPart);
        EXPECT_EQ(r.nameEnd, c.nameEnd);
        // The expected field is zero-filled and compared over its full size, so stray bytes behind
        // the terminator fail as well.
        char expected[kDeviceNameSize] = {};
        strncpy(expected, c.device, kDeviceNameSize - 1);
        EXPECT_EQ(memcmp(settings.commandDevice, expected, kDeviceNameSize), 0)
            << settings.commandDevice;
        EXPECT_EQ(settings.commandProtocol, c.protocol);
        EXPECT_EQ(memcmp(settings.feedbackDevice, "COM1", 5), 0);
        EXPECT_EQ(output.Text(), c.output);
    }
}

// The nine-character name fills the field up to its terminator. If the second call copied only "S"
// and its zero, the letters from 'C' on would still be there, and comparing the whole field would
// find them.
TEST(ParseDeviceItem, ShorterNameClearsTheRestOfTheField) {
    settings = DefaultSettings();
    ParseDeviceItem(kFeedbackRole, "ABCDEFGHI:U");
    ParseDeviceItem(kFeedbackRole, "S:U");
    EXPECT_EQ(memcmp(settings.feedbackDevice, "S\0\0\0\0\0\0\0\0\0", kDeviceNameSize), 0);
}

// A refused item changes nothing at all: the name is not cut to nine characters, and the valid
// letter L behind it is not applied either.
TEST(ParseDeviceItem, TooLongNameIsRefusedWhole) {
    settings = DefaultSettings();
    CapturedOutput output;
    const DeviceItemResult r = ParseDeviceItem(kCommandRole, "COM1234567890:L");
    EXPECT_TRUE(r.refused);
    EXPECT_EQ(settings.commandProtocol, 18u);
    EXPECT_STREQ(settings.commandDevice, "COM1");
}

struct NumberingCase {
    uint32_t protocol;
    uint32_t a, b;
    NumberRange switches, sensors;
};

TEST(Numbering, UserPairsToRanges) {
    const NumberingCase cases[] = {
        {18, 1, 256, {1, 256}, {1, 512}}, {18, 1, 4, {1, 4}, {1, 8}},
        {18, 3, 5, {3, 5}, {5, 10}},      {1, 3, 5, {3, 5}, {5, 10}},
        {4, 1, 4, {1, 4}, {1, 8}},        {2, 3, 5, {3, 5}, {3, 5}},
        {16, 1, 128, {1, 128}, {1, 128}}, {11, 0, 31, {1, 256}, {1, 32}},
        {11, 3, 5, {25, 48}, {4, 6}},     {11, 0, 13, {1, 112}, {1, 14}},
        {11, 0, 0, {1, 8}, {0, 0}},       {18, 0, 0, {0, 0}, {0, 0}},
        {3, 1, 5, {0, 0}, {0, 0}},
    };
    for (const NumberingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.protocol << ": " << c.a << ".." << c.b);
        const NumberRange s = SwitchRangeOfUserPair(c.protocol, c.a, c.b);
        const NumberRange g = SensorRangeOfUserPair(c.protocol, c.a, c.b);
        EXPECT_EQ(s.first, c.switches.first);
        EXPECT_EQ(s.last, c.switches.last);
        EXPECT_EQ(g.first, c.sensors.first);
        EXPECT_EQ(g.last, c.sensors.last);
    }
}

// Every pair within the bounds of each protocol the program runs comes back unchanged.
TEST(Numbering, BothDirectionsAreInverse) {
    for (const uint32_t protocol : {1u, 2u, 4u, 11u, 16u, 18u}) {
        const ProtocolRecord& row = ProtocolRowOf(protocol);
        for (uint32_t a = row.turnoutFirst; a <= row.turnoutLast; ++a) {
            // Starting b at a covers each ordered pair once. For protocol 2 with 1024 turnouts
            // that is 1024 * 1025 / 2 = 524800 pairs, and ASSERT ends the test at the first
            // mismatch instead of reporting each one.
            for (uint32_t b = a; b <= row.turnoutLast; ++b) {
                const NumberRange r = SwitchRangeOfUserPair(protocol, a, b);
                const NumberRange back = UserPairOfSwitchRange(protocol, r.first, r.last);
                ASSERT_EQ(back.first, a) << protocol;
                ASSERT_EQ(back.last, b) << protocol;
            }
        }
        for (uint32_t a = row.sensorFirst; a <= row.sensorLast; ++a) {
            for (uint32_t b = a; b <= row.sensorLast; ++b) {
                const NumberRange r = SensorRangeOfUserPair(protocol, a, b);
                const NumberRange back = UserPairOfSensorRange(protocol, r.first, r.last);
                ASSERT_EQ(back.first, a) << protocol;
                ASSERT_EQ(back.last, b) << protocol;
            }
        }
        // 0..0 stands for no sensors and must come back as 0..0 for every protocol, including 11,
        // where 0 is also a valid first number.
        const NumberRange none = UserPairOfSensorRange(protocol, 0, 0);
        EXPECT_EQ(none.first, 0u);
        EXPECT_EQ(none.last, 0u);
    }
}

}  // namespace
