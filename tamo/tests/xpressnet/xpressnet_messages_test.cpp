// Byte vectors of the XpressNet messages both ways, and the framer on broken streams.
#include "xpressnet/xpressnet_messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamo::xpressnet {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame is a fixed buffer with a length. Only the used part is copied, so leftover bytes behind
// it cannot spoil a comparison.
Bytes ToBytes(const Frame& f) {
    return Bytes(f.bytes.begin(), f.bytes.begin() + f.size);
}

// One row serves both directions: the message must encode to exactly these bytes, and the bytes
// must decode to an equal message. A message that loses something on the wire cannot be a row
// here.
struct Vector {
    const char* name;
    // Needed for decoding only, since the same bytes can mean different things from the two ends.
    From from;
    Message message;
    Bytes bytes;
};

// Pairs are stored in the order given, which is also their order on the wire. The count is not
// checked here, so the list must fit into one Feedback.
Feedback Pairs(std::initializer_list<AccessoryPair> pairs) {
    Feedback f;
    f.count = 0;
    for (AccessoryPair p : pairs) f.pairs[f.count++] = p;
    return f;
}

constexpr From kPc = From::Pc;
constexpr From kLi = From::Interface;

// Sources: JMRI XNetMessageTest and XNetReplyTest (check bytes recomputed; the placeholder
// checks those files carry are corrected), JMRI XNetConstants, Traintastic's messages.hpp,
// as collected in our XpressNet protocol notes. The 27/28-step vectors follow JMRI and
// OpenDCC, not Traintastic, whose encoder is two steps off.
const std::vector<Vector>& Vectors() {
    // The low half of the first byte is the number of data bytes, and the last byte is the XOR of
    // all before it: 21 81 has one data byte and the check 0x21 ^ 0x81 = 0xA0. In speed bytes 0x80
    // means forward, 0 is stop and 1 the emergency stop, so in 128 steps step 63 is sent as 64,
    // 0xC0 forward. In the function byte F0 sits in bit 4 and F1 to F4 in bits 0 to 3, so the mask
    // 0x12, F1 and F4, becomes 0x09.
    static const std::vector<Vector> v = {
        {"resume operations (JMRI XNetMessageTest)", kPc, ResumeOperations{}, {0x21, 0x81, 0xA0}},
        {"track power off (JMRI XNetMessageTest)", kPc, TrackPowerOff{}, {0x21, 0x80, 0xA1}},
        {"stop all locomotives (Traintastic)", kPc, StopAllLocos{}, {0x80, 0x80}},
        {"status request (JMRI)", kPc, StatusRequest{}, {0x21, 0x24, 0x05}},
        {"version request", kPc, VersionRequest{}, {0x21, 0x21, 0x00}},
        {"LI version request", kPc, InterfaceVersionRequest{}, {0xF0, 0xF0}},
        {"loco 1234 info (JMRI)", kPc, LocoInfoRequest{1234}, {0xE3, 0x00, 0xC4, 0xD2, 0xF5}},
        {"loco 3 info", kPc, LocoInfoRequest{3}, {0xE3, 0x00, 0x00, 0x03, 0xE0}},
        {"loco 99 info", kPc, LocoInfoRequest{99}, {0xE3, 0x00, 0x00, 0x63, 0x80}},
        {"loco 100 info", kPc, LocoInfoRequest{100}, {0xE3, 0x00, 0xC0, 0x64, 0x47}},
        {"loco 9999 info", kPc, LocoInfoRequest{9999}, {0xE3, 0x00, 0xE7, 0x0F, 0x0B}},
        {"1234 128 steps step 63 forward (JMRI)",
         kPc,
         LocoSpeed{1234, Steps::S128, true, 63},
         {0xE4, 0x13, 0xC4, 0xD2, 0xC0, 0x21}},
        {"1234 128 steps step 63 reverse (JMRI)",
         kPc,
         LocoSpeed{1234, Steps::S128, false, 63},
         {0xE4, 0x13, 0xC4, 0xD2, 0x40, 0xA1}},
        {"1234 128 steps stopped forward (JMRI)",
         kPc,
         LocoSpeed{1234, Steps::S128, true, 0},
         {0xE4, 0x13, 0xC4, 0xD2, 0x80, 0x61}},
        {"1234 128 steps stopped reverse (JMRI)",
         kPc,
         LocoSpeed{1234, Steps::S128, false, 0},
         {0xE4, 0x13, 0xC4, 0xD2, 0x00, 0xE1}},
        {"3 128 steps step 1",
         kPc,
         LocoSpeed{3, Steps::S128, true, 1},
         {0xE4, 0x13, 0x00, 0x03, 0x82, 0x76}},
        {"3 128 steps emergency",
         kPc,
         LocoSpeed{3, Steps::S128, true, kEmergency},
         {0xE4, 0x13, 0x00, 0x03, 0x81, 0x75}},
        {"3 128 steps full",
         kPc,
         LocoSpeed{3, Steps::S128, true, 126},
         {0xE4, 0x13, 0x00, 0x03, 0xFF, 0x0B}},
        {"1234 28 steps step 14 forward (JMRI)",
         kPc,
         LocoSpeed{1234, Steps::S28, true, 14},
         {0xE4, 0x12, 0xC4, 0xD2, 0x98, 0x78}},
        {"1234 28 steps step 14 reverse (JMRI)",
         kPc,
         LocoSpeed{1234, Steps::S28, false, 14},
         {0xE4, 0x12, 0xC4, 0xD2, 0x18, 0xF8}},
        {"1234 27 steps step 14 forward (JMRI)",
         kPc,
         LocoSpeed{1234, Steps::S27, true, 14},
         {0xE4, 0x11, 0xC4, 0xD2, 0x98, 0x7B}},
        {"3 28 steps step 1",
         kPc,
         LocoSpeed{3, Steps::S28, true, 1},
         {0xE4, 0x12, 0x00, 0x03, 0x82, 0x77}},
        {"3 28 steps step 2",
         kPc,
         LocoSpeed{3, Steps::S28, true, 2},
         {0xE4, 0x12, 0x00, 0x03, 0x92, 0x67}},
        {"3 28 steps step 28",
         kPc,
         LocoSpeed{3, Steps::S28, true, 28},
         {0xE4, 0x12, 0x00, 0x03, 0x9F, 0x6A}},
        {"3 28 steps emergency reverse",
         kPc,
         LocoSpeed{3, Steps::S28, false, kEmergency},
         {0xE4, 0x12, 0x00, 0x03, 0x01, 0xF4}},
        {"1234 14 steps step 7 (JMRI)",
         kPc,
         LocoSpeed{1234, Steps::S14, true, 7},
         {0xE4, 0x10, 0xC4, 0xD2, 0x88, 0x6A}},
        {"1234 14 steps stopped (JMRI)",
         kPc,
         LocoSpeed{1234, Steps::S14, true, 0},
         {0xE4, 0x10, 0xC4, 0xD2, 0x80, 0x62}},
        {"3 14 steps step 14 reverse",
         kPc,
         LocoSpeed{3, Steps::S14, false, 14},
         {0xE4, 0x10, 0x00, 0x03, 0x0F, 0xF8}},
        {"1234 functions off (JMRI)",
         kPc,
         LocoFunctions{1234, 0x00},
         {0xE4, 0x20, 0xC4, 0xD2, 0x00, 0xD2}},
        {"1234 functions on (JMRI)",
         kPc,
         LocoFunctions{1234, 0x1F},
         {0xE4, 0x20, 0xC4, 0xD2, 0x1F, 0xCD}},
        {"3 F0", kPc, LocoFunctions{3, 0x01}, {0xE4, 0x20, 0x00, 0x03, 0x10, 0xD7}},
        {"3 F1 and F4", kPc, LocoFunctions{3, 0x12}, {0xE4, 0x20, 0x00, 0x03, 0x09, 0xCE}},
        {"1234 emergency stop (JMRI)", kPc, LocoEmergencyStop{1234}, {0x92, 0xC4, 0xD2, 0x84}},
        {"3 emergency stop", kPc, LocoEmergencyStop{3}, {0x92, 0x00, 0x03, 0x91}},
        {"turnout 5 thrown on (JMRI)",
         kPc,
         AccessoryOperation{5, true, true},
         {0x52, 0x01, 0x89, 0xDA}},
        {"turnout 5 closed on (JMRI)",
         kPc,
         AccessoryOperation{5, false, true},
         {0x52, 0x01, 0x88, 0xDB}},
        {"turnout 5 thrown off (JMRI)",
         kPc,
         AccessoryOperation{5, true, false},
         {0x52, 0x01, 0x81, 0xD2}},
        {"turnout 5 closed off (JMRI)",
         kPc,
         AccessoryOperation{5, false, false},
         {0x52, 0x01, 0x80, 0xD3}},
        {"turnout 1 thrown on", kPc, AccessoryOperation{1, true, true}, {0x52, 0x00, 0x89, 0xDB}},
        {"turnout 1 thrown off", kPc, AccessoryOperation{1, true, false}, {0x52, 0x00, 0x81, 0xD3}},
        {"turnout 1 closed on", kPc, AccessoryOperation{1, false, true}, {0x52, 0x00, 0x88, 0xDA}},
        {"turnout 2 thrown on", kPc, AccessoryOperation{2, true, true}, {0x52, 0x00, 0x8B, 0xD9}},
        {"turnout 3 thrown on", kPc, AccessoryOperation{3, true, true}, {0x52, 0x00, 0x8D, 0xDF}},
        {"turnout 4 thrown on", kPc, AccessoryOperation{4, true, true}, {0x52, 0x00, 0x8F, 0xDD}},
        {"turnout 1024 thrown on",
         kPc,
         AccessoryOperation{1024, true, true},
         {0x52, 0xFF, 0x8F, 0x22}},
        {"turnout 1024 thrown off",
         kPc,
         AccessoryOperation{1024, true, false},
         {0x52, 0xFF, 0x87, 0x2A}},
        {"turnout 5 info lower (JMRI)",
         kPc,
         AccessoryInfoRequest{1, false},
         {0x42, 0x01, 0x80, 0xC3}},
        {"turnout 5 info upper (JMRI)",
         kPc,
         AccessoryInfoRequest{1, true},
         {0x42, 0x01, 0x81, 0xC2}},
        {"turnout 3 info", kPc, AccessoryInfoRequest{0, true}, {0x42, 0x00, 0x81, 0xC3}},
        {"turnout 1024 info", kPc, AccessoryInfoRequest{255, true}, {0x42, 0xFF, 0x81, 0x3C}},
        {"LI error PC side (JMRI XNetReplyTest)",
         kLi,
         InterfaceReply{li::kPcError},
         {0x01, 0x01, 0x00}},
        {"LI error station side", kLi, InterfaceReply{li::kStationError}, {0x01, 0x02, 0x03}},
        {"LI unknown error", kLi, InterfaceReply{li::kUnknownError}, {0x01, 0x03, 0x02}},
        {"LI command sent", kLi, InterfaceReply{li::kSent}, {0x01, 0x04, 0x05}},
        {"LI no time slot", kLi, InterfaceReply{li::kNoTimeSlot}, {0x01, 0x05, 0x04}},
        {"LI buffer overflow", kLi, InterfaceReply{li::kBufferOverflow}, {0x01, 0x06, 0x07}},
        {"LI-USB time slot back", kLi, InterfaceReply{li::kTimeSlotBack}, {0x01, 0x07, 0x06}},
        {"LI-USB retransmit", kLi, InterfaceReply{li::kRetransmit}, {0x01, 0x0A, 0x0B}},
        {"LI version 0.1 / 3.6", kLi, InterfaceVersion{0x01, 0x36}, {0x02, 0x01, 0x36, 0x35}},
        {"LI rate 19200 (JMRI)", kLi, InterfaceSetting{0x02, 0x01}, {0xF2, 0x02, 0x01, 0xF1}},
        {"LI address 1 (JMRI)", kLi, InterfaceSetting{0x01, 0x01}, {0xF2, 0x01, 0x01, 0xF2}},
        {"normal operation resumed", kLi, StationMessage{cs::kNormalOperation}, {0x61, 0x01, 0x60}},
        {"track power off", kLi, StationMessage{cs::kTrackPowerOff}, {0x61, 0x00, 0x61}},
        {"service mode", kLi, StationMessage{cs::kServiceMode}, {0x61, 0x02, 0x63}},
        {"transfer error", kLi, StationMessage{cs::kTransferError}, {0x61, 0x80, 0xE1}},
        {"station busy (corrected from 61 81 e3)",
         kLi,
         StationMessage{cs::kBusy},
         {0x61, 0x81, 0xE0}},
        {"not supported", kLi, StationMessage{cs::kNotSupported}, {0x61, 0x82, 0xE3}},
        {"emergency stop broadcast", kLi, EmergencyStopBroadcast{}, {0x81, 0x00, 0x81}},
        {"status normal (JMRI)", kLi, StatusReply{0x00}, {0x62, 0x22, 0x00, 0x40}},
        {"status power off", kLi, StatusReply{0x01}, {0x62, 0x22, 0x01, 0x41}},
        {"status emergency stop", kLi, StatusReply{0x02}, {0x62, 0x22, 0x02, 0x42}},
        {"status service mode", kLi, StatusReply{0x08}, {0x62, 0x22, 0x08, 0x48}},
        {"status automatic start", kLi, StatusReply{0x04}, {0x62, 0x22, 0x04, 0x44}},
        {"version 3.6 LZ100 (corrected from 63 21 36 00 55)",
         kLi,
         VersionReply{0x36, 0x00, true},
         {0x63, 0x21, 0x36, 0x00, 0x74}},
        {"info 128 free reverse stopped F3 (JMRI)",
         kLi,
         LocoInfo{Steps::S128, false, false, 0, 0x08, 0},
         {0xE4, 0x04, 0x00, 0x04, 0x00, 0xE4}},
        {"info 128 reverse step 3 F3 (JMRI)",
         kLi,
         LocoInfo{Steps::S128, false, false, 3, 0x08, 0},
         {0xE4, 0x04, 0x04, 0x04, 0x00, 0xE0}},
        {"info 28 elsewhere reverse step 17 F3 (JMRI)",
         kLi,
         LocoInfo{Steps::S28, true, false, 17, 0x08, 0},
         {0xE4, 0x0A, 0x0A, 0x04, 0x00, 0xE0}},
        {"info 14 reverse step 3 (JMRI)",
         kLi,
         LocoInfo{Steps::S14, false, false, 3, 0, 0},
         {0xE4, 0x00, 0x04, 0x00, 0x00, 0xE0}},
        {"info 128 elsewhere forward stopped",
         kLi,
         LocoInfo{Steps::S128, true, true, 0, 0, 0},
         {0xE4, 0x0C, 0x80, 0x00, 0x00, 0x68}},
        {"info 128 forward step 10 F0 F1",
         kLi,
         LocoInfo{Steps::S128, false, true, 10, 0x03, 0},
         {0xE4, 0x04, 0x8B, 0x11, 0x00, 0x7A}},
        {"loco 4 taken over (corrected from JMRI)",
         kLi,
         LocoTakenOver{4},
         {0xE3, 0x40, 0x00, 0x04, 0xA7}},
        {"loco 260 taken over (corrected from JMRI)",
         kLi,
         LocoTakenOver{260},
         {0xE3, 0x40, 0xC1, 0x04, 0x66}},
        {"loco 3 taken over", kLi, LocoTakenOver{3}, {0xE3, 0x40, 0x00, 0x03, 0xA0}},
        {"turnout 21 closed (JMRI XNetReplyTest)",
         kLi,
         Pairs({{5, 0x01}}),
         {0x42, 0x05, 0x01, 0x46}},
        {"turnout 21 thrown (JMRI)", kLi, Pairs({{5, 0x02}}), {0x42, 0x05, 0x02, 0x45}},
        {"turnout 22 closed (JMRI)", kLi, Pairs({{5, 0x04}}), {0x42, 0x05, 0x04, 0x43}},
        {"turnout 22 thrown (JMRI)", kLi, Pairs({{5, 0x08}}), {0x42, 0x05, 0x08, 0x4F}},
        {"turnout 22 closed with feedback (JMRI)",
         kLi,
         Pairs({{5, 0x24}}),
         {0x42, 0x05, 0x24, 0x63}},
        {"neither operated (JMRI)", kLi, Pairs({{5, 0x00}}), {0x42, 0x05, 0x00, 0x47}},
        {"module 5 input 4 (JMRI)", kLi, Pairs({{5, 0x48}}), {0x42, 0x05, 0x48, 0x0F}},
        {"module 0 inputs 1 and 2", kLi, Pairs({{0, 0x43}}), {0x42, 0x00, 0x43, 0x01}},
        {"module 64 inputs 1 and 5",
         kLi,
         Pairs({{0x40, 0x41}, {0x40, 0x51}}),
         {0x44, 0x40, 0x41, 0x40, 0x51, 0x54}},
        {"modules 5, 6, 7 (corrected from JMRI's count test)",
         kLi,
         Pairs({{5, 0x48}, {6, 0x48}, {7, 0x48}}),
         {0x46, 0x05, 0x48, 0x06, 0x48, 0x07, 0x48, 0x0A}},
    };
    // The table is built on the first call and lives until the program ends, so the tests may keep
    // references into it.
    return v;
}

TEST(XpressnetCodec, EncodesEveryVector) {
    // Encode takes no direction, because the type of the message already settles the layout.
    for (const Vector& v : Vectors()) EXPECT_EQ(ToBytes(Encode(v.message)), v.bytes) << v.name;
}

TEST(XpressnetCodec, DecodesEveryVector) {
    for (const Vector& v : Vectors()) {
        auto m = Decode(v.bytes, v.from);
        // Must be fatal, since the next line dereferences the result.
        ASSERT_TRUE(m.has_value()) << v.name;
        EXPECT_TRUE(*m == v.message) << v.name;
    }
}

TEST(XpressnetCodec, BadCheckIsRefused) {
    for (const Vector& v : Vectors()) {
        Bytes b = v.bytes;
        // One flipped bit in the check is enough: the XOR over the whole frame is then 1 instead
        // of 0.
        b.back() ^= 0x01;
        EXPECT_FALSE(Decode(b, v.from).has_value()) << v.name;
    }
}

TEST(XpressnetCodec, CutOffFrameIsRefused) {
    for (const Vector& v : Vectors()) {
        // Without its last byte the frame is shorter than its header promises. For example 21 81
        // lacks the third byte that 0x21 calls for, and must not be taken as a frame without a
        // check.
        Bytes b(v.bytes.begin(), v.bytes.end() - 1);
        EXPECT_FALSE(Decode(b, v.from).has_value()) << v.name;
    }
}

TEST(XpressnetCodec, PlaceholderChecksOfPublishedTestsAreBad) {
    // In the first row 0x63 ^ 0x21 ^ 0x36 ^ 0x00 is 0x74, not 0x55. The vector table holds the
    // same version reply with the right check.
    const Bytes placeholders[] = {{0x63, 0x21, 0x36, 0x00, 0x55},
                                  {0x42, 0x05, 0x57, 0x0F},
                                  {0xE3, 0x40, 0x00, 0x04, 0x57},
                                  {0xE3, 0x40, 0xC1, 0x04, 0x61},
                                  {0x46, 0x05, 0x48, 0x06, 0x48, 0x07, 0x48, 0x0F},
                                  {0x02, 0x01, 0x36, 0x34},
                                  {0x61, 0x81, 0xE3}};
    for (const Bytes& b : placeholders) EXPECT_FALSE(CheckGood(b));
    // Check works on the bytes before the check byte, while CheckGood takes the whole frame with
    // it.
    EXPECT_EQ(Check(Bytes{0x21, 0x81}), 0xA0);
}

TEST(XpressnetCodec, DirectionTellsTheSameBytesApart) {
    // 42 01 80 asks for turnout group 1 from the PC; from the interface it is a reply pair.
    Bytes b{0x42, 0x01, 0x80, 0xC3};
    // Group 1 holds turnouts 5 to 8, and false asks for its lower half, 5 and 6. From the
    // interface the same two bytes are an address and its data, kept as they came.
    EXPECT_TRUE(*Decode(b, kPc) == (Message{AccessoryInfoRequest{1, false}}));
    EXPECT_TRUE(*Decode(b, kLi) == (Message{Pairs({{1, 0x80}})}));
}

// A frame with a good check but a layout the codec does not know is not an error. Decode returns
// it as an OtherMessage, which differs from the empty result for a damaged frame, so a reader can
// step over it and stay in step with the stream.
TEST(XpressnetCodec, UnknownLayoutsKeepOnlyTheirHeader) {
    struct Case {
        const char* name;
        From from;
        Bytes bytes;
    };
    // Each row has the right length and a good check, so only its content makes it unknown. A high
    // address byte of 0x40 is neither 0 nor in the long form from 0xC0. E7 10 is 0x2710, or 10000,
    // one above the limit. The accessory byte 0x09 lacks the 0x80 flag, and three data bytes
    // cannot be split into pairs. The speed 0x9F is step 28, which the 27-step mode does not have.
    const Case cases[] = {
        {"multi-unit reply", kLi, {0xE2, 0x10, 0x03, 0xF1}},
        {"long address below the long form", kPc, {0xE3, 0x00, 0x40, 0x03, 0xA0}},
        {"address above 9999", kPc, {0xE3, 0x00, 0xE7, 0x10, 0x14}},
        {"info in an unknown mode", kLi, {0xE4, 0x03, 0x00, 0x00, 0x00, 0xE7}},
        {"accessory without its flag", kPc, {0x52, 0x01, 0x09, 0x5A}},
        {"odd feedback length", kLi, {0x43, 0x01, 0x02, 0x03, 0x43}},
        {"a PC command seen from the interface", kLi, {0x21, 0x81, 0xA0}},
        {"27 steps above 27", kPc, {0xE4, 0x11, 0x00, 0x03, 0x9F, 0x69}},
    };
    for (const Case& c : cases) {
        auto m = Decode(c.bytes, c.from);
        ASSERT_TRUE(m.has_value()) << c.name;
        // std::get below would throw on another alternative, so the type is checked first.
        ASSERT_TRUE(std::holds_alternative<OtherMessage>(*m)) << c.name;
        EXPECT_EQ(std::get<OtherMessage>(*m).header, c.bytes[0]) << c.name;
        // The header alone is not enough to rebuild the frame, so an empty frame comes out and
        // nothing false can be sent.
        EXPECT_EQ(Encode(*m).size, 0) << c.name;
        // Counted as a broadcast, an unknown frame cannot pass for the answer to a command.
        EXPECT_EQ(SourceOf(*m), Source::Broadcast) << c.name;
    }
}

TEST(XpressnetCodec, SourcesKeepInterfaceAnswersAndBroadcastsApart) {
    EXPECT_EQ(SourceOf(InterfaceReply{li::kSent}), Source::Interface);
    EXPECT_EQ(SourceOf(InterfaceVersion{}), Source::Interface);
    // The type alone does not decide the source of a StationMessage, its code does: busy answers a
    // command, while power off and normal operation, with the same header, are broadcasts.
    EXPECT_EQ(SourceOf(StationMessage{cs::kBusy}), Source::Answer);
    EXPECT_EQ(SourceOf(StationMessage{cs::kTrackPowerOff}), Source::Broadcast);
    EXPECT_EQ(SourceOf(StationMessage{cs::kNormalOperation}), Source::Broadcast);
    EXPECT_EQ(SourceOf(EmergencyStopBroadcast{}), Source::Broadcast);
    EXPECT_EQ(SourceOf(StatusReply{}), Source::Answer);
    EXPECT_EQ(SourceOf(LocoInfo{}), Source::Answer);
    EXPECT_EQ(SourceOf(LocoTakenOver{}), Source::Broadcast);
    EXPECT_EQ(SourceOf(Feedback{}), Source::Broadcast);
}

TEST(XpressnetCodec, AddressesAtTheirEnds) {
    struct Case {
        uint32_t address;
        uint8_t high, low;
    };
    // Up to 99 the high byte is 0. From 100 on, 0xC000 is added to the number: 100 is 0x0064 and
    // goes out as C0 64, 1234 is 0x04D2 and goes out as C4 D2. Addresses 99 and 100 stand on
    // either side of that change, and 9999, E7 0F, is the upper end.
    for (Case c : {Case{3, 0x00, 0x03}, Case{99, 0x00, 0x63}, Case{100, 0xC0, 0x64},
                   Case{1234, 0xC4, 0xD2}, Case{9999, 0xE7, 0x0F}, Case{260, 0xC1, 0x04}}) {
        auto a = EncodeAddress(c.address);
        EXPECT_EQ(a[0], c.high) << c.address;
        EXPECT_EQ(a[1], c.low) << c.address;
        // Decoding must undo both forms, or a loco would be reported under another number than the
        // one it is driven by.
        EXPECT_EQ(DecodeAddress(c.high, c.low), c.address);
    }
}

// Were a running step to share its code with the emergency stop, a slow train would be halted hard
// instead of driven. In 28 steps the risk lies in the split code: step plus 3 is sent with its
// lowest bit moved to bit 4. Step 1 gives 4 and 0x82 forward, step 2 gives 5 and 0x92, step 14
// gives 17 and 0x98.
TEST(XpressnetCodec, EveryRunningStepOfEveryModeIsItsOwnAndNeverTheEmergencyStop) {
    for (Steps s : {Steps::S14, Steps::S27, Steps::S28, Steps::S128}) {
        std::vector<uint8_t> seen;
        // Step 0 is left out because it is the stop, which the running steps are compared with.
        for (uint8_t step = 1; step <= TopStep(s); ++step) {
            Frame f = Encode(LocoSpeed{3, s, true, step});
            Frame estop = Encode(LocoSpeed{3, s, true, kEmergency});
            Frame stop = Encode(LocoSpeed{3, s, true, 0});
            // Byte 4 is the speed, after the header, the mode and the two address bytes.
            EXPECT_NE(f.bytes[4], estop.bytes[4]) << int(step);
            EXPECT_NE(f.bytes[4], stop.bytes[4]) << int(step);
            // Compared with every lower step of the same mode, so two steps that fall on one code
            // show up with their number.
            for (uint8_t before : seen) EXPECT_NE(before, f.bytes[4]) << int(step);
            seen.push_back(f.bytes[4]);
            auto back = Decode(f.View(), kPc);
            ASSERT_TRUE(back.has_value());
            // The way back is checked as well. Codes that all differ could still be decoded one
            // step off.
            EXPECT_EQ(std::get<LocoSpeed>(*back).step, step);
        }
    }
}

TEST(XpressnetCodec, PairsReadTheirTurnoutsAndInputs) {
    AccessoryPair p{5, 0x12};  // upper nibble, decoder without feedback, third turnout thrown
    EXPECT_EQ(KindOf(p), PairKind::Turnouts);
    // Each address covers four turnouts, starting at 5 * 4 + 1 = 21, and bit 4 picks the upper
    // two, which gives 23.
    EXPECT_EQ(FirstTurnoutOf(p), 23u);
    // Each turnout has two bits, the first of the pair in the lowest ones. Of 0x12 the low half is
    // 0010, so the first reads 2, thrown, and the second 0, not yet operated.
    EXPECT_EQ(TurnoutStateOf(p, 0), 2);
    EXPECT_EQ(TurnoutStateOf(p, 1), 0);
    EXPECT_TRUE(TurnoutPair(23, 2, 0, false) == p);
    // Built up from its parts: 0x20 for a decoder with feedback, 1 for turnout 21 closed, and 2
    // shifted left by two, 0x08, for turnout 22 thrown. Together they make 0x29. Bit 4 stays clear
    // because 21 begins the lower half.
    EXPECT_TRUE(TurnoutPair(21, 1, 2, true) == (AccessoryPair{5, 0x29}));
    EXPECT_EQ(KindOf(AccessoryPair{5, 0x48}), PairKind::Inputs);
    EXPECT_EQ(KindOf(AccessoryPair{5, 0x24}), PairKind::TurnoutsWithFeedback);
    EXPECT_TRUE(InputPair(5, false, 0x08) == (AccessoryPair{5, 0x48}));
    // Inputs are marked by 0x40, and the upper half adds 0x10, so the first input of that half,
    // input 5, is 0x51.
    EXPECT_TRUE(InputPair(0x40, true, 0x01) == (AccessoryPair{0x40, 0x51}));
}

// --- framer ---

std::vector<Bytes> FrameAll(Framer& framer, const Bytes& stream, bool flush = false) {
    std::vector<Bytes> out;
    auto take = [&](std::optional<Framer::Result> r) {
        // One byte can set free more than one frame: when a false header is given up, whole frames
        // may already stand behind it. Next must be called until it is empty, or they would stay
        // in the buffer.
        while (r) {
            out.push_back(ToBytes(r->frame));
            r = framer.Next();
        }
    };
    for (uint8_t b : stream) take(framer.Push(b));
    // One Flush may give up a single false header and then wait again on the next, so it is
    // repeated until nothing is held.
    if (flush)
        while (framer.InFrame()) take(framer.Flush());
    return out;
}

TEST(XpressnetFramer, CutsAStreamIntoFrames) {
    Framer framer;
    // The low halves of 01, 61 and 62 give lengths of 3, 3 and 4 bytes with header and check. Each
    // frame comes out with its last byte, so no flush is needed.
    auto frames = FrameAll(framer, {0x01, 0x04, 0x05, 0x61, 0x01, 0x60, 0x62, 0x22, 0x00, 0x40});
    EXPECT_EQ(frames, (std::vector<Bytes>{
                          {0x01, 0x04, 0x05}, {0x61, 0x01, 0x60}, {0x62, 0x22, 0x00, 0x40}}));
    EXPECT_EQ(framer.DroppedBytes(), 0u);
}

TEST(XpressnetFramer, GarbageBeforeAFrameIsDroppedAndCounted) {
    // The 13 promises five bytes, and 13 77 01 04 05 has a bad check. Only the 13 is then dropped
    // and the search goes on at the 77. Throwing away all five bytes would lose the good frame 01
    // 04 05 inside them.
    Framer framer;
    // The stray 77 promises nine bytes; the quiet line after the frames gives it up.
    auto frames = FrameAll(framer, {0x13, 0x77, 0x01, 0x04, 0x05, 0x61, 0x00, 0x61}, true);
    EXPECT_EQ(frames, (std::vector<Bytes>{{0x01, 0x04, 0x05}, {0x61, 0x00, 0x61}}));
    EXPECT_EQ(framer.DroppedBytes(), 2u);
    EXPECT_GE(framer.BadChecks(), 1u);
}

TEST(XpressnetFramer, ACutOffFrameDoesNotHideTheNextOne) {
    Framer framer;
    // E4 info cut after three bytes, then a whole status reply.
    auto frames = FrameAll(framer, {0xE4, 0x04, 0x8B, 0x62, 0x22, 0x01, 0x41}, true);
    EXPECT_EQ(frames, (std::vector<Bytes>{{0x62, 0x22, 0x01, 0x41}}));
    EXPECT_EQ(framer.DroppedBytes(), 3u);
}

TEST(XpressnetFramer, FlushGivesUpAHalfFrameAndFindsWhatIsBehindIt) {
    Framer framer;
    // A header that promises five bytes, then a whole three-byte frame, then the line is quiet.
    auto frames = FrameAll(framer, {0xE3, 0x01, 0x04, 0x05}, true);
    EXPECT_EQ(frames, (std::vector<Bytes>{{0x01, 0x04, 0x05}}));
    // Only the E3 was waiting for bytes that did not come. The frame found behind it is complete
    // and does not count as cut off.
    EXPECT_EQ(framer.CutOff(), 1u);
    EXPECT_FALSE(framer.InFrame());
}

TEST(XpressnetFramer, PrefixesTellAnswersFromUnsolicitedFrames) {
    // With prefixes on, FF FE opens an answer and FF FD a frame nobody asked for. A frame is taken
    // only behind one of the two.
    Framer framer(true);
    Bytes stream{0xFF, 0xFE, 0x01, 0x04, 0x05, 0x00, 0xFF, 0xFD, 0x61, 0x00, 0x61,
                 0x62, 0x22, 0x00, 0x40, 0xFF, 0xFE, 0x62, 0x22, 0x00, 0x40};
    std::vector<bool> unsolicited;
    std::vector<Bytes> frames;
    for (uint8_t b : stream) {
        // The loop is written out here because FrameAll keeps the bytes alone and would lose the
        // unsolicited mark.
        for (auto r = framer.Push(b); r; r = framer.Next()) {
            frames.push_back(ToBytes(r->frame));
            unsolicited.push_back(r->unsolicited);
        }
    }
    // The frame without its prefix is not taken.
    EXPECT_EQ(frames, (std::vector<Bytes>{
                          {0x01, 0x04, 0x05}, {0x61, 0x00, 0x61}, {0x62, 0x22, 0x00, 0x40}}));
    EXPECT_EQ(unsolicited, (std::vector<bool>{false, true, false}));
    // The single 00 between two frames, and the four bytes of the status reply that came without a
    // prefix.
    EXPECT_EQ(framer.DroppedBytes(), 5u);
}

TEST(XpressnetFramer, PrefixGoesBeforeTheFrameOnly) {
    // The check stays 0x21 ^ 0x24 = 0x05 with and without the prefix: it covers the frame alone,
    // and the prefix is put on afterwards.
    WireBytes w = OnWire(Encode(StatusRequest{}), true);
    EXPECT_EQ(Bytes(w.bytes.begin(), w.bytes.begin() + w.size),
              (Bytes{0xFF, 0xFE, 0x21, 0x24, 0x05}));
    w = OnWire(Encode(StatusRequest{}), false);
    EXPECT_EQ(Bytes(w.bytes.begin(), w.bytes.begin() + w.size), (Bytes{0x21, 0x24, 0x05}));
}

TEST(XpressnetFramer, NoStreamOverrunsTheBuffer) {
    Framer framer;
    // Headers that promise 15 data bytes, never with a good check.
    Bytes stream(200, 0xFF);
    auto frames = FrameAll(framer, stream, true);
    EXPECT_TRUE(frames.empty());
    // The last bytes are too few for a whole frame, so they are only given up by the flush. The
    // full count of 200 shows that none were lost without being counted.
    EXPECT_EQ(framer.DroppedBytes(), 200u);
}

}  // namespace
}  // namespace tamo::xpressnet
