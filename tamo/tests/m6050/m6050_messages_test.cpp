// Byte vectors of the 6050 interface commands both ways, the speed steps and the s88 answers.
#include "m6050/m6050_messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamo::m6050 {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the first size bytes alone, so whatever lies behind them in the buffer never enters a
// comparison.
Bytes ToBytes(const Wire& w) {
    return Bytes(w.bytes.begin(), w.bytes.begin() + w.size);
}

// One command in both forms. The encode and decode tests share it, so a message must survive the
// round trip unchanged: LocoSpeed with step 15 cannot stand here, because it is encoded as 14 and
// would come back as 14.
struct Vector {
    const char* name;
    Message message;
    Bytes bytes;
};

// Sources: the command table of henningvoosen.de ("die Befehle bei märklin Digital") and the
// Märklin page "Binary Commands for the 6050, 6051 or 6023 Interface"; srcpd m605x.c, Rocrail
// p50.c and RailControl M6051.cpp for the same bytes; the Intellibox's P50XAGEN.TXT for the
// reset modes; as collected with their examples in our 6050 protocol notes.
const std::vector<Vector>& Vectors() {
    // Built on the first call and kept until the program ends, so the references handed out stay
    // valid. In a loco command 0x10 is the light and the low four bits are the step: 0x1E is light
    // on with step 14. Reads add the module or the count to 0xC0 or 0x80, which leaves those two
    // bytes, with zero added, for the reset mode.
    static const std::vector<Vector> v = {
        {"loco 1 stop, light off (notes 2.1)", LocoSpeed{1, 0, false}, {0x00, 0x01}},
        {"loco 1 speed 14, light on (notes 2.1)", LocoSpeed{1, 14, true}, {0x1E, 0x01}},
        {"loco 80 speed 7, light on (notes 2.1)", LocoSpeed{80, 7, true}, {0x17, 0x50}},
        {"loco 255 speed 1 (Intellibox address range)", LocoSpeed{255, 1, false}, {0x01, 0xFF}},
        {"loco 5 direction change, light on (notes 2.1)", LocoToggle{5, true}, {0x1F, 0x05}},
        {"loco 5 direction change, light off", LocoToggle{5, false}, {0x0F, 0x05}},
        {"address 12, F1 and F3 (notes 2.2)", Functions{12, 0x05}, {0x45, 0x0C}},
        {"address 12, all off (notes 2.2)", Functions{12, 0x00}, {0x40, 0x0C}},
        {"address 12, all four on (notes 2.2)", Functions{12, 0x0F}, {0x4F, 0x0C}},
        {"turnout 1 straight (notes 2.3)", Turnout{1, false}, {0x21, 0x01}},
        {"turnout 7 thrown (notes 2.3)", Turnout{7, true}, {0x22, 0x07}},
        {"turnout 255 straight", Turnout{255, false}, {0x21, 0xFF}},
        {"turnout 256 thrown, address 0 (Rocrail p50.c)", Turnout{256, true}, {0x22, 0x00}},
        {"solenoid off, one byte (henningvoosen table)", SolenoidOff{}, {0x20}},
        {"go (henningvoosen table)", Go{}, {0x60}},
        {"stop (henningvoosen table)", Stop{}, {0x61}},
        {"read module 1 only (notes 2.5)", ReadModule{1}, {0xC1}},
        {"read module 31 only", ReadModule{31}, {0xDF}},
        {"read modules 1 to 3 (notes 2.5)", ReadModules{3}, {0x83}},
        {"read modules 1 to 31", ReadModules{31}, {0x9F}},
        {"reset mode on, SR1 (P50XAGEN)", ResetMode{true}, {0xC0}},
        {"reset mode off, SR0 (P50XAGEN)", ResetMode{false}, {0x80}},
    };
    return v;
}

TEST(M6050Codec, EncodesEveryVector) {
    for (const Vector& v : Vectors()) EXPECT_EQ(ToBytes(Encode(v.message)), v.bytes) << v.name;
}

TEST(M6050Codec, DecodesEveryVector) {
    for (const Vector& v : Vectors()) {
        auto m = Decode(v.bytes);
        // Stops here on an empty result, since the next check dereferences it.
        ASSERT_TRUE(m.has_value()) << v.name;
        EXPECT_TRUE(*m == v.message) << v.name;
        // The length must follow from the first byte alone: 0x22 gives 2, 0x20 gives 1.
        EXPECT_EQ(CommandLength(v.bytes[0]), v.bytes.size()) << v.name;
    }
}

// Decode takes exactly one whole command. Cutting a one-byte command leaves nothing, so empty
// input is covered too; 0x20 0x01 is refused although it begins with a valid command.
TEST(M6050Codec, CutOffAndOverlongCommandsAreRefused) {
    for (const Vector& v : Vectors()) {
        Bytes cut(v.bytes.begin(), v.bytes.end() - 1);
        EXPECT_FALSE(Decode(cut).has_value()) << v.name;
        Bytes longer = v.bytes;
        longer.push_back(0x01);
        EXPECT_FALSE(Decode(longer).has_value()) << v.name;
    }
}

TEST(M6050Codec, UnusedBytesAndMirrorsMeanNothing) {
    // Byte map of the notes: 35..63, 80..95, 98..127 unused; 160..191 and 224..255 mirrors.
    for (uint8_t b : {0x23, 0x3F, 0x50, 0x5F, 0x62, 0x7F, 0xA0, 0xBF, 0xE0, 0xFF}) {
        // Length 0 means that no command starts with this byte. Decode is tried with one byte and
        // with two, so a refusal cannot rest on a wrong length alone.
        EXPECT_EQ(CommandLength(b), 0u) << int(b);
        EXPECT_FALSE(Decode(Bytes{b}).has_value()) << int(b);
        EXPECT_FALSE(Decode(Bytes{b, 0x01}).has_value()) << int(b);
    }
}

TEST(M6050Codec, ASpeedCommandNeverCarriesTheDirectionChange) {
    // A step above 14 would read as 15, the toggle: it is held at 14.
    EXPECT_EQ(ToBytes(Encode(LocoSpeed{3, 15, false})), (Bytes{0x0E, 0x03}));
    // Without the limit, 200 (0xC8) plus the light bit 0x10 would give 0xD8, the read of module
    // 24.
    EXPECT_EQ(ToBytes(Encode(LocoSpeed{3, 200, true})), (Bytes{0x1E, 0x03}));
}

// Two bytes answer for one module, so 31 modules give 62. ReadModule asks for a single module
// whatever its number, and 0 means that no answer is to be awaited.
TEST(M6050Codec, AnswerLengths) {
    EXPECT_EQ(AnswerLength(ReadModules{1}), 2u);
    EXPECT_EQ(AnswerLength(ReadModules{31}), 62u);
    EXPECT_EQ(AnswerLength(ReadModule{7}), 2u);
    EXPECT_EQ(AnswerLength(ResetMode{true}), 0u);
    EXPECT_EQ(AnswerLength(Turnout{1, true}), 0u);
}

TEST(M6050Speed, StepsAsTheIntelliboxMapsThem) {
    // notes 6: 1..9 -> 1, 10..18 -> 2, 19..28 -> 3, ..., 124..127 -> 14.
    struct Case {
        uint32_t magnitude;
        uint8_t step;
    };
    // The pairs 9/10, 18/19, 28/29 and 123/124 sit on both sides of a step's edge and catch a
    // limit that is off by one.
    for (Case c :
         {Case{0, 0}, Case{1, 1}, Case{9, 1}, Case{10, 2}, Case{18, 2}, Case{19, 3}, Case{28, 3},
          Case{29, 4}, Case{64, 7}, Case{123, 13}, Case{124, 14}, Case{127, 14}}) {
        EXPECT_EQ(StepOfSpeed(c.magnitude), c.step) << c.magnitude;
    }
    for (uint32_t m = 0; m <= 127; ++m) EXPECT_LE(StepOfSpeed(m), kMaxStep) << m;
}

TEST(M6050Speed, StepBackToSpeedAndAgain) {
    // The Intellibox's table from step to speed: 0, 2, 10, 19, ..., 114, 127.
    EXPECT_EQ(SpeedOfStep(0), 0);
    EXPECT_EQ(SpeedOfStep(1), 2);
    EXPECT_EQ(SpeedOfStep(3), 19);
    EXPECT_EQ(SpeedOfStep(14), 127);
    // The round trip holds from step to speed and back, not the other way: step 1 gives speed 2,
    // which lies in 1..9 and returns to step 1, while speed 5 would come back as 2.
    for (uint8_t s = 0; s <= kMaxStep; ++s) EXPECT_EQ(StepOfSpeed(SpeedOfStep(s)), s) << int(s);
}

// The answer carries no module numbers; they are counted up from the first argument, two bytes at
// a time. The top bit of the second byte is contact 9, its lowest contact 16.
TEST(M6050Answer, BitOrderContactOneIsTheTopBit) {
    // notes 2.5: C1 -> 80 00 is module 1 contact 1; 83 -> 00 00 40 00 00 01 is module 2
    // contact 2 and module 3 contact 16.
    auto one = DecodeAnswer(1, Bytes{0x80, 0x00});
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], (ModuleInputs{1, 0x80, 0x00}));
    auto three = DecodeAnswer(1, Bytes{0x00, 0x00, 0x40, 0x00, 0x00, 0x01});
    ASSERT_TRUE(three.has_value());
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ((*three)[1], (ModuleInputs{2, 0x40, 0x00}));
    EXPECT_EQ((*three)[2], (ModuleInputs{3, 0x00, 0x01}));
    EXPECT_EQ(EncodeAnswer(*three), (Bytes{0x00, 0x00, 0x40, 0x00, 0x00, 0x01}));
}

TEST(M6050Answer, BrokenAnswersAreRefused) {
    EXPECT_FALSE(DecodeAnswer(1, Bytes{}).has_value());
    EXPECT_FALSE(DecodeAnswer(1, Bytes{0x80}).has_value());
    EXPECT_FALSE(DecodeAnswer(0, Bytes{0x80, 0x00}).has_value());
    // The length is even and the first module valid; only the second pair, counted as module 32,
    // makes it fail. The next line shows that module 31 alone is accepted.
    EXPECT_FALSE(DecodeAnswer(31, Bytes{0, 0, 0, 0}).has_value());  // module 32 does not exist
    EXPECT_TRUE(DecodeAnswer(31, Bytes{0, 0}).has_value());
}

}  // namespace
}  // namespace tamo::m6050
