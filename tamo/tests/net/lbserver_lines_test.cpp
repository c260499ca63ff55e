// LbServer lines as servers send them (the LoconetOverTcp page, JMRI, an ESP32 server):
// RECEIVE, SENT, VERSION, any line end, garbage that is ignored.
#include "net/lbserver_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace tamo::net {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = LbServerEvent::Kind;

// Returns only the events that this call completed. An unfinished line stays in the reader, so
// passing the same reader again continues it.
std::vector<LbServerEvent> Read(const std::string& text, LbServerReader& reader) {
    std::vector<LbServerEvent> events;
    reader.Feed({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, events);
    return events;
}

TEST(LbServerReader, TheExampleExchangeOfJmri) {
    LbServerReader r;
    // The last line has lower-case hex digits and a bare line feed. Its count byte 0E announces 14
    // bytes but three are there: the reader hands over what the line holds and leaves message
    // lengths to others.
    auto e =
        Read("VERSION JMRI Server 5.4\r\nRECEIVE BF 00 03 43\r\nSENT OK\r\nRECEIVE e7 0e 01\n", r);
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].kind, Kind::Version);
    EXPECT_EQ(e[0].text, "JMRI Server 5.4");
    EXPECT_EQ(e[1].kind, Kind::Receive);
    EXPECT_EQ(e[1].bytes, (Bytes{0xBF, 0x00, 0x03, 0x43}));
    EXPECT_EQ(e[2].kind, Kind::SentOk);
    EXPECT_EQ(e[3].bytes, (Bytes{0xE7, 0x0E, 0x01}));
    EXPECT_EQ(r.Garbage(), 0u);
}

TEST(LbServerReader, AnyMixOfLineEndsAndLinesCutAnywhere) {
    const std::string text =
        "RECEIVE 83 7C\n\rSENT ERROR Did not receive echo from LocoBuffer\r\r\nRECEIVE 82 7D\r";
    // The text has 79 characters, so 100 feeds it whole and the smaller sizes cut inside words and
    // between CR and LF. The empty lines that the mixed line ends make must give no events, and
    // the last line must come out on its CR alone.
    for (size_t piece : {1, 2, 7, 100}) {
        SCOPED_TRACE(piece);
        LbServerReader r;
        std::vector<LbServerEvent> all;
        for (size_t i = 0; i < text.size(); i += piece) {
            auto e = Read(text.substr(i, piece), r);
            all.insert(all.end(), e.begin(), e.end());
        }
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[1].kind, Kind::SentError);
        EXPECT_EQ(all[1].text, "Did not receive echo from LocoBuffer");
        EXPECT_EQ(all[2].bytes, (Bytes{0x82, 0x7D}));
    }
}

TEST(LbServerReader, UnreadableLinesAreGarbageAndNothingElse) {
    struct Case {
        const char* line;
    };
    // Hex digits may be in either case but the keyword may not, and 183 has one digit too many for
    // a byte.
    const Case kBad[] = {{"RECEIVE"},       {"RECEIVE 8G"},          {"RECEIVE 183"},
                         {"receive 83 7C"}, {"Port already in use"}, {"SENT MAYBE"},
                         {"\x01\x02"}};
    for (const Case& c : kBad) {
        SCOPED_TRACE(c.line);
        LbServerReader r;
        auto e = Read(std::string(c.line) + "\r\n", r);
        EXPECT_TRUE(e.empty());
        EXPECT_GT(r.Garbage(), 0u);
    }
    // Tokens of later versions are read and left alone.
    LbServerReader r;
    EXPECT_TRUE(Read("TIMESTAMP 12345\r\nBREAK 3\r\n", r).empty());
    EXPECT_EQ(r.Garbage(), 0u);
}

TEST(LbServerReader, AnEndlessLineIsDroppedAndTheNextOneRead) {
    LbServerReader r;
    // 200008 characters without a line end. All of them must count as garbage, and the line end
    // fed next closes the dropped line, so it takes nothing of the good one with it.
    std::string endless = "RECEIVE " + std::string(200000, '8');
    EXPECT_TRUE(Read(endless, r).empty());
    auto e = Read("\r\nRECEIVE 83 7C\r\n", r);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].bytes, (Bytes{0x83, 0x7C}));
    EXPECT_GE(r.Garbage(), endless.size());
}

TEST(LbServerReader, TooManyBytesForAMessage) {
    std::string line = "RECEIVE";
    // Each token is valid; only the number of them is wrong, 128 where a seven-bit count byte
    // reaches 127.
    for (int i = 0; i < 128; ++i) line += " 01";
    LbServerReader r;
    EXPECT_TRUE(Read(line + "\n", r).empty());
    EXPECT_GT(r.Garbage(), 0u);
}

TEST(LbServerLines, SendLineAndMessageLengths) {
    EXPECT_EQ(FormatLbServerLine("SEND", Bytes{0xA0, 0x2F, 0x00, 0x70}), "SEND A0 2F 00 70\r\n");
    // Bits 5 and 6 of the opcode give the length: 0x83 has neither (2), 0xB0 has 0x20 (4), 0xD0
    // has 0x40 (6). With both set, as in 0xE7, the second byte is the length of the whole message,
    // and 0 means none can be told yet.
    EXPECT_EQ(LoconetMessageLength(0x83, std::nullopt), 2u);
    EXPECT_EQ(LoconetMessageLength(0xB0, std::nullopt), 4u);
    EXPECT_EQ(LoconetMessageLength(0xD0, std::nullopt), 6u);
    EXPECT_EQ(LoconetMessageLength(0xE7, std::nullopt), 0u);
    EXPECT_EQ(LoconetMessageLength(0xE7, uint8_t{0x0E}), 14u);
    // A count of 1 could not even cover the opcode and the count itself.
    EXPECT_EQ(LoconetMessageLength(0xE7, uint8_t{0x01}), 0u);
    // An opcode has its top bit set, so 0x7F starts no message.
    EXPECT_EQ(LoconetMessageLength(0x7F, std::nullopt), 0u);
}

}  // namespace
}  // namespace tamo::net
