// Byte vectors of the Selectrix PC interface both ways, the locomotive byte, the speed steps,
// the numbering on the bus addresses and the place of each address in the bus cycle.
#include "selectrix/selectrix_messages.h"

#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <vector>

namespace tamo::selectrix {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const Wire& w) {
    return Bytes(w.begin(), w.end());
}

struct Vector {
    const char* name;
    PcCommand command;
    Bytes bytes;
};

// Sources: srcpd README.selectrix and selectrix.c (GL examples, SXcontrol 127), Rocrail
// slx.c, Traintastic's selectrix branch and SX4 (read filler 00, power FF 80 / FF 00, SX4's
// SLX825 start-up FE A0); as collected in our Selectrix protocol notes.
const std::vector<Vector>& Vectors() {
    static const std::vector<Vector> v = {
        {"write 47 to address 5 (srcpd README, first GL example)", Write{5, 0x47}, {0x85, 0x47}},
        {"write BB to address 10 (srcpd README, second GL example)", Write{10, 0xBB}, {0x8A, 0xBB}},
        {"track power on (srcpd SXcontrol, Rocrail slx.c, SX4)", Write{127, 0x80}, {0xFF, 0x80}},
        {"track power off (srcpd, Rocrail, SX4)", Write{127, 0x00}, {0xFF, 0x00}},
        {"read address 100 (Traintastic, SX4 filler 00)", Read{100}, {0x64, 0x00}},
        {"read the track power (SX4, Traintastic)", Read{127}, {0x7F, 0x00}},
        {"read address 0", Read{0}, {0x00, 0x00}},
        {"write address 111", Write{111, 0x01}, {0xEF, 0x01}},
        {"monitoring and feedback on (SX4 SLX825Interface)", Write{126, 0xA0}, {0xFE, 0xA0}},
    };
    return v;
}

TEST(SelectrixCodec, EncodesEveryVector) {
    for (const Vector& v : Vectors()) EXPECT_EQ(ToBytes(Encode(v.command)), v.bytes) << v.name;
}

TEST(SelectrixCodec, DecodesEveryVector) {
    for (const Vector& v : Vectors()) {
        auto c = Decode(v.bytes);
        ASSERT_TRUE(c.has_value()) << v.name;
        EXPECT_TRUE(*c == v.command) << v.name;
    }
}

TEST(SelectrixCodec, CutOffOrOverlongCommandIsRefused) {
    for (const Vector& v : Vectors()) {
        EXPECT_FALSE(Decode(Bytes(v.bytes.begin(), v.bytes.begin() + 1)).has_value()) << v.name;
        Bytes longer = v.bytes;
        longer.push_back(0x00);
        EXPECT_FALSE(Decode(longer).has_value()) << v.name;
    }
    EXPECT_FALSE(Decode(Bytes{}).has_value());
}

TEST(SelectrixCodec, ReadFillerIsAnyByte) {
    // srcpd fills with 5A, the others with 00: both are the same read.
    auto c = Decode(Bytes{0x64, 0x5A});
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(*c == PcCommand{Read{100}});
}

TEST(SelectrixCodec, LocoBytes) {
    struct Case {
        const char* name;
        LocoByte loco;
        uint8_t data;
    };
    // srcpd README's two GL examples and the notes' own: stop reverse with light, full speed.
    const Case cases[] = {
        {"speed 7 forward, light (srcpd)", {7, false, true, false}, 0x47},
        {"speed 27 reverse, horn (srcpd)", {27, true, false, true}, 0xBB},
        {"stop, reverse, light", {0, true, true, false}, 0x60},
        {"full speed forward, light and horn", {31, false, true, true}, 0xDF},
        {"standing, all off", {0, false, false, false}, 0x00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeLoco(c.loco), c.data) << c.name;
        EXPECT_EQ(DecodeLoco(c.data), c.loco) << c.name;
    }
    // A step above 31 does not spill into the direction bit.
    EXPECT_EQ(EncodeLoco({40, false, false, false}), 31);
}

TEST(SelectrixCodec, SpeedSteps) {
    struct Case {
        int32_t speed;
        uint8_t step;
    };
    const Case cases[] = {{0, 0},    {1, 1},    {-1, 1},    {4, 1},    {6, 1},
                          {7, 2},    {20, 5},   {64, 16},   {-64, 16}, {123, 30},
                          {126, 31}, {127, 31}, {-127, 31}, {500, 31}};
    for (const Case& c : cases) EXPECT_EQ(StepOfSpeed(c.speed), c.step) << c.speed;
    // Every step comes back from its speed, and the speeds grow with the steps.
    for (uint8_t s = 0; s <= kTopStep; ++s) {
        EXPECT_EQ(StepOfSpeed(SpeedOfStep(s)), s) << int(s);
        if (s > 0) {
            EXPECT_GT(SpeedOfStep(s), SpeedOfStep(static_cast<uint8_t>(s - 1)));
        }
    }
    EXPECT_EQ(SpeedOfStep(0), 0);
    EXPECT_EQ(SpeedOfStep(31), 127);
}

TEST(SelectrixCodec, NumberingOnTheAddresses) {
    // Switch 1 is output 1 of address 0 (bit 0), switch 8 its output 8 (bit 7), switch 9
    // output 1 of address 1: the program's 8a+1..8a+8.
    struct Case {
        uint32_t number;
        uint32_t address;
        uint8_t bit;
    };
    for (Case c : {Case{1, 0, 0x01}, Case{8, 0, 0x80}, Case{9, 1, 0x01}, Case{16, 1, 0x80},
                   Case{83, 10, 0x04}, Case{832, 103, 0x80}}) {
        EXPECT_EQ(AddressOfSwitch(c.number), c.address) << c.number;
        EXPECT_EQ(BitOfSwitch(c.number), c.bit) << c.number;
        EXPECT_EQ(FirstSwitchOf(c.address) + std::countr_zero(c.bit), c.number);
    }
    EXPECT_EQ(AddressOfGroup(1), 0u);
    EXPECT_EQ(AddressOfGroup(104), 103u);
    // Input 1 (bus bit 0) is the library's bit 7; input 8 (bus bit 7) its bit 0.
    EXPECT_EQ(ReverseBits(0x01), 0x80);
    EXPECT_EQ(ReverseBits(0x80), 0x01);
    EXPECT_EQ(ReverseBits(0x81), 0x81);
    EXPECT_EQ(ReverseBits(0x0E), 0x70);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(ReverseBits(ReverseBits(static_cast<uint8_t>(b))), b);
}

TEST(SelectrixCodec, EveryAddressHasItsOwnSlotInTheCycle) {
    // 16 frames of 4.8 ms make the 76.8 ms cycle; the first byte sent is address 111.
    EXPECT_EQ(kCycleMicros, 76800u);
    EXPECT_EQ(SlotEndMicros(111), 1200u);
    EXPECT_EQ(SlotEndMicros(95), 1800u);
    EXPECT_EQ(SlotEndMicros(15), 4800u);  // the last byte of the first frame
    EXPECT_EQ(SlotEndMicros(0), 15 * 4800u + 4800u);
    std::set<uint32_t> ends;
    for (uint32_t a = 0; a < kBusAddresses; ++a) {
        uint32_t end = SlotEndMicros(a);
        EXPECT_GT(end, 0u);
        EXPECT_LE(end, kCycleMicros);
        ends.insert(end);
    }
    EXPECT_EQ(ends.size(), kBusAddresses);
}

}  // namespace
}  // namespace tamo::selectrix
