// Byte vectors of the LocoNet messages both ways, and the framer on broken streams.
#include "loconet/loconet_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamo::loconet {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the f.size bytes in use, so the unused tail of the frame's buffer never takes part
// in a comparison. A frame of size 0 gives an empty vector.
Bytes ToBytes(const Frame& f) {
    return Bytes(f.bytes.begin(), f.bytes.begin() + f.size);
}

// One message in both forms. The codec tests encode it, decode it, spoil its checksum and cut it
// short, so an entry must convert exactly both ways; a message that loses something in decoding
// does not belong here.
struct Vector {
    const char* name;
    Message message;
    // The whole message with its checksum last, which the tests for damaged messages rely on when
    // they change or remove the final byte.
    Bytes bytes;
};

// Sources: the LocoNet Personal Use Edition opcode table (LN_OPC.INC), JMRI tests
// (SlotManagerTest, LocoNetSlotTest, LnTurnoutTest, LnSensorTest), DR5000 captures in
// eddyluursema/modeltrain, JMRI PR3Adapter; as collected in our LocoNet protocol notes.
const std::vector<Vector>& Vectors() {
    // Built once at the first call, and lives to the end of the program, so the returned reference
    // stays valid. Only an opcode has bit 7 set, so larger numbers are split into seven-bit parts:
    // address 1234 is 9 x 128 + 82, sent as 09 52. Switches and sensors count from 0 on the wire:
    // switch 256 goes as 255, low part 7F and high part 1. A sensor's lowest bit moves to 0x20 of
    // the second data byte: 44 goes as 43, which is 0x15 with that bit set.
    static const std::vector<Vector> v = {
        {"power on (LN_OPC.INC)", PowerOn{}, {0x83, 0x7C}},
        {"power off (LN_OPC.INC)", PowerOff{}, {0x82, 0x7D}},
        {"idle (LN_OPC.INC)", Idle{}, {0x85, 0x7A}},
        {"busy (LN_OPC.INC)", Busy{}, {0x81, 0x7E}},
        {"request address 3 (LN_OPC.INC)", RequestLocoAddress{3}, {0xBF, 0x00, 0x03, 0x43}},
        {"request address 128", RequestLocoAddress{128}, {0xBF, 0x01, 0x00, 0x41}},
        {"request address 1234", RequestLocoAddress{1234}, {0xBF, 0x09, 0x52, 0x1B}},
        {"request address 8500 (JMRI SlotManagerTest)",
         RequestLocoAddress{8500},
         {0xBF, 0x42, 0x34, 0x36}},
        {"request address 9999", RequestLocoAddress{9999}, {0xBF, 0x4E, 0x0F, 0x01}},
        {"null move slot 11 (LN_OPC.INC)", MoveSlots{11, 11}, {0xBA, 0x0B, 0x0B, 0x45}},
        {"dispatch put slot 11", MoveSlots{11, 0}, {0xBA, 0x0B, 0x00, 0x4E}},
        {"dispatch get", MoveSlots{0, 0}, {0xBA, 0x00, 0x00, 0x45}},
        {"read slot 1", RequestSlotData{1}, {0xBB, 0x01, 0x00, 0x45}},
        {"slot 11 to common", SlotStatus{11, 0x13}, {0xB5, 0x0B, 0x13, 0x52}},
        {"slot 11 to free", SlotStatus{11, 0x03}, {0xB5, 0x0B, 0x03, 0x42}},
        {"speed stop", LocoSpeed{11, 0}, {0xA0, 0x0B, 0x00, 0x54}},
        {"speed emergency stop", LocoSpeed{11, 1}, {0xA0, 0x0B, 0x01, 0x55}},
        {"speed lowest step", LocoSpeed{11, 2}, {0xA0, 0x0B, 0x02, 0x56}},
        {"speed maximum", LocoSpeed{11, 0x7F}, {0xA0, 0x0B, 0x7F, 0x2B}},
        {"forward, F0 (JMRI polarity)", LocoDirf{11, 0x10}, {0xA1, 0x0B, 0x10, 0x45}},
        {"reverse, F0", LocoDirf{11, 0x30}, {0xA1, 0x0B, 0x30, 0x65}},
        {"forward, all off", LocoDirf{11, 0x00}, {0xA1, 0x0B, 0x00, 0x55}},
        {"F5 on", LocoSound{11, 0x01}, {0xA2, 0x0B, 0x01, 0x57}},
        {"switch 1 closed on (DR5000)",
         SwitchRequest{1, true, true, false},
         {0xB0, 0x00, 0x30, 0x7F}},
        {"switch 1 closed off (DR5000)",
         SwitchRequest{1, true, false, false},
         {0xB0, 0x00, 0x20, 0x6F}},
        {"switch 1 thrown on (DR5000)",
         SwitchRequest{1, false, true, false},
         {0xB0, 0x00, 0x10, 0x5F}},
        {"switch 1 thrown off (DR5000)",
         SwitchRequest{1, false, false, false},
         {0xB0, 0x00, 0x00, 0x4F}},
        {"switch 256 closed on", SwitchRequest{256, true, true, false}, {0xB0, 0x7F, 0x31, 0x01}},
        {"switch 256 thrown on", SwitchRequest{256, false, true, false}, {0xB0, 0x7F, 0x11, 0x21}},
        {"switch 21 aux input low (JMRI LnTurnoutTest)",
         SwitchReport{21, true, false, false},
         {0xB1, 0x14, 0x40, 0x1A}},
        {"switch 21 switch input high",
         SwitchReport{21, true, true, true},
         {0xB1, 0x14, 0x70, 0x2A}},
        {"switch 21 closed output on",
         SwitchReport{21, false, false, false, true, false},
         {0xB1, 0x14, 0x20, 0x7A}},
        {"sensor 17 high (DR5000, JMRI)", InputReport{17, true}, {0xB2, 0x08, 0x50, 0x15}},
        {"sensor 17 low (DR5000)", InputReport{17, false}, {0xB2, 0x08, 0x40, 0x05}},
        {"sensor 18 high", InputReport{18, true}, {0xB2, 0x08, 0x70, 0x35}},
        {"sensor 44 low (JMRI LnSensorTest)", InputReport{44, false}, {0xB2, 0x15, 0x60, 0x38}},
        {"no free slot", LongAck{0xBF, 0x00}, {0xB4, 0x3F, 0x00, 0x74}},
        {"illegal move", LongAck{0xBA, 0x00}, {0xB4, 0x3A, 0x00, 0x71}},
        {"slot not supported", LongAck{0xBB, 0x00}, {0xB4, 0x3B, 0x00, 0x70}},
        {"switch queue full", LongAck{0xB0, 0x00}, {0xB4, 0x30, 0x00, 0x7B}},
        {"switch with ack accepted", LongAck{0xBD, 0x7F}, {0xB4, 0x3D, 0x7F, 0x09}},
        {"switch state closed", LongAck{0xBC, 0x30}, {0xB4, 0x3C, 0x30, 0x47}},
        {"slot write answer (JMRI SlotManagerTest)", LongAck{0xEF, 0x7F}, {0xB4, 0x6F, 0x7F, 0x5B}},
        {"ask switch 1 state", SwitchStateRequest{1}, {0xBC, 0x00, 0x00, 0x43}},
        {"slot 1, address 5544 (JMRI LocoNetSlotTest)",
         SlotData{false, 1, 0x33, 5544, 0, 0, 0x47, 0, 0, 0},
         {0xE7, 0x0E, 0x01, 0x33, 0x28, 0x00, 0x00, 0x47, 0x00, 0x2B, 0x00, 0x00, 0x00, 0x60}},
        {"slot 11 free for 8500 (JMRI SlotManagerTest)",
         SlotData{false, 11, 0x03, 8500, 0, 0, 0x04, 0, 0, 0},
         {0xE7, 0x0E, 0x0B, 0x03, 0x34, 0x00, 0x00, 0x04, 0x00, 0x42, 0x00, 0x00, 0x00, 0x6C}},
        {"slot 11 in use for 8500",
         SlotData{false, 11, 0x33, 8500, 0, 0, 0x07, 0, 0, 0},
         {0xE7, 0x0E, 0x0B, 0x33, 0x34, 0x00, 0x00, 0x07, 0x00, 0x42, 0x00, 0x00, 0x00, 0x5F}},
        {"PR3 mode MS100 (JMRI PR3Adapter)",
         InterfaceMode{0x00},
         {0xD3, 0x10, 0x00, 0x00, 0x00, 0x3C}},
        {"PR3 mode PR2", InterfaceMode{0x01}, {0xD3, 0x10, 0x01, 0x00, 0x00, 0x3D}},
    };
    return v;
}

TEST(LoconetCodec, EncodesEveryVector) {
    for (const Vector& v : Vectors()) EXPECT_EQ(ToBytes(Encode(v.message)), v.bytes) << v.name;
}

TEST(LoconetCodec, DecodesEveryVector) {
    for (const Vector& v : Vectors()) {
        auto m = Decode(v.bytes);
        // Must be an ASSERT: the next line reads through the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(m.has_value()) << v.name;
        EXPECT_TRUE(*m == v.message) << v.name;
    }
}

// F0 sits at 0x10, above F1 to F4 in the low four bits, although it is the lowest bit of the
// function mask. So mask 0x1E, F1 to F4, becomes 0x0F, and mask 0x01 becomes 0x10.
TEST(LoconetCodec, DirfCarriesDirectionAndF0ToF4) {
    EXPECT_EQ(EncodeDirf(false, 0), 0x00);
    EXPECT_EQ(EncodeDirf(true, 0x01), kDirfReverse | kDirfF0);
    EXPECT_EQ(EncodeDirf(false, 0x1E), 0x0F);
    EXPECT_EQ(EncodeDirf(false, 0x3F), kDirfF0 | 0x0F);  // F5 is not in DIRF
    // All 32 combinations are tried with the reverse bit set, so DirfFunctions must leave the
    // direction out of its result.
    for (uint32_t functions = 0; functions < 32; ++functions)
        EXPECT_EQ(DirfFunctions(EncodeDirf(true, functions)), functions) << functions;
}

TEST(LoconetCodec, BadChecksumIsRefused) {
    for (const Vector& v : Vectors()) {
        Bytes b = v.bytes;
        // One flipped bit always changes the XOR over the message, so it can no longer be 0xFF.
        b.back() ^= 0x01;
        EXPECT_FALSE(Decode(b).has_value()) << v.name;
    }
}

TEST(LoconetCodec, CutOffMessageIsRefused) {
    for (const Vector& v : Vectors()) {
        // Without its last byte a message is shorter than its opcode or its count byte says,
        // whatever the remaining bytes add up to.
        Bytes b(v.bytes.begin(), v.bytes.end() - 1);
        EXPECT_FALSE(Decode(b).has_value()) << v.name;
    }
}

TEST(LoconetCodec, ChecksumRule) {
    // The JMRI test file has B1 14 20 7B for the closed output report: one bit off.
    EXPECT_FALSE(ChecksumGood(Bytes{0xB1, 0x14, 0x20, 0x7B}));
    // A message is good when the XOR of all its bytes, checksum included, is 0xFF: B1 ^ 14 ^ 20 =
    // 85, and 85 ^ 7A = FF.
    EXPECT_TRUE(ChecksumGood(Bytes{0xB1, 0x14, 0x20, 0x7A}));
    // Checksum takes the bytes without the checksum and returns the inverse of their XOR: A0 ^ 0B
    // ^ 02 = A9, inverted 56.
    EXPECT_EQ(Checksum(Bytes{0xA0, 0x0B, 0x02}), 0x56);
}

// Bits 5 and 6 of the opcode choose the length: 2, 4 or 6 bytes, or 0 when the message carries its
// own count in the second byte.
TEST(LoconetCodec, LengthFromOpcode) {
    struct Case {
        uint8_t opcode;
        size_t length;
    };
    // Both ends of each opcode range are tried. The opcode is printed as an int, since a uint8_t
    // would come out as a character.
    for (Case c : {Case{0x80, 2}, Case{0x9F, 2}, Case{0xA0, 4}, Case{0xBF, 4}, Case{0xC0, 6},
                   Case{0xDF, 6}, Case{0xE0, 0}, Case{0xFF, 0}})
        EXPECT_EQ(FixedLength(c.opcode), c.length) << int(c.opcode);
}

TEST(LoconetCodec, RefusesMalformedFrames) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // The last four have a correct checksum, so they must be refused for their form: a data byte
    // with bit 7 set, a length that does not fit the opcode, a count too small for opcode, count
    // and checksum, and a count of 5 on four bytes. The empty input must be refused before its
    // first byte is read.
    const Case cases[] = {
        {"empty", {}},
        {"no opcode", {0x03, 0x7C}},
        {"opcode inside", {0xA0, 0x8B, 0x02, 0xD6}},
        {"too long for opcode", {0x83, 0x7C, 0x00}},
        {"count below three", {0xE7, 0x02, 0x1A}},
        {"count disagrees", {0xE7, 0x05, 0x00, 0x1D}},
    };
    for (const Case& c : cases) EXPECT_FALSE(Decode(c.bytes).has_value()) << c.name;
}

TEST(LoconetCodec, UnknownOpcodeKeepsOnlyItsNumber) {
    Bytes b{0xED, 0x05, 0x01, 0x02, 0x00};
    // Computed over the first four bytes only; the fifth is the place the checksum goes into.
    b.back() = Checksum(std::span<const uint8_t>(b.data(), 4));
    auto m = Decode(b);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(std::holds_alternative<OtherMessage>(*m));
    EXPECT_EQ(std::get<OtherMessage>(*m).opcode, 0xED);
    // The data bytes were not kept, so the message cannot be built again. Size 0 is how Encode
    // says there is nothing to send.
    EXPECT_EQ(Encode(*m).size, 0);
}

TEST(LoconetCodec, SlotDataCarriesIdAndSound) {
    // The leading true selects opcode EF, where false gives E7. The id 300 needs more than seven
    // bits (2 x 128 + 44), so losing either part of it would show in the comparison.
    SlotData d{true, 7, 0x33, 3, 0x40, 0x31, 0x07, 0x00, 0x05, 300};
    Frame f = Encode(d);
    EXPECT_EQ(f.size, 14);
    EXPECT_EQ(f.bytes[0], 0xEF);
    auto back = Decode(f.View());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == Message{d});
}

TEST(LoconetCodec, InterrogationMessagesAsJmriSendsThem) {
    // Data bytes 78 to 7B with a high part of 7 are switches 1017 to 1020: 7 x 128 + 0x78 = 1016,
    // plus one. They are asked first as closed (0x20), then as thrown, with the output bit 0x10
    // clear throughout.
    const Bytes expected[kInterrogationSteps] = {
        {0xB0, 0x78, 0x27, 0x10}, {0xB0, 0x79, 0x27, 0x11}, {0xB0, 0x7A, 0x27, 0x12},
        {0xB0, 0x7B, 0x27, 0x13}, {0xB0, 0x78, 0x07, 0x30}, {0xB0, 0x79, 0x07, 0x31},
        {0xB0, 0x7A, 0x07, 0x32}, {0xB0, 0x7B, 0x07, 0x33}};
    for (size_t i = 0; i < kInterrogationSteps; ++i) {
        EXPECT_EQ(ToBytes(Encode(InterrogationRequest(i))), expected[i]) << i;
        EXPECT_TRUE(IsInterrogationSwitch(InterrogationRequest(i).number));
    }
    // The direct neighbours on both sides, which must still count as ordinary switches.
    EXPECT_FALSE(IsInterrogationSwitch(1016));
    EXPECT_FALSE(IsInterrogationSwitch(1021));
}

TEST(LoconetCodec, SwitchAndSensorNumbersAtTheirEnds) {
    struct Case {
        Message message;
        Bytes bytes;
    };
    // Switch 2048 goes as 2047 = 15 x 128 + 127, so 7F 0F. Sensor 4096 goes as 4095: its lowest
    // bit becomes 0x20, the remaining 2047 fills 7F and 0F, and with 0x40 and the level bit 0x10
    // the last data byte is 7F.
    const Case cases[] = {
        {SwitchRequest{2048, false, false, false}, {0xB0, 0x7F, 0x0F, 0x3F}},
        {InputReport{1, true}, {0xB2, 0x00, 0x50, 0x1D}},
        {InputReport{4096, true}, {0xB2, 0x7F, 0x7F, 0x4D}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToBytes(Encode(c.message)), c.bytes);
        auto back = Decode(c.bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(*back == c.message);
    }
}

// Feeds a stream and returns the messages that come out.
std::vector<Bytes> Frames(Framer& framer, const Bytes& stream) {
    // The framer belongs to the caller, so an unfinished message survives from one call to the
    // next. Push gives a frame only on the byte that completes it.
    std::vector<Bytes> out;
    for (uint8_t b : stream)
        if (auto f = framer.Push(b)) out.push_back(ToBytes(*f));
    return out;
}

TEST(LoconetFramer, StreamsOfMessages) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> messages;
        // Counts each byte that ended up in no message, stray data bytes included.
        uint32_t dropped;
        uint32_t badChecksums;
        // Counts messages broken off by a new opcode. That opcode starts the next message and is
        // not dropped. A bad count or a stray data byte is not a cut-off.
        uint32_t cutOff;
    };
    const Bytes speed{0xA0, 0x0B, 0x02, 0x56};
    const Bytes sensor{0xB2, 0x08, 0x50, 0x15};
    // Its length comes from the count byte: 0x0E = 14, which includes the opcode, the count itself
    // and the checksum.
    const Bytes slot{0xE7, 0x0E, 0x01, 0x33, 0x28, 0x00, 0x00,
                     0x47, 0x00, 0x2B, 0x00, 0x00, 0x00, 0x60};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const Case cases[] = {
        {"back to back",
         join({speed, {0x83, 0x7C}, slot, sensor}),
         {speed, {0x83, 0x7C}, slot, sensor},
         0,
         0,
         0},
        {"bad checksum dropped, next kept",
         join({{0xA0, 0x0B, 0x02, 0x57}, sensor}),
         {sensor},
         4,
         1,
         0},
        {"cut-off message, next kept", join({{0xA0, 0x0B}, sensor}), {sensor}, 2, 0, 1},
        // A receiver that takes the second byte unchecked would swallow A0 here.
        {"opcode right after an opcode", join({{0xB2}, speed}), {speed}, 1, 0, 1},
        {"cut-off variable message", join({{0xE7, 0x0E, 0x01, 0x33}, speed}), {speed}, 4, 0, 1},
        {"data bytes between messages",
         join({{0x01, 0x7F, 0x00}, speed, {0x11, 0x13}, sensor}),
         {speed, sensor},
         5,
         0,
         0},
        {"count below three", join({{0xE7, 0x02, 0x1A}, speed}), {speed}, 3, 0, 0},
        {"count zero", join({{0xEF, 0x00}, speed}), {speed}, 2, 0, 0},
        {"data bytes before the first opcode", join({{0x56, 0x0B}, speed}), {speed}, 2, 0, 0},
    };
    for (const Case& c : cases) {
        // A new framer for each case, so the counters start at zero.
        Framer framer;
        EXPECT_EQ(Frames(framer, c.stream), c.messages) << c.name;
        EXPECT_EQ(framer.DroppedBytes(), c.dropped) << c.name;
        EXPECT_EQ(framer.BadChecksums(), c.badChecksums) << c.name;
        EXPECT_EQ(framer.CutOff(), c.cutOff) << c.name;
        // Every stream ends with a whole message, so nothing may be left open.
        EXPECT_FALSE(framer.InMessage()) << c.name;
    }
}

// Fills the longest message the framer admits, to catch a limit that is one byte too tight. The
// count byte is the full length, as in every message of variable length.
TEST(LoconetFramer, LongestMessage) {
    Bytes m(kMaxMessageLength, 0x00);
    m[0] = 0xE5;
    m[1] = static_cast<uint8_t>(kMaxMessageLength);
    m.back() = Checksum(std::span<const uint8_t>(m.data(), m.size() - 1));
    Framer framer;
    EXPECT_EQ(Frames(framer, m), std::vector<Bytes>{m});
}

TEST(LoconetFramer, PartialMessageWaitsForTheRest) {
    Framer framer;
    EXPECT_TRUE(Frames(framer, {0xA0, 0x0B}).empty());
    EXPECT_TRUE(framer.InMessage());
    const std::vector<Bytes> whole{{0xA0, 0x0B, 0x02, 0x56}};
    EXPECT_EQ(Frames(framer, {0x02, 0x56}), whole);
    // Waiting for the rest of a message is no fault, however the bytes are divided among the
    // reads.
    EXPECT_EQ(framer.Faults(), 0u);
}

}  // namespace
}  // namespace tamo::loconet
