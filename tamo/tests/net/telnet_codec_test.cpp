// The Telnet receiver and the RFC 2217 encoders, on byte vectors of RFC 854/855/2217 and of
// what ser2net 4.3.11 sends.
#include "net/telnet_codec.h"

#include <gtest/gtest.h>

namespace tamo::net {
namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    Bytes data;
    std::vector<TelnetEvent> events;
};

// A piece of 0 feeds the whole input at once; any other size cuts it into chunks. One decoder
// takes them all and appends to the same vectors, so a command split between two chunks must
// survive in the decoder's state.
Decoded Decode(const Bytes& in, size_t piece = 0) {
    TelnetDecoder d;
    Decoded out;
    if (piece == 0) piece = in.size();
    for (size_t i = 0; i < in.size(); i += piece)
        d.Feed(std::span(in).subspan(i, std::min(piece, in.size() - i)), out.data, out.events);
    return out;
}

TEST(TelnetDecoder, DataWithDoubledFfAndTheGreetingOfSer2net) {
    // ser2net's greeting, then data 43 FF 44 as it sends it (43 FF FF 44).
    const Bytes in = {0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x01, 0xFF, 0xFE, 0x01, 0xFF,
                      0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x2C, 0x43, 0xFF, 0xFF, 0x44};
    // Whole, and cut into pieces of every size: the state carries across.
    for (size_t piece : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(piece);
        Decoded d = Decode(in, piece);
        EXPECT_EQ(d.data, (Bytes{0x43, 0xFF, 0x44}));
        // Seven commands of three bytes take 21 of the 25 bytes; the last four are the data.
        ASSERT_EQ(d.events.size(), 7u);
        EXPECT_EQ(d.events[0].verb, kWill);
        EXPECT_EQ(d.events[0].option, kOptionSuppressGoAhead);
        EXPECT_EQ(d.events[6].verb, kDo);
        EXPECT_EQ(d.events[6].option, kOptionComPort);
    }
}

TEST(TelnetDecoder, SubNegotiationWithFfInItsValue) {
    // SET-BAUDRATE answer for a rate with an FF byte: 65 00 00 FF FF 00 -> value 00 00 FF 00.
    Decoded d = Decode({0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xF0, 0x41});
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].kind, TelnetEvent::Kind::SubNegotiation);
    EXPECT_EQ(d.events[0].option, kOptionComPort);
    EXPECT_EQ(d.events[0].data, (Bytes{0x65, 0x00, 0x00, 0xFF, 0x00}));
    // The 41 after FF F0 reaches the data only if the decoder has left the sub-negotiation.
    EXPECT_EQ(d.data, Bytes{0x41});
}

// F1, F2 and F3 take no option byte. A decoder that expected one would swallow the FF of the next
// command, or the 42 at the end.
TEST(TelnetDecoder, OneByteCommandsCarryNothing) {
    Decoded d = Decode({0x41, 0xFF, 0xF1, 0xFF, 0xF2, 0xFF, 0xF3, 0x42});
    EXPECT_EQ(d.data, (Bytes{0x41, 0x42}));
    EXPECT_TRUE(d.events.empty());
}

TEST(TelnetDecoder, AnEndlessSubNegotiationStaysBounded) {
    TelnetDecoder decoder;
    Bytes data;
    std::vector<TelnetEvent> events;
    const Bytes head = {0xFF, 0xFA, 0x2C, 0x00};
    decoder.Feed(head, data, events);
    const Bytes filler(100000, 0x61);
    decoder.Feed(filler, data, events);
    decoder.Feed(Bytes{0xFF, 0xF0, 0x42}, data, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.size(), kMaxSubNegotiation);
    // The 00 after the option counts towards the payload too, so 100001 bytes compete for the
    // bound and the number dropped may be one above this minimum.
    EXPECT_GE(decoder.Dropped(), filler.size() - kMaxSubNegotiation);
    EXPECT_EQ(data, Bytes{0x42});
}

TEST(TelnetDecoder, AFloodOfOptionsKeepsAtMostTheBound) {
    Bytes flood;
    for (int i = 0; i < 10000; ++i) flood.insert(flood.end(), {0xFF, 0xFD, 0x63});
    TelnetDecoder decoder;
    Bytes data;
    std::vector<TelnetEvent> events;
    // The last argument caps the events at 64, so the other 9936 requests must show up in
    // Dropped() instead of growing the vector.
    decoder.Feed(flood, data, events, 64);
    EXPECT_EQ(events.size(), 64u);
    EXPECT_TRUE(data.empty());
    EXPECT_GT(decoder.Dropped(), 0u);
}

// The unfinished 6B notice yields no event. FF FB 01 is read as an ordinary WILL, and the 41
// behind it is data again.
TEST(TelnetDecoder, ACommandInsideASubNegotiationEndsIt) {
    Decoded d = Decode({0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFB, 0x01, 0x41});
    ASSERT_EQ(d.events.size(), 1u);
    EXPECT_EQ(d.events[0].kind, TelnetEvent::Kind::Option);
    EXPECT_EQ(d.events[0].verb, kWill);
    EXPECT_EQ(d.data, Bytes{0x41});
}

// The Intellibox line: 19200 baud, 8 data bits, no parity, 2 stop bits, hardware flow control.
TEST(ComPortEncoder, TheBytesOfTheExample) {
    Bytes out;
    AppendComPort(ComPort::SetBaudRate, BaudValue(19200), out);
    EXPECT_EQ(out, (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x4B, 0x00, 0xFF, 0xF0}));
    // The encoders append to the vector, so it is emptied before each new expectation.
    out.clear();
    const uint8_t two = 2;
    AppendComPort(ComPort::SetStopSize, {&two, 1}, out);
    EXPECT_EQ(out, (Bytes{0xFF, 0xFA, 0x2C, 0x04, 0x02, 0xFF, 0xF0}));
    // The rate is four bytes, highest first: 16457 is 0x4049, or 64 * 256 + 73.
    EXPECT_EQ(BaudValue(16457), (Bytes{0x00, 0x00, 0x40, 0x49}));
    EXPECT_EQ(BaudValue(115200), (Bytes{0x00, 0x01, 0xC2, 0x00}));
    out.clear();
    AppendTelnetData(Bytes{0x41, 0xFF, 0x42}, out);
    EXPECT_EQ(out, (Bytes{0x41, 0xFF, 0xFF, 0x42}));
}

}  // namespace
}  // namespace tamo::net
