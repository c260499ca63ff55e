// The station's decoder of P50X binary commands and the text it gives them.
#include "p50x/p50x_commands.h"

#include <gtest/gtest.h>

#include "p50x/p50x_messages.h"

namespace tamo::p50x {
namespace {

TEST(P50xCommands, DecodesArgumentsByMeaning) {
    // The address comes low byte first: 0x03 + 0x01 * 256 = 0x103.
    auto lok = DecodeBinaryCommand(Bytes{0x80, 0x03, 0x01, 0x40, 0x71});
    ASSERT_TRUE(lok);
    EXPECT_STREQ(lok->name, "XLok");
    EXPECT_EQ(lok->address, 0x103u);
    EXPECT_EQ(lok->speed, 0x40);
    EXPECT_EQ(lok->flags, 0x71);
    EXPECT_EQ(lok->length, 5);

    // The third byte shares its bits: the low three are the top of the address, so 0xFF + 7 * 256
    // = 2047. Above them 0x80 is green, 0x40 on, 0x20 reserve and 0x10 noCommand.
    auto trnt = DecodeBinaryCommand(Bytes{0x90, 0xFF, 0xE7});  // 2047, green, on, reserved
    ASSERT_TRUE(trnt);
    EXPECT_EQ(trnt->address, 2047u);
    EXPECT_TRUE(trnt->green);
    EXPECT_TRUE(trnt->on);
    EXPECT_TRUE(trnt->reserve);
    EXPECT_FALSE(trnt->noCommand);
    EXPECT_TRUE(DecodeBinaryCommand(Bytes{0x90, 0x01, 0x10})->noCommand);

    auto set = DecodeBinaryCommand(Bytes{0x9D, 0x00, 0x10});
    ASSERT_TRUE(set);
    EXPECT_EQ(set->first, 0);
    EXPECT_EQ(set->value, 0x10);

    // The buffer may run on into the next command: length and Bytes() cover only the four bytes of
    // this one.
    auto func = DecodeBinaryCommand(Bytes{0x88, 0x05, 0x00, 0x81, 0xEE});  // a byte of the next
    ASSERT_TRUE(func);
    EXPECT_EQ(func->functions, 0x81);
    EXPECT_EQ(func->Bytes().size(), 4u);
}

TEST(P50xCommands, NothingForAnUnknownOpcodeOrAShortCommand) {
    EXPECT_FALSE(DecodeBinaryCommand(Bytes{}));
    EXPECT_FALSE(DecodeBinaryCommand(Bytes{0xFF}));
    EXPECT_FALSE(DecodeBinaryCommand(Bytes{0x80, 0x03, 0x00, 0x40}));
    EXPECT_FALSE(DecodeBinaryCommand(Bytes{0x90, 0x01}));
    // One byte is enough here, since this opcode takes no arguments.
    EXPECT_TRUE(DecodeBinaryCommand(Bytes{0xC8}));
}

TEST(P50xCommands, TextsForTheLog) {
    struct Case {
        Bytes in;
        const char* text;
    };
    for (const Case& c : {
             Case{{0x90, 0x05, 0xC0}, "XTrnt 5 green on"},
             Case{{0x90, 0x05, 0x00}, "XTrnt 5 red off"},
             Case{{0x80, 0x03, 0x00, 0x01, 0x20},
                  "XLok 3 speed 1 (emergency stop) forward light off"},
             Case{{0x80, 0x03, 0x00, 0x40, 0x90}, "XLok 3 speed 64 reverse light on F1-F4 set"},
             Case{{0x88, 0x03, 0x00, 0x05}, "XFunc 3 F1-F8 05"},
             Case{{0x98, 0x02}, "XSensor 2"},
             Case{{0x9D, 0x00, 0x10}, "X88PSet 0 16"},
             Case{{0x94, 0x07, 0x00}, "XTrntSts 7"},
             Case{{0xC8}, "XEvent"},
         }) {
        auto command = DecodeBinaryCommand(c.in);
        ASSERT_TRUE(command) << c.text;
        EXPECT_EQ(DescribeBinaryCommand(*command), c.text);
    }
}

// Every opcode the codec knows decodes, with the codec's length and name, and its text for
// the log begins with that name.
TEST(P50xCommands, EveryKnownOpcodeAgreesWithTheCodec) {
    int known = 0;
    // The counter is an int because a uint8_t would wrap from 0xFF to 0 and the loop would never
    // end.
    for (int opcode = 0x80; opcode <= 0xFF; ++opcode) {
        const size_t length = CommandLength(static_cast<uint8_t>(opcode));
        if (length == 0) continue;
        ++known;
        Bytes bytes{static_cast<uint8_t>(opcode), 0x12, 0xC3, 0x45, 0x67};
        // Cut to the exact length, so a decoder that wants even one byte more than CommandLength
        // says fails here.
        bytes.resize(length);
        auto command = DecodeBinaryCommand(bytes);
        ASSERT_TRUE(command) << opcode;
        EXPECT_EQ(command->length, length);
        EXPECT_STREQ(command->name, CommandName(static_cast<uint8_t>(opcode)));
        EXPECT_NE(std::string(command->name), "") << opcode;
        // rfind from position 0 can match only at the start, so this is a prefix check.
        EXPECT_EQ(DescribeBinaryCommand(*command).rfind(command->name, 0), 0u) << opcode;
    }
    // If CommandLength returned 0 for every opcode, the loop would skip them all and pass without
    // checking anything.
    EXPECT_GT(known, 0);
}

}  // namespace
}  // namespace tamo::p50x
