// Messages in the terminal's character set, with no control byte let through.
#include "config/text_output.h"

#include <string>

#include "config_test_support.h"
#include "console/cp437.h"

namespace {

// Checks how messages written in code page 437 are turned into the terminal's character set.
// Convert runs one text through ConvertCp437Text for a named codeset, and AllBytes supplies every
// byte value once, so whole-table rules can be tested. The last two tests go through PrintMessage
// and read what came out with CapturedOutput.
std::string Convert(const std::string& text, const char* codeset) {
    char out[4096];
    const size_t n = ConvertCp437Text(text.data(), text.size(), codeset, out, sizeof out);
    return std::string(out, n);
}

std::string AllBytes() {
    std::string text;
    // The counter is an int because a byte-sized one would never reach 256. Each byte stands at
    // the index of its own value, which the ASCII check relies on.
    for (int b = 0; b < 256; ++b) text += static_cast<char>(b);
    return text;
}

TEST(TextOutput, CodePage437BecomesUtf8) {
    EXPECT_EQ(Convert("M\x84"
                      "rklin",
                      "UTF-8"),
              "Märklin");
    EXPECT_EQ(Convert("\xC4\xC4 \xF9 \x01", "UTF-8"), "── ∙ ☺");
    EXPECT_EQ(Convert("a\nb\tc", "UTF-8"), "a\nb\tc");
    // The length 7 is given because the text ends in a zero byte that a plain literal would lose.
    // Escape, carriage return and 0x7F come out as their code page pictures, and zero as a blank.
    EXPECT_EQ(Convert(std::string("\x1b[2J\r\x7f\0", 7), "UTF-8"), "←[2J♪⌂ ");
}

TEST(TextOutput, NoControlByteReachesTheTerminal) {
    for (const char* codeset : {"UTF-8", "ANSI_X3.4-1968", "ISO-8859-1", "ISO-8859-15"}) {
        SCOPED_TRACE(codeset);
        const std::string out = Convert(AllBytes(), codeset);
        for (const char c : out) {
            const auto byte = static_cast<unsigned char>(c);
            // Bytes 0x80 to 0x9F are controls in the single-byte sets, but in UTF-8 they are
            // ordinary continuation bytes: "─" is E2 94 80.
            const bool control = byte < 0x20 || byte == 0x7F ||
                                 (byte >= 0x80 && byte < 0xA0 && std::string(codeset) != "UTF-8");
            EXPECT_TRUE(!control || byte == '\n' || byte == '\t') << static_cast<int>(byte);
        }
    }
}

TEST(TextOutput, OtherCodesetsGetWhatTheyCanShow) {
    EXPECT_EQ(Convert("M\x84"
                      "rklin",
                      "ISO-8859-1"),
              "M\xE4rklin");
    // No smiley in Latin-1: the plain look-alike instead.
    EXPECT_EQ(Convert("\x01", "ISO-8859-1"), std::string(1, Cp437ToAscii(0x01)));
    const std::string ascii = Convert(AllBytes(), "ANSI_X3.4-1968");
    // One byte in must give one byte out, or the indexes below would no longer match the byte
    // values.
    ASSERT_EQ(ascii.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        if (b == '\n' || b == '\t') continue;
        EXPECT_EQ(ascii[b], Cp437ToAscii(static_cast<uint8_t>(b))) << b;
    }
    // An unknown codeset falls back to the plain ASCII look-alikes.
    EXPECT_EQ(Convert("M\x84"
                      "rklin",
                      "NO-SUCH-CODESET"),
              std::string("M") + Cp437ToAscii(0x84) + "rklin");
}

// Each line character takes three bytes in UTF-8. The second would need bytes 4 to 6 of a
// five-byte buffer, so it is left out whole.
TEST(TextOutput, ConvertsOnlyWholeCharactersThatFit) {
    char out[5];
    EXPECT_EQ(ConvertCp437Text("\xC4\xC4", 2, "UTF-8", out, sizeof out), 3u);
    EXPECT_EQ(std::string(out, 3), "─");
}

TEST(TextOutput, PrintMessageFormatsAndConverts) {
    CapturedOutput output;
    // The return value counts characters before conversion: 7 for the name, 1 blank, 2 figures,
    // the escape and the bar make 12.
    EXPECT_EQ(PrintMessage("%s %lu%c|",
                           "M\x84"
                           "rklin",
                           42ul, '\x1b'),
              12);
    PrintMessage("%c", '\0');
    FlushMessages();
    EXPECT_EQ(output.Text(), "Märklin 42←| ");
}

// The result is the full formatted length, not the number of characters shown, which stops at
// 4095.
TEST(TextOutput, LongMessageIsCutNotOverrun) {
    const std::string longText(10000, 'x');
    CapturedOutput output;
    EXPECT_EQ(PrintMessage("%s", longText.c_str()), 10000);
    EXPECT_EQ(output.Text(), std::string(4095, 'x'));
}

}  // namespace
