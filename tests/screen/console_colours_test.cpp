// PC attributes to terminal colour pairs under 16 colours, 8 colours and none.
#include "console/console_colours.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

namespace {

// Checks how a PC attribute byte becomes a terminal look: SchemeFor picks a scheme from the
// terminal's colour and pair counts, StyleOf turns the attribute into a pair number with bold and
// blink, and ColoursOfPair gives the colours behind that pair. The tests chain the last two,
// always with the same scheme, because a pair number has a meaning only within its scheme.
TEST(ConsoleColours, SchemeByColourAndPairCounts) {
    EXPECT_EQ(SchemeFor(256, 65536), ColourScheme::kSixteen);  // xterm-256color, tmux-256color
    EXPECT_EQ(SchemeFor(16, 256), ColourScheme::kSixteen);     // linux-16color
    EXPECT_EQ(SchemeFor(8, 64), ColourScheme::kEight);         // linux, screen
    // Colours alone do not decide: 16 foregrounds on 8 backgrounds need 128 pairs, and 64 are
    // enough for just 8 on 8.
    EXPECT_EQ(SchemeFor(16, 64), ColourScheme::kEight);
    EXPECT_EQ(SchemeFor(0, 0), ColourScheme::kNone);
}

TEST(ConsoleColours, EveryAttributeGetsItsOwnLook) {
    for (const ColourScheme scheme : {ColourScheme::kSixteen, ColourScheme::kEight}) {
        std::set<std::tuple<int, int, bool>> looks;
        for (int a = 0; a < 256; ++a) {
            const CellStyle style = StyleOf(static_cast<uint8_t>(a), scheme);
            ASSERT_GE(style.pair, 0);
            ASSERT_LT(style.pair, PairCount(scheme));
            const PairColours colours = ColoursOfPair(style.pair, scheme);
            // Bold counts as 8 more on the foreground, so 0x07 and 0x0F stay apart under eight
            // colours, where both have foreground 7.
            looks.insert(
                {colours.foreground + (style.bold ? 8 : 0), colours.background, style.blink});
        }
        // 16 foregrounds, 8 backgrounds and blink on or off make 256 looks; a smaller set means
        // that two attributes look the same.
        EXPECT_EQ(looks.size(), 256u);
    }
}

TEST(ConsoleColours, PcColoursInTerminalNumbers) {
    struct Case {
        uint8_t attribute;
        short foreground;  // under 16 colours
        short background;
        bool blink;
    };
    // The low four bits are the foreground, the next three the background, the top bit blink. PC
    // and terminal numbers swap the red and blue bits: 0x4E has background 4, which becomes 1, and
    // foreground 14, which is 6 plus bright and becomes 3 + 8 = 11.
    const Case cases[] = {
        {0x07, 7, 0, false},   // light grey on black
        {0x1F, 15, 4, false},  // white on blue
        {0x4E, 11, 1, false},  // yellow on red
        {0x03, 6, 0, false},   // cyan on black
        {0x1C, 9, 4, false},   // light red on blue
        {0x60, 0, 3, false},   // black on brown
        {0xAC, 9, 2, true},    // light red on green, blinking
        {0xF0, 0, 7, true},
    };
    for (const Case& c : cases) {
        const CellStyle style = StyleOf(c.attribute, ColourScheme::kSixteen);
        const PairColours colours = ColoursOfPair(style.pair, ColourScheme::kSixteen);
        EXPECT_EQ(colours.foreground, c.foreground) << int(c.attribute);
        EXPECT_EQ(colours.background, c.background) << int(c.attribute);
        EXPECT_EQ(style.blink, c.blink) << int(c.attribute);
        EXPECT_FALSE(style.bold);
    }
}

TEST(ConsoleColours, EightColoursUseBoldForBrightAndPairZeroForLightGrey) {
    const CellStyle grey = StyleOf(0x07, ColourScheme::kEight);
    EXPECT_EQ(grey.pair, 0);
    EXPECT_FALSE(grey.bold);
    const CellStyle black = StyleOf(0x00, ColourScheme::kEight);
    // Pair 0 is taken by light grey on black, so black on black has to live in pair 7.
    EXPECT_EQ(black.pair, 7);
    EXPECT_EQ(ColoursOfPair(7, ColourScheme::kEight).foreground, 0);
    EXPECT_EQ(ColoursOfPair(7, ColourScheme::kEight).background, 0);
    const CellStyle white = StyleOf(0x1F, ColourScheme::kEight);
    EXPECT_TRUE(white.bold);
    EXPECT_EQ(ColoursOfPair(white.pair, ColourScheme::kEight).foreground, 7);
    EXPECT_EQ(ColoursOfPair(white.pair, ColourScheme::kEight).background, 4);
}

}  // namespace
