// Key decoding: the byte sequences of xterm and of the Linux console to PC key codes.
#include "console/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds byte strings to DecodeKey and compares the PC key codes that come out. TableOf builds a
// key table from a terminal description plus the fallback sequences, and DecodeAll walks a string
// key by key, moving on by the bytes each key consumed. The tests cover sequences common to both
// terminals, those of one terminal, input cut off half way, input that is not UTF-8, the filling
// of the table, and pseudo-random bytes.
constexpr uint8_t kExt = key::kExtended;  // an extended key: this byte, then its scan code

// One entry of a terminal description: the terminfo capability name and the bytes the key sends.
struct Capability {
    const char* name;
    const char* bytes;
};

// What the terminal descriptions hold (infocmp xterm-256color, linux).
const std::vector<Capability> kXtermDescription = {
    {"kf1", "\033OP"},      {"kf5", "\033[15~"},    {"kf10", "\033[21~"},   {"kf12", "\033[24~"},
    {"kcuu1", "\033OA"},    {"khome", "\033OH"},    {"kend", "\033OF"},     {"kcbt", "\033[Z"},
    {"kPRV5", "\033[5;5~"}, {"kNXT5", "\033[6;5~"}, {"kHOM5", "\033[1;5H"}, {"kEND5", "\033[1;5F"},
    {"kPRV3", "\033[5;3~"}, {"kNXT3", "\033[6;3~"},
};
const std::vector<Capability> kLinuxDescription = {
    {"kf1", "\033[[A"},   {"kf5", "\033[[E"},  {"kf10", "\033[21~"}, {"kcuu1", "\033[A"},
    {"khome", "\033[1~"}, {"kend", "\033[4~"}, {"kcbt", "\033\t"},
};

// Looks up each capability by name to find its scan code. A name that kKeyCapabilities does not
// list adds nothing and raises no error, so a misspelt one would go unnoticed here.
KeyTable TableOf(const std::vector<Capability>& description) {
    KeyTable table = {};
    for (const Capability& c : description) {
        for (size_t i = 0; i < kKeyCapabilityCount; ++i) {
            if (std::string(kKeyCapabilities[i].name) == c.name) {
                AddKeySequence(table, c.bytes, kKeyCapabilities[i].scan);
            }
        }
    }
    // Added after the description because the first entry for a sequence wins: what the terminal
    // states about itself takes precedence over the fallbacks.
    AddFallbackKeySequences(table);
    return table;
}

// All keys of a byte string, decoded as if no more bytes will come.
std::vector<uint8_t> DecodeAll(const std::string& bytes, const KeyTable& table, bool utf8 = true) {
    std::vector<uint8_t> codes;
    size_t at = 0;
    while (at < bytes.size()) {
        // The false says that no more bytes will come, so a lone Esc or a half sequence has to be
        // decided now instead of reported as incomplete.
        const DecodedKey key = DecodeKey(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                                         bytes.size() - at, false, table, utf8);
        // A key that consumed nothing would keep this loop at the same byte for ever.
        if (key.status != DecodeStatus::kKey || key.consumed == 0) {
            // Not a fatal ASSERT, since those can only be used in functions that return void.
            ADD_FAILURE() << "stuck at byte " << at;
            break;
        }
        // One code for a normal key, two for an extended one.
        codes.insert(codes.end(), key.codes, key.codes + key.count);
        at += key.consumed;
    }
    return codes;
}

// The bytes are a std::string so that a case can hold a zero byte, as the Ctrl+@ case does.
struct Case {
    const char* what;
    std::string bytes;
    std::vector<uint8_t> codes;
};

// These must decode alike with either table, also where a description does not list the key. An
// octal escape takes at most three digits, so "\0331" is Esc and then '1'. Greek alpha is byte
// 0xE0 in code page 437, which would read as a prefix, so it comes out as an unknown extended key.
// After a broken UTF-8 start the next byte is kept: "\xC3g" gives '?' and 'g'.
const std::vector<Case> kCommonCases = {
    {"letter", "g", {'g'}},
    {"digit", "7", {'7'}},
    {"Enter", "\r", {key::kEnter}},
    {"Tab", "\t", {key::kTab}},
    {"Backspace as DEL", "\x7f", {key::kBackspace}},
    {"Backspace as BS", "\b", {key::kBackspace}},
    {"Space", " ", {key::kSpace}},
    {"lone Esc", "\033", {key::kEsc}},
    {"F10", "\033[21~", {kExt, scan::kF10}},
    {"F9", "\033[20~", {kExt, scan::kF9}},
    {"F11", "\033[23~", {kExt, scan::kF11}},
    {"F12", "\033[24~", {kExt, scan::kF12}},
    {"F6", "\033[17~", {kExt, scan::kF6}},
    {"F8", "\033[19~", {kExt, scan::kF8}},
    {"PgUp", "\033[5~", {kExt, scan::kPgUp}},
    {"PgDn", "\033[6~", {kExt, scan::kPgDn}},
    {"Ins", "\033[2~", {kExt, scan::kIns}},
    {"Del", "\033[3~", {kExt, scan::kDel}},
    {"Up", "\033[A", {kExt, scan::kUp}},
    {"Down", "\033[B", {kExt, scan::kDown}},
    {"Right", "\033[C", {kExt, scan::kRight}},
    {"Left", "\033[D", {kExt, scan::kLeft}},
    {"Up, application mode", "\033OA", {kExt, scan::kUp}},
    {"Home as tmux sends it", "\033[1~", {kExt, scan::kHome}},
    {"End as tmux sends it", "\033[4~", {kExt, scan::kEnd}},
    {"Home, application mode", "\033OH", {kExt, scan::kHome}},
    {"End, normal mode", "\033[F", {kExt, scan::kEnd}},
    {"Shift+Tab", "\033[Z", {kExt, scan::kShiftTab}},
    {"Ctrl+PgUp", "\033[5;5~", {kExt, scan::kCtrlPgUp}},
    {"Ctrl+PgDn", "\033[6;5~", {kExt, scan::kCtrlPgDn}},
    {"Ctrl+Home", "\033[1;5H", {kExt, scan::kCtrlHome}},
    {"Ctrl+End", "\033[1;5F", {kExt, scan::kCtrlEnd}},
    {"Alt+PgUp", "\033[5;3~", {kExt, scan::kAltPgUp}},
    {"Alt+PgDn", "\033[6;3~", {kExt, scan::kAltPgDn}},
    {"Alt+PgUp as Esc and PgUp", "\033\033[5~", {kExt, scan::kAltPgUp}},
    {"rxvt Ctrl+PgUp", "\033[5^", {kExt, scan::kCtrlPgUp}},
    {"unknown modified key is one key", "\033[1;5A", {kExt, scan::kUnknown}},
    {"unknown SS3 key", "\033Ox", {kExt, scan::kUnknown}},
    {"Alt+x", "\033x", {kExt, scan::Alt('x')}},
    {"Alt+1", "\0331", {kExt, scan::Alt('1')}},
    {"Esc then Esc", "\033\033", {key::kEsc, key::kEsc}},
    {"Esc then Enter", "\033\r", {key::kEsc, key::kEnter}},
    {"two keys in one read", "\033[21~\033[24~", {kExt, scan::kF10, kExt, scan::kF12}},
    {"Ctrl+@ is not a prefix", std::string(1, '\0'), {kExt, scan::kCtrlAt}},
    {"a-umlaut from UTF-8", "\xC3\xA4", {0x84}},
    {"middle dot from UTF-8", "\xE2\x88\x99", {0xF9}},
    {"alpha would read as a prefix", "\xCE\xB1", {kExt, scan::kUnknown}},
    {"no code page 437 character", "\xE2\x82\xAC", {'?'}},
    {"broken UTF-8", "\xC3g", {'?', 'g'}},
};

// The parameter is a pointer to a description, so the vectors are not copied and must outlive the
// tests, as objects at namespace scope do.
class KeyDecoding : public ::testing::TestWithParam<const std::vector<Capability>*> {};

TEST_P(KeyDecoding, CommonSequences) {
    const KeyTable table = TableOf(*GetParam());
    for (const Case& c : kCommonCases) EXPECT_EQ(DecodeAll(c.bytes, table), c.codes) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Terminals, KeyDecoding,
                         ::testing::Values(&kXtermDescription, &kLinuxDescription));

TEST(KeyDecoding, XtermDescription) {
    const KeyTable table = TableOf(kXtermDescription);
    // F4 is not in the description above, so its sequence has to come from the fallbacks.
    const std::vector<Case> cases = {
        {"F1", "\033OP", {kExt, scan::kF1}},
        {"F4", "\033OS", {kExt, scan::kF4}},
        {"F5", "\033[15~", {kExt, scan::kF5}},
        {"End", "\033OF", {kExt, scan::kEnd}},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeAll(c.bytes, table), c.codes) << c.what;
}

TEST(KeyDecoding, LinuxConsole) {
    const KeyTable table = TableOf(kLinuxDescription);
    // Esc and Tab would otherwise look like Alt with a key; the description lists the pair as
    // kcbt, and that entry decides. F2 and F7 are not listed and rely on the fallbacks.
    const std::vector<Case> cases = {
        {"F1", "\033[[A", {kExt, scan::kF1}},
        {"F2", "\033[[B", {kExt, scan::kF2}},
        {"F5", "\033[[E", {kExt, scan::kF5}},
        {"Shift+Tab as Meta_Tab", "\033\t", {kExt, scan::kShiftTab}},
        {"F7", "\033[18~", {kExt, scan::kF7}},
        {"unknown ESC [ [ key", "\033[[Z", {kExt, scan::kUnknown}},
        {"Alt+g from the Meta key", "\033g", {kExt, scan::Alt('g')}},
    };
    for (const Case& c : cases) EXPECT_EQ(DecodeAll(c.bytes, table), c.codes) << c.what;
}

TEST(KeyDecoding, PrefixesWaitWhileMoreMayCome) {
    const KeyTable table = TableOf(kLinuxDescription);
    // Each string is the start of a longer key, either an escape sequence or a UTF-8 character.
    // With more input possible the decoder has to wait, even for the lone Esc that counts as a key
    // once nothing more can come.
    for (const std::string prefix : {"\033", "\033[", "\033[5", "\033[5;", "\033[5;5", "\033O",
                                     "\033[[", "\033[1;7", "\xC3", "\xE2\x88"}) {
        const DecodedKey key = DecodeKey(reinterpret_cast<const uint8_t*>(prefix.data()),
                                         prefix.size(), true, table, true);
        EXPECT_EQ(key.status, DecodeStatus::kIncomplete) << prefix.size();
    }
    // Empty input has a status of its own, apart from a key that has only begun, and a null
    // pointer is accepted with length 0.
    const DecodedKey none = DecodeKey(nullptr, 0, true, table, true);
    EXPECT_EQ(none.status, DecodeStatus::kNothing);
}

TEST(KeyDecoding, PrefixCutOffByTheEscapeDelay) {
    const KeyTable table = TableOf(kXtermDescription);
    // A sequence that stopped half way is one unknown key, never an Esc and junk.
    EXPECT_EQ(DecodeAll("\033[5;5", table), (std::vector<uint8_t>{kExt, scan::kUnknown}));
    // Esc and O start a function key sequence, but with nothing after them they are also a
    // complete Alt+O, and that reading is chosen.
    EXPECT_EQ(DecodeAll("\033O", table), (std::vector<uint8_t>{kExt, scan::Alt('o')}));
}

TEST(KeyDecoding, WithoutUtf8BytesComeAsTheyAre) {
    const KeyTable table = TableOf(kXtermDescription);
    // Without UTF-8 a byte above 0x7F is taken as a code page 437 character; 0xE0 is again the
    // exception, as it would read as a prefix.
    EXPECT_EQ(DecodeAll("\x84g", table, false), (std::vector<uint8_t>{0x84, 'g'}));
    EXPECT_EQ(DecodeAll("\xE0", table, false), (std::vector<uint8_t>{kExt, scan::kUnknown}));
}

TEST(KeyTable, FirstSequenceWinsAndJunkIsRefused) {
    KeyTable table = {};
    AddKeySequence(table, "\033[1~", scan::kHome);
    // The sequence is already there, so scan code 99 is dropped and kHome stays.
    AddKeySequence(table, "\033[1~", 99);
    AddKeySequence(table, "\x7f", 14);  // a single byte stays a normal key
    AddKeySequence(table, "", 1);
    AddKeySequence(table, nullptr, 1);
    AddKeySequence(table, "\033[1;2;3;4;5;6;7;8~", 1);  // longer than an entry holds
    // Only the first of the six calls left an entry. The check is fatal because entries[0] is read
    // next.
    ASSERT_EQ(table.count, 1u);
    EXPECT_EQ(table.entries[0].scan, scan::kHome);
    // DEL decodes to Backspace without a table entry; the 14 offered above has no effect.
    EXPECT_EQ(DecodeAll("\x7f", table), (std::vector<uint8_t>{key::kBackspace}));
}

}  // namespace

namespace {

// Any bytes at all: every call makes progress within the input and yields one whole key.
TEST(KeyDecoding, ArbitraryBytesAlwaysMakeProgress) {
    KeyTable table = TableOf(kXtermDescription);
    // A fixed seed gives the same strings on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    // Mostly bytes that occur in key sequences, so that the short strings often contain real,
    // broken and overlapping sequences; bytes drawn from all 256 values would seldom do so.
    const std::string alphabet = "\033[O;0123456789~^ABCDHFPQRSZ\t\r\x7f\xc3\xa4\xe2\x88\x99\xff";
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        for (int i = 0; i < 12; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Takes the upper bits, because the low bits of such a generator repeat after short
            // cycles. The unsigned multiplication above wraps around by definition.
            bytes.push_back(alphabet[(seed >> 16) % alphabet.size()]);
        }
        for (const bool more : {false, true}) {
            size_t at = 0;
            while (at < bytes.size()) {
                const DecodedKey key =
                    DecodeKey(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                              bytes.size() - at, more, table, true);
                // Waiting is allowed only while more bytes may come, and it ends this pass with
                // the rest unread. With more set to false an incomplete status fails the next
                // check.
                if (key.status == DecodeStatus::kIncomplete && more) break;
                ASSERT_EQ(key.status, DecodeStatus::kKey);
                ASSERT_GE(key.consumed, 1u);
                ASSERT_LE(key.consumed, bytes.size() - at);
                // Either one code, or a 0 followed by the scan code; nothing else may come out.
                ASSERT_TRUE(key.count == 1 || (key.count == 2 && key.codes[0] == 0));
                if (key.count == 1) {
                    ASSERT_NE(key.codes[0], 0) << "a normal key never reads as a prefix";
                }
                at += key.consumed;
            }
        }
    }
}

}  // namespace
