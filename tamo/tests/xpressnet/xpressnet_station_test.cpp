// The emulated Lenz station, bytes in and bytes out, on a layout with made-up times.
#include "xpressnet/xpressnet_station.h"

#include <gtest/gtest.h>

#include "xpressnet_test_support.h"

namespace tamo::xpressnet::test {
namespace {

struct Bench {
    explicit Bench(StationOptions options = {}) : station(layout, options) {}
    Bytes Ask(const Bytes& bytes) {
        station.Receive(bytes, now);
        return station.TakeOutput();
    }
    Bytes Ask(const Message& m) { return Ask(Wire(m)); }
    Bytes Tick(Millis dt) {
        now += dt;
        station.Tick(now);
        return station.TakeOutput();
    }
    SimLayout layout;
    XpressnetStation station;
    Millis now = 1;
};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(XpressnetStation, AnswersStatusAndVersions) {
    Bench b;
    EXPECT_EQ(b.Ask(StatusRequest{}), (Bytes{0x62, 0x22, 0x00, 0x40}));
    b.layout.SetPower(false, kOriginKeys);
    b.Tick(1);
    EXPECT_EQ(b.Ask(StatusRequest{}), (Bytes{0x62, 0x22, 0x01, 0x41}));
    EXPECT_EQ(b.Ask(VersionRequest{}), (Bytes{0x63, 0x21, 0x36, 0x00, 0x74}));
    EXPECT_EQ(b.Ask(InterfaceVersionRequest{}), (Bytes{0x02, 0x01, 0x36, 0x35}));
    EXPECT_EQ(b.Ask(Bytes{0x21, 0x99, 0xB8}), (Bytes{0x61, 0x82, 0xE3}));  // not supported
}

TEST(XpressnetStation, PowerCommandsAreSentAndBroadcast) {
    Bench b;
    EXPECT_EQ(b.Ask(TrackPowerOff{}), Join({kSent, {0x61, 0x00, 0x61}}));
    EXPECT_FALSE(b.layout.PowerOn());
    EXPECT_EQ(b.Ask(StopAllLocos{}), Join({kSent, {0x81, 0x00, 0x81}}));
    EXPECT_TRUE(b.layout.Halted());
    EXPECT_EQ(b.Ask(ResumeOperations{}), Join({kSent, {0x61, 0x01, 0x60}}));
    // Power changed at the station's own keys is broadcast too.
    b.layout.SetPower(false, kOriginKeys);
    EXPECT_EQ(b.Tick(1), (Bytes{0x61, 0x00, 0x61}));
}

TEST(XpressnetStation, TheLiUsbPrefixesAnswersAndBroadcastsApart) {
    StationOptions o;
    o.variant = Variant::LiUsb;
    Bench b(o);
    EXPECT_TRUE(b.Ask(StatusRequest{}).empty());  // no prefix: not taken
    EXPECT_EQ(b.Ask(Prefixed(ResumeOperations{})),
              Join({Prefixed(InterfaceReply{li::kSent}),
                    Prefixed(StationMessage{cs::kNormalOperation}, kPrefixUnsolicited)}));
    b.station.Inject(LocoTakenOver{3}, true);
    b.station.Inject(StatusReply{0}, false);
    EXPECT_EQ(b.station.TakeOutput(),
              Join({Prefixed(LocoTakenOver{3}, kPrefixUnsolicited), Prefixed(StatusReply{0})}));
}

TEST(XpressnetStation, ALineAtTheWrongRateIsGarbageBothWays) {
    Bench b;  // an LI101F at 19200
    b.station.SetLineRate(9600);
    Bytes heard = b.Ask(StatusRequest{});
    b.station.SetLineRate(38400);
    heard = Join({heard, b.Ask(StatusRequest{}), b.Tick(100)});
    // Nothing the PC can take for an answer.
    Framer framer;
    for (uint8_t byte : heard)
        for (auto r = framer.Push(byte); r; r = framer.Next()) EXPECT_NE(r->frame.Header(), 0x62);
    b.station.SetLineRate(19200);
    EXPECT_EQ(b.Ask(StatusRequest{}), (Bytes{0x62, 0x22, 0x00, 0x40}));
}

TEST(XpressnetStation, TheAccessoryBufferFillsAndTheRailsEmptyIt) {
    StationOptions o;
    o.accessoryBuffer = 4;
    o.railRate = 18;
    Bench b(o);
    // One packet goes to the rails at once, four wait for them; the sixth finds no room.
    for (uint32_t n = 1; n <= 5; ++n)
        EXPECT_EQ(b.Ask(AccessoryOperation{n, true, true}), kSent) << n;
    EXPECT_EQ(b.Ask(AccessoryOperation{6, true, true}), (Bytes{0x61, 0x81, 0xE0}));
    EXPECT_EQ(b.station.BusyAnswers(), 1u);
    b.Tick(18);
    EXPECT_EQ(b.Ask(AccessoryOperation{6, true, true}), kSent);
    b.Tick(100);
    for (uint32_t n = 1; n <= 6; ++n) EXPECT_TRUE(b.layout.TurnoutThrown(n)) << n;
    EXPECT_EQ(b.station.OutputsOn(), 6u);
    for (uint32_t n = 1; n <= 5; ++n) b.Ask(AccessoryOperation{n, true, false});
    b.Tick(100);
    b.Ask(AccessoryOperation{6, true, false});
    b.Tick(100);
    EXPECT_EQ(b.station.OutputsOn(), 0u);
    EXPECT_EQ(b.station.AccessoryPackets(), 12u);
    // Turnout 6 was on from its packet at 91 until its off reached the rails at 219.
    EXPECT_EQ(b.station.LongestOutputOn(), 128u);
}

TEST(XpressnetStation, LocoInformationAndTakeOver) {
    Bench b;
    b.station.SetStepMode(3, Steps::S28);
    b.layout.SetLocoSpeed(3, -127, kOriginKeys);
    b.layout.SetLocoFunctions(3, 0x03, kOriginKeys);
    b.Tick(1);
    // Operated by another device already, 28 steps, reverse, step 28, F0 and F1.
    EXPECT_EQ(b.Ask(LocoInfoRequest{3}), Wire(LocoInfo{Steps::S28, true, false, 28, 0x03, 0}));
    EXPECT_EQ(b.Ask(LocoSpeed{3, Steps::S128, true, 20}), kSent);
    EXPECT_EQ(b.layout.Loco(3).speed, 20);
    EXPECT_EQ(b.Ask(LocoInfoRequest{3}), Wire(LocoInfo{Steps::S128, false, true, 20, 0x03, 0}));
    // A handheld takes it: the PC that drove it is told.
    b.layout.SetLocoSpeed(3, 5, kOriginKeys);
    EXPECT_EQ(b.Tick(1), (Bytes{0xE3, 0x40, 0x00, 0x03, 0xA0}));
    EXPECT_TRUE(b.Tick(1).empty());
}

TEST(XpressnetStation, FeedbackAsTrainsPassAndOnRequest) {
    Bench b;
    b.layout.SetInput(12, true, kOriginKeys);
    // Module 1 (group 2), lower nibble, input 4.
    EXPECT_EQ(b.Tick(1), (Bytes{0x42, 0x01, 0x48, 0x0B}));
    EXPECT_EQ(b.Ask(AccessoryInfoRequest{1, false}), (Bytes{0x42, 0x01, 0x48, 0x0B}));
    EXPECT_EQ(b.Ask(AccessoryInfoRequest{1, true}), (Bytes{0x42, 0x01, 0x50, 0x13}));
    // A turnout set at the station's keys is broadcast with its pair; turnout 21, never
    // switched since power-up, reads unknown (00).
    b.layout.SetTurnout(22, true, kOriginKeys);
    EXPECT_EQ(b.Tick(1), (Bytes{0x42, 0x05, 0x08, 0x4F}));
}

TEST(XpressnetStation, TurnoutsNeverSwitchedSincePowerUpReadUnknown) {
    StationOptions o;
    o.feedbackModules = 0;  // every address a turnout group
    Bench b(o);
    EXPECT_EQ(b.Ask(AccessoryInfoRequest{5, false}), (Bytes{0x42, 0x05, 0x00, 0x47}));
    EXPECT_EQ(b.Ask(AccessoryOperation{21, false, true}), kSent);
    b.Tick(100);
    EXPECT_EQ(b.Ask(AccessoryInfoRequest{5, false}), (Bytes{0x42, 0x05, 0x01, 0x46}));
    // A restart forgets what was switched.
    EXPECT_TRUE(b.station.Restart());
    EXPECT_EQ(b.Ask(AccessoryInfoRequest{5, false}), (Bytes{0x42, 0x05, 0x00, 0x47}));
}

// Which addresses hold feedback modules and which turnout decoders is the layout's, fixed: an
// information request and a broadcast say it in their type bits, whatever is set or on.
TEST(XpressnetStation, ModulesAndDecodersAnswerByTheLayoutsConfiguration) {
    StationOptions o;
    o.feedbackModules = 4;  // addresses 0..3 modules (inputs 1..32), the rest turnout decoders
    Bench b(o);
    b.layout.SetTurnout(9, true, kOriginKeys);  // a turnout number in module 2's group
    b.layout.SetTurnout(3, true, kOriginKeys);
    // Neither is broadcast as a turnout: no decoder answers there.
    EXPECT_TRUE(b.Tick(1).empty());
    b.layout.SetInput(45, true, kOriginKeys);  // an input where no module is: no broadcast
    EXPECT_TRUE(b.Tick(1).empty());
    const struct {
        uint8_t address;
        bool upper;
        Bytes answer;
    } cases[] = {
        {0, true, {0x42, 0x00, 0x50, 0x12}},   // module 0, inputs 5..8 off
        {2, false, {0x42, 0x02, 0x40, 0x00}},  // module 2, inputs 17..20 off
        {3, false, {0x42, 0x03, 0x40, 0x01}},  // module 3
        {4, false, {0x42, 0x04, 0x00, 0x46}},  // decoder of turnouts 17..18, never switched
        {5, false, {0x42, 0x05, 0x00, 0x47}},  // decoder, though input 45 is on
    };
    for (const auto& c : cases)
        EXPECT_EQ(b.Ask(AccessoryInfoRequest{c.address, c.upper}), c.answer)
            << "address " << int(c.address);
    b.layout.SetTurnout(18, true, kOriginKeys);  // a decoder's turnout: broadcast
    EXPECT_EQ(b.Tick(1), (Bytes{0x42, 0x04, 0x08, 0x4E}));
}

TEST(XpressnetStation, TheRateQueryGivesTheCodeOfEachRate) {
    const std::pair<uint32_t, uint8_t> cases[] = {{19200, 1}, {38400, 2}, {57600, 3}, {115200, 4}};
    for (const auto& [rate, code] : cases) {
        StationOptions o;
        o.rate = rate;
        Bench b(o);
        b.station.SetLineRate(rate);
        EXPECT_EQ(b.Ask(InterfaceSetting{0x02, 0x00}), Wire(InterfaceSetting{0x02, code})) << rate;
    }
}

TEST(XpressnetStation, ABadCheckByteIsAnsweredAsAnErrorBetweenPcAndInterface) {
    Bench b;
    EXPECT_EQ(b.Ask(Bytes{0x21, 0x24, 0x06}), (Bytes{0x01, 0x01, 0x00}));
    b.Tick(60);  // what is left of it given up
    EXPECT_EQ(b.Ask(StatusRequest{}), (Bytes{0x62, 0x22, 0x00, 0x40}));
}

TEST(XpressnetStation, ACutOffFrameIsGivenUpAndTheNextAnswered) {
    Bench b;
    EXPECT_TRUE(b.Ask(Bytes{0xE3, 0x00}).empty());
    EXPECT_EQ(b.Tick(60), (Bytes{0x01, 0x01, 0x00}));  // the LI's error between PC and LI
    EXPECT_EQ(b.Ask(StatusRequest{}), (Bytes{0x62, 0x22, 0x00, 0x40}));
    EXPECT_EQ(b.station.BadFrames(), 1u);
}

}  // namespace
}  // namespace tamo::xpressnet::test
