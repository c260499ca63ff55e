// Spot checks of the code page 437 table: the PC glyphs of the control bytes, the letters and
// lines, and the ASCII look-alikes.
#include "console/cp437.h"

#include <gtest/gtest.h>

namespace {

// Checks the two conversions of a code page 437 byte, to Unicode and to plain ASCII. Chosen bytes
// are compared with their expected glyphs, and a sweep over all 256 makes sure that neither
// conversion yields a control character.
TEST(Cp437, SpotChecks) {
    struct Case {
        uint8_t byte;
        char32_t unicode;
    };
    const Case cases[] = {
        {0x00, U' '},      {0x01, U'\u263A'}, {0x07, U'\u2022'}, {0x0A, U'\u25D9'},
        {0x0D, U'\u266A'}, {0x1B, U'\u2190'}, {0x1F, U'\u25BC'}, {0x20, U' '},
        {0x41, U'A'},      {0x7C, U'|'},      {0x7F, U'\u2302'}, {0x84, U'\u00E4'},
        {0xC4, U'\u2500'}, {0xE0, U'\u03B1'}, {0xE1, U'\u00DF'}, {0xF9, U'\u2219'},
        {0xFA, U'\u00B7'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'},
    };
    for (const Case& c : cases) EXPECT_EQ(Cp437ToUnicode(c.byte), c.unicode) << int(c.byte);
}

TEST(Cp437, NoByteBecomesAControlCharacter) {
    for (int b = 0; b < 256; ++b) {
        const char32_t u = Cp437ToUnicode(static_cast<uint8_t>(b));
        // Rules out 0x00 to 0x1F, 0x7F and 0x80 to 0x9F. The bound stops before 0xA0 because byte
        // 0xFF maps to that no-break space.
        EXPECT_FALSE(u < 0x20 || (u >= 0x7F && u < 0xA0)) << b;
        const char a = Cp437ToAscii(static_cast<uint8_t>(b));
        EXPECT_TRUE(a >= 0x20 && a < 0x7F) << b;
    }
}

TEST(Cp437, AsciiLookAlikes) {
    EXPECT_EQ(Cp437ToAscii(0xF9), '.');
    EXPECT_EQ(Cp437ToAscii(0x84), 'a');
    EXPECT_EQ(Cp437ToAscii(0xC4), '-');
    // A byte that is already printable ASCII stands for itself.
    EXPECT_EQ(Cp437ToAscii('/'), '/');
}

}  // namespace
