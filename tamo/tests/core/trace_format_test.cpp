// The line trace's text: every kind of event both ways, lines that are refused, and a trace
// cut at any byte.
#include "core/trace_format.h"

#include <gtest/gtest.h>

#include <string>

namespace tamo {
namespace {

// Used in both directions, so line has to be the exact text of event. The comparison covers the
// whole event, so a field that its kind doesn't write has to hold the value parsing leaves there:
// an empty text, no bytes or 0.
struct FormatCase {
    const char* name;
    TraceEvent event;
    const char* line;
};

// The last two numbers of an event depend on its kind: open writes the first of them before its
// text (18, then SIM), key writes both (0 73 PgUp), and the other kinds write neither. Channel 16
// is accepted here, while kBadCases has 17 refused.
const FormatCase kFormatCases[] = {
    {"open", {830, 1, TraceKind::Open, {}, "SIM", 18, 0}, "830 1 open 18 SIM"},
    {"tx with text",
     {958, 1, TraceKind::Tx, {0x80, 0x0A, 0x00, 0x02, 0x60}, "XLok 10", 0, 0},
     "958 1 tx 80 0A 00 02 60 | XLok 10"},
    {"tx without text", {1, 2, TraceKind::Tx, {0xC4}, "", 0, 0}, "1 2 tx C4"},
    {"rx", {2117, 1, TraceKind::Rx, {0x00, 0xFF}, "", 0, 0}, "2117 1 rx 00 FF"},
    {"line", {5, 16, TraceKind::Line, {}, "rate 19200", 0, 0}, "5 16 line rate 19200"},
    {"close", {6, 1, TraceKind::Close, {}, "", 0, 0}, "6 1 close"},
    {"failed open",
     {6, 1, TraceKind::Close, {}, "the open failed: no answer", 0, 0},
     "6 1 close the open failed: no answer"},
    {"extended key", {7, 0, TraceKind::Key, {}, "PgUp", 0, 73}, "7 0 key 0 73 PgUp"},
    {"plain key", {8, 0, TraceKind::Key, {}, "Esc", 27, 0}, "8 0 key 27 0 Esc"},
    {"note",
     {9, 0, TraceKind::Note, {}, "trace ends: 3 events written", 0, 0},
     "9 0 note trace ends: 3 events written"},
};

TEST(TraceFormat, EveryKindBothWays) {
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatTraceEvent(c.event), c.line);
        TraceEvent back;
        std::string why;
        ASSERT_TRUE(ParseTraceEvent(c.line, back, why)) << why;
        EXPECT_EQ(back, c.event);
    }
}

// Replacement works byte by byte: the newline and the escape become one '?' each, and the two
// bytes C3 A4 become two. The original text can't be recovered from the line, so the parse is only
// checked for success.
TEST(TraceFormat, TextIsMadeSafeForOneLine) {
    TraceEvent e{1, 1, TraceKind::Line, {}, "a\nb\x1b[2J\xC3\xA4", 0, 0};
    const std::string line = FormatTraceEvent(e);
    EXPECT_EQ(line, "1 1 line a?b?[2J??");
    TraceEvent back;
    std::string why;
    EXPECT_TRUE(ParseTraceEvent(line, back, why)) << why;
}

TEST(TraceFormat, BytesAndTextOnTheirOwnAsInALine) {
    const uint8_t bytes[] = {0x0A, 0xFF, 0x12};
    EXPECT_EQ(HexBytes(bytes), "0A FF 12");
    EXPECT_EQ(HexBytes({}), "");
    // The '|' stays as it is, although a tx line also uses it to set its text off from the bytes.
    EXPECT_EQ(TraceText("a\nb\x1b|\xC3"), "a?b?|?");
    // Text over the limit is cut without any mark: five characters too many simply vanish.
    EXPECT_EQ(TraceText(std::string(kTraceMaxText + 5, 'x')), std::string(kTraceMaxText, 'x'));
}

// why is searched for within the reported reason, so the wording around it may change without
// breaking a case.
struct BadCase {
    const char* line;
    const char* why;  // a part of the reason
};

// Several cases sit just past a valid form: a lone digit after a good byte, a '|' with no text
// behind it, an open with its number but no name. The 23-digit time doesn't fit 64 bits and has to
// be refused, not wrapped.
const BadCase kBadCases[] = {
    {"", "no time"},
    {"x 1 tx C4", "no time"},
    {"12", "no channel"},
    {"12 17 tx C4", "no channel"},
    {"12 1 send C4", "no kind"},
    {"12 1 tx", "no bytes"},
    {"12 1 tx C", "no byte in hexadecimal"},
    {"12 1 tx C4 5", "no byte in hexadecimal"},
    {"12 1 tx GG", "no byte in hexadecimal"},
    {"12 1 rx 00 |", "no byte in hexadecimal"},
    {"12 1 open SIM", "protocol number"},
    {"12 1 open 18", "protocol number"},
    {"12 0 key 0", "scan code"},
    {"12 0 key 300 1 X", "scan code"},
    {"12 1 line \x01", "not plain text"},
    {"99999999999999999999999 1 close", "no time"},
};

TEST(TraceFormat, RefusesWhatIsNoEvent) {
    for (const BadCase& c : kBadCases) {
        SCOPED_TRACE(c.line);
        TraceEvent e;
        std::string why;
        EXPECT_FALSE(ParseTraceEvent(c.line, e, why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

const char kSample[] =
    "# korvan line trace 1\n"
    "# a comment\n"
    "830 1 open 18 SIM\n"
    "958 1 tx C4 | XNOP\n"
    "2117 1 rx 00\n"
    "2200 0 key 0 59 F1\n"
    "2300 1 close\n"
    "2400 0 note trace ends: 4 events written\n";

TEST(TraceFormat, ReadsAWholeTrace) {
    Trace trace;
    std::string error;
    ASSERT_TRUE(ReadTrace(kSample, trace, error)) << error;
    EXPECT_TRUE(trace.warning.empty());
    // Eight lines give six events, as the header and the comment yield none; index 1 is therefore
    // the tx and index 3 the key.
    ASSERT_EQ(trace.events.size(), 6u);
    EXPECT_EQ(trace.events[1].bytes, std::vector<uint8_t>{0xC4});
    EXPECT_EQ(trace.events[3].kind, TraceKind::Key);
}

TEST(TraceFormat, RefusesAnotherFileWithItsLine) {
    Trace trace;
    std::string error;
    EXPECT_FALSE(ReadTrace("COM1:U COM1:U L10\n", trace, error));
    EXPECT_NE(error.find("line 1: not a korvan line trace"), std::string::npos) << error;
    // The replacement has the same length and leaves the line count alone. The tx is the second
    // event but the fourth line, so the reported number counts the header and comment too.
    const std::string broken =
        std::string(kSample).replace(std::string(kSample).find("tx C4"), 5, "tx Q4");
    EXPECT_FALSE(ReadTrace(broken, trace, error));
    EXPECT_NE(error.find("line 4:"), std::string::npos) << error;
}

// A trace cut at any byte is read up to its last whole line (and says where it was cut), or
// refused with a reason when not even its first line is whole.
TEST(TraceFormat, CutAtAnyByte) {
    const std::string whole = kSample;
    // One past the newline, so a header that is complete except for its newline still counts as
    // not whole.
    const size_t headerEnd = whole.find('\n') + 1;
    // Both ends are included: 0 gives an empty trace, whole.size() the uncut one.
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string part = whole.substr(0, cut);
        Trace trace;
        std::string error;
        const bool read = ReadTrace(part, trace, error);
        if (cut < headerEnd) {
            EXPECT_FALSE(read);
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(read) << error;
        // back() needs a non-empty string; the continue above ensures that, since cut is at least
        // headerEnd here.
        const bool atLineEnd = part.back() == '\n';
        // A cut right after a newline looks just like a shorter complete trace, so no warning is
        // expected there.
        EXPECT_EQ(trace.warning.empty(), atLineEnd) << trace.warning;
        if (!atLineEnd) {
            EXPECT_NE(trace.warning.find("cut off"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tamo
