// The byte framer on a made-up protocol: a message is 'M', a length byte n (1..4) and n bytes.
#include "core/byte_framer.h"

#include <gtest/gtest.h>

#include "recording_host.h"

namespace tamo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Judges the bytes at hand by their start: a default FrameCut asks for more bytes, Bad says no
// message can begin here, Complete gives the whole length. It reads in[0] unguarded, so the framer
// must pass at least one byte.
FrameCut Measure(std::span<const uint8_t> in) {
    if (in[0] != 'M') return {FrameCut::Scan::Bad, 0};
    if (in.size() < 2) return {};
    if (in[1] == 0 || in[1] > 4) return {FrameCut::Scan::Bad, 0};
    // The two header bytes count too: 'M', 2, 7, 8 gives 2 + 2 = 4.
    size_t length = 2u + in[1];
    if (in.size() < length) return {};
    return {FrameCut::Scan::Complete, length};
}

TEST(ByteFramer, CutsMessagesAcrossPieces) {
    RecordingHost host;
    ByteFramer framer;
    framer.Push(Bytes{'M', 2, 7}, 10);
    EXPECT_FALSE(framer.Next(host, Measure).has_value());
    EXPECT_EQ(framer.FirstByteAt(), 10u);
    // Completes the first message and leaves 'M', 1 waiting for its one data byte.
    framer.Push(Bytes{8, 'M', 1}, 12);
    EXPECT_EQ(framer.Next(host, Measure), (Bytes{'M', 2, 7, 8}));
    EXPECT_FALSE(framer.Next(host, Measure).has_value());
    framer.Push(Bytes{9}, 13);
    EXPECT_EQ(framer.Next(host, Measure), (Bytes{'M', 1, 9}));
    EXPECT_TRUE(framer.Empty());
    // With nothing pending the first-byte time falls back to 0, while the last-byte time stays.
    EXPECT_EQ(framer.FirstByteAt(), 0u);
    EXPECT_EQ(framer.LastByteAt(), 13u);
    EXPECT_EQ(framer.Messages(), 2u);
    EXPECT_EQ(host.garbage, 0u);
}

TEST(ByteFramer, ResynchronisesOverNoiseAndCountsIt) {
    struct Case {
        const char* what;
        Bytes in;
        Bytes want;
        uint32_t dropped;
        uint64_t faults;
    };
    // In 'M', 9 the length is over 4, so 'M' is dropped, then 9 as no start either: two bytes but
    // one fault, as no good message lies between.
    const Case cases[] = {
        {"noise before", {1, 2, 3, 'M', 1, 5}, {'M', 1, 5}, 3, 1},
        {"a bad length", {'M', 9, 'M', 1, 5}, {'M', 1, 5}, 2, 1},
        {"two runs of noise", {1, 'M', 9, 'M', 1, 5}, {'M', 1, 5}, 3, 1},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        ByteFramer framer;
        framer.Push(c.in, 1);
        EXPECT_EQ(framer.Next(host, Measure), c.want) << c.what;
        EXPECT_EQ(host.garbage, c.dropped) << c.what;
        EXPECT_EQ(framer.DroppedBytes(), c.dropped) << c.what;
        EXPECT_EQ(framer.Faults(), c.faults) << c.what;
    }
    // Noise after a good message is a fault of its own.
    RecordingHost host;
    ByteFramer framer;
    framer.Push(Bytes{7, 'M', 1, 5, 7, 'M', 1, 6}, 1);
    framer.Next(host, Measure);
    framer.Next(host, Measure);
    EXPECT_EQ(framer.Faults(), 2u);
}

TEST(ByteFramer, DropAllCountsAndTakeAllDoesNot) {
    RecordingHost host;
    ByteFramer framer;
    // Three of the five bytes this message needs, so all three are dropped as garbage.
    framer.Push(Bytes{'M', 3, 1}, 1);
    framer.DropAll(host);
    EXPECT_EQ(host.garbage, 3u);
    EXPECT_TRUE(framer.Empty());
    // Neither byte could start a message, yet TakeAll hands them over unjudged and the count stays
    // at 3.
    framer.Push(Bytes{0x12, 0x34}, 2);
    EXPECT_EQ(framer.TakeAll(), (Bytes{0x12, 0x34}));
    EXPECT_EQ(host.garbage, 3u);
    EXPECT_TRUE(framer.Empty());
}

}  // namespace
}  // namespace tamo::test
