// The emulated 6050 interface with a made-up clock: what it does with each command, what it
// loses when bytes come too fast, and its s88 answers.
#include "m6050/m6050_station.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamo::m6050 {
namespace {

using Bytes = std::vector<uint8_t>;

// Bytes to the station at times in milliseconds; each delivery is the moment a byte ended.
struct Line {
    explicit Line(StationOptions o = {}) : station(layout, o) {}

    void Put(uint8_t b, Millis at) {
        now = at;
        uint8_t one[1] = {b};
        station.Receive(one, now);
    }
    // A command at a safe pace: its bytes 8 ms apart, then 100 ms before the next.
    void Send(const Message& m) {
        Wire w = Encode(m);
        for (size_t i = 0; i < w.size; ++i) Put(w.bytes[i], now + 8);
        now += 100;
        station.Tick(now);
    }
    Bytes Output() { return station.TakeOutput(); }

    SimLayout layout;
    M6050Station station;
    Millis now = 1000;
};

TEST(M6050Station, DrivesLocomotivesAsTheCommandsSay) {
    Line l;
    l.Send(LocoSpeed{12, 7, true});
    EXPECT_EQ(l.layout.Loco(12).speed, SpeedOfStep(7));
    EXPECT_TRUE(l.layout.Loco(12).forward);
    EXPECT_EQ(l.layout.Loco(12).functions, 1u);
    l.Send(Functions{12, 0x05});
    EXPECT_EQ(l.layout.Loco(12).functions, 0x0Bu);  // light kept, F1 and F3
    l.Send(LocoSpeed{12, 7, false});
    EXPECT_EQ(l.layout.Loco(12).functions, 0x0Au);  // the light bit is part of every speed
    l.Send(LocoToggle{12, false});
    EXPECT_FALSE(l.layout.Loco(12).forward);
    EXPECT_EQ(l.layout.Loco(12).speed, 0);  // a direction change stops the loco
    l.Send(LocoSpeed{12, 14, false});
    EXPECT_EQ(l.layout.Loco(12).speed, 127);
    EXPECT_FALSE(l.layout.Loco(12).forward);
    EXPECT_EQ(l.station.LostBytes(), 0u);
}

TEST(M6050Station, ASecondDirectionChangeInARowCountsForNothing) {
    Line l;
    l.Send(LocoToggle{3, false});
    l.Send(LocoToggle{3, false});
    EXPECT_FALSE(l.station.Forward(3));
    l.Send(LocoSpeed{3, 0, false});
    l.Send(LocoToggle{3, false});
    EXPECT_TRUE(l.station.Forward(3));
}

TEST(M6050Station, PowerAndTurnoutPulses) {
    Line l;
    l.Send(Stop{});
    EXPECT_FALSE(l.layout.PowerOn());
    l.Send(Go{});
    EXPECT_TRUE(l.layout.PowerOn());
    l.Send(Turnout{256, true});
    EXPECT_TRUE(l.layout.TurnoutThrown(256));
    EXPECT_EQ(l.station.SolenoidOn(), 256u);
    l.Send(SolenoidOff{});
    EXPECT_EQ(l.station.SolenoidOn(), 0u);
    l.Send(Turnout{1, false});
    l.Send(Turnout{2, true});  // no off between: two solenoids on
    EXPECT_EQ(l.station.SolenoidOverlaps(), 1u);
    ASSERT_EQ(l.station.Pulses().size(), 3u);
    EXPECT_EQ(l.station.Pulses()[0].number, 256u);
    EXPECT_GT(l.station.Pulses()[0].offMicros, l.station.Pulses()[0].onMicros);
}

TEST(M6050Station, ACommandTooSoonAfterTheLastIsLost) {
    Line l;
    // Speed to loco 5, its second byte ending at 1008 ms; the gap runs to 1058 ms.
    l.Put(0x07, 1000);
    l.Put(0x05, 1008);
    // 0x21 ending at 1062 started at 1057.4: too soon, lost. Its address byte then comes
    // when the interface is free again and starts a command of its own (speed 9 to the next
    // address byte).
    l.Put(0x21, 1062);
    EXPECT_EQ(l.station.LostBytes(), 1u);
    EXPECT_FALSE(l.layout.TurnoutThrown(9));
    // Starting at exactly the end of the gap is in time.
    Line ok;
    ok.Put(0x07, 1000);
    ok.Put(0x05, 1008);
    uint64_t firstEnd = 1008000 + 50000 + ok.station.ByteMicros();
    ok.Put(0x22, static_cast<Millis>((firstEnd + 999) / 1000));
    ok.Put(0x09, ok.now + 8);
    EXPECT_EQ(ok.station.LostBytes(), 0u);
    EXPECT_TRUE(ok.layout.TurnoutThrown(9));
    EXPECT_EQ(ok.layout.Loco(5).speed, SpeedOfStep(7));
}

TEST(M6050Station, TheSecondByteRightBehindTheFirstIsLost) {
    Line l;
    // Both bytes of a command in one delivery, back to back.
    uint8_t both[2] = {0x22, 0x07};
    l.station.Receive(both, 1000);
    EXPECT_EQ(l.station.LostBytes(), 1u);
    EXPECT_FALSE(l.layout.TurnoutThrown(7));
    // The interface still waits for the address: the next byte is taken as it.
    l.Put(0x08, 1010);
    EXPECT_TRUE(l.layout.TurnoutThrown(8));
}

TEST(M6050Station, AtTheFasterRateTheSameRulesHold) {
    StationOptions fast;
    fast.baud = 19200;
    Line l(fast);
    EXPECT_EQ(l.station.ByteMicros(), 572u);
    l.Put(0x22, 1000);
    l.Put(0x07, 1002);  // 1.4 ms after the first ended
    EXPECT_TRUE(l.layout.TurnoutThrown(7));
    l.Put(0x20, 1040);  // within the 50 ms: lost
    EXPECT_EQ(l.station.SolenoidOn(), 7u);
    l.Put(0x20, 1053);
    EXPECT_EQ(l.station.SolenoidOn(), 0u);
    EXPECT_EQ(l.station.LostBytes(), 1u);
}

TEST(M6050Station, OnARealTimeLineTheLimitsAreEasedByTheSlack) {
    StationOptions o;
    o.slackMicros = 3000;
    Line l(o);
    l.Put(0x60, 1000);
    l.Put(0x61, 1000 + 5 + 48);  // started 47.4 ms after: within the slack
    EXPECT_FALSE(l.layout.PowerOn());
    l.Put(0x60, l.now + 5 + 40);  // clearly too soon
    EXPECT_FALSE(l.layout.PowerOn());
    EXPECT_EQ(l.station.LostBytes(), 1u);
}

TEST(M6050Station, ReadsModulesMostSignificantBitFirst) {
    Line l;
    l.layout.SetInput(1, true, kOriginKeys);   // module 1 contact 1
    l.layout.SetInput(18, true, kOriginKeys);  // module 2 contact 2
    l.layout.SetInput(48, true, kOriginKeys);  // module 3 contact 16
    l.Send(ReadModule{1});
    EXPECT_EQ(l.Output(), (Bytes{0x80, 0x00}));
    l.Send(ReadModules{3});
    EXPECT_EQ(l.Output(), (Bytes{0x80, 0x00, 0x40, 0x00, 0x00, 0x01}));
}

TEST(M6050Station, ResetModeHoldsAContactUntilItIsRead) {
    Line l;
    // Closed and opened again between two reads: still reported once.
    l.layout.SetInput(9, true, kOriginKeys);
    l.layout.SetInput(9, false, kOriginKeys);
    l.Send(ReadModule{1});
    EXPECT_EQ(l.Output(), (Bytes{0x00, 0x80}));
    l.Send(ReadModule{1});
    EXPECT_EQ(l.Output(), (Bytes{0x00, 0x00}));  // the read cleared it
    // A contact that stays closed keeps reading 1.
    l.layout.SetInput(2, true, kOriginKeys);
    l.Send(ReadModule{1});
    l.Send(ReadModule{1});
    EXPECT_EQ(l.Output(), (Bytes{0x40, 0x00, 0x40, 0x00}));
    // With the reset mode off, what was seen stays until the mode is on again.
    l.Send(ResetMode{false});
    EXPECT_FALSE(l.station.ResetModeOn());
    l.layout.SetInput(3, true, kOriginKeys);
    l.layout.SetInput(3, false, kOriginKeys);
    l.Send(ReadModule{1});
    l.Send(ReadModule{1});
    EXPECT_EQ(l.Output(), (Bytes{0x60, 0x00, 0x60, 0x00}));
    l.Send(ResetMode{true});
    l.Send(ReadModule{1});
    l.Send(ReadModule{1});
    EXPECT_EQ(l.Output(), (Bytes{0x60, 0x00, 0x40, 0x00}));
}

TEST(M6050Station, NothingIsReadWhileAnAnswerGoesOutNorForTheGapAfterIt) {
    Line l;
    l.Put(0x84, 1000);  // 8 answer bytes, 36.7 ms at 2400 baud: the answer ends at 1036.7
    EXPECT_EQ(l.Output().size(), 8u);
    l.Put(0x61, 1030);
    EXPECT_TRUE(l.layout.PowerOn());
    EXPECT_EQ(l.station.LostBytes(), 1u);
    EXPECT_EQ(l.station.BytesDuringAnswer(), 1u);
    // Right after the answer is still within the command gap (50 ms from its last byte).
    l.Put(0x61, 1042);
    l.Put(0x61, 1090);  // started at 1085.4
    EXPECT_TRUE(l.layout.PowerOn());
    EXPECT_EQ(l.station.LostBytes(), 3u);
    EXPECT_EQ(l.station.BytesDuringAnswer(), 1u);
    l.Put(0x61, 1092);  // started at 1087.4, the gap is over
    EXPECT_FALSE(l.layout.PowerOn());
    EXPECT_EQ(l.station.LostBytes(), 3u);
}

TEST(M6050Station, ATurnoutWithoutPowerBlocksTheInterface) {
    Line l;
    l.Send(Stop{});
    l.Send(Turnout{4, true});
    EXPECT_TRUE(l.station.Blocked());
    EXPECT_EQ(l.station.TurnoutsWhileStopped(), 1u);
    EXPECT_FALSE(l.layout.TurnoutThrown(4));
    l.Send(Go{});  // the PC cannot get through any more
    EXPECT_FALSE(l.layout.PowerOn());
    EXPECT_GT(l.station.LostBytes(), 0u);
    // Power on at the central unit frees it.
    l.layout.SetPower(true, kOriginKeys);
    l.Send(Stop{});
    EXPECT_FALSE(l.station.Blocked());
    EXPECT_FALSE(l.layout.PowerOn());
}

TEST(M6050Station, ARestartLosesWhatTheInterfaceHeldAndShowsOnTheLine) {
    Line l;
    l.Send(ResetMode{false});
    l.Send(Turnout{5, true});
    l.layout.SetInput(1, true, kOriginKeys);
    l.layout.SetInput(1, false, kOriginKeys);
    l.Put(0x07, l.now);  // half a command
    l.Output();
    EXPECT_TRUE(l.station.Restart());
    EXPECT_EQ(l.Output(), (Bytes{0x00}));
    EXPECT_TRUE(l.station.ResetModeOn());
    EXPECT_EQ(l.station.SolenoidOn(), 0u);
    EXPECT_TRUE(l.layout.TurnoutThrown(5));  // the layout goes on
    // The half command is gone: the next byte starts a command of its own.
    l.now += 100;
    l.Send(ReadModule{1});
    EXPECT_EQ(l.Output(), (Bytes{0x00, 0x00}));  // the stored contact went with the restart
}

TEST(M6050Station, TheToolSeesEveryCommandAndEveryLostByteInWords) {
    Line l;
    std::vector<std::string> said;
    ASSERT_TRUE(l.station.SetCommandLog(
        [&](std::span<const uint8_t>, const std::string& text) { said.push_back(text); }));
    l.Send(LocoSpeed{5, 7, true});
    l.Send(Turnout{256, true});
    l.Put(0x20, l.now - 60);  // too soon
    EXPECT_EQ(said, (std::vector<std::string>{"loco 5 step 7, light on", "turnout 256 red (thrown)",
                                              "lost: too soon after the last command"}));
}

TEST(M6050Station, UnusedBytesAreIgnored) {
    Line l;
    l.Put(0x23, 1000);
    l.Put(0xA5, 1100);
    EXPECT_EQ(l.station.UnknownBytes(), 2u);
    l.Send(Go{});
    EXPECT_TRUE(l.layout.PowerOn());
    EXPECT_EQ(l.station.LostBytes(), 0u);
}

}  // namespace
}  // namespace tamo::m6050
