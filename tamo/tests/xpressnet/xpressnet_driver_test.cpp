// The XpressNet driver on a recording host with a made-up clock: the probe, answers matched to
// their requests and never to broadcasts, retries, time-outs, and what the station says.
#include <gtest/gtest.h>

#include "tamo.h"
#include "xpressnet/xpressnet_protocol.h"
#include "xpressnet_test_support.h"

namespace tamo::xpressnet::test {
namespace {

// The low half of the first byte counts the data bytes, here one, and the last byte is the XOR of
// those before it: 0x21 ^ 0x24 = 0x05.
const Bytes kStatusRequest = {0x21, 0x24, 0x05};

TEST(XpressnetDriverProbe, EachKindOfDeviceStartsAtItsFirstInterface) {
    struct Case {
        DeviceKind device;
        uint32_t baud;
        bool cts;
        size_t steps;
    };
    // RS-232 interfaces hold CTS off while their buffer is full; the LI-USB has no handshake.
    const Case cases[] = {{DeviceKind::Com, 19200, true, 5},  {DeviceKind::Ama, 19200, true, 5},
                          {DeviceKind::Usb, 57600, false, 6}, {DeviceKind::Acm, 57600, false, 6},
                          {DeviceKind::Pts, 19200, false, 5}, {DeviceKind::Sim, 19200, false, 5}};
    for (const Case& c : cases) {
        DriverChoice choice = MakeXpressnetDriver(c.device);
        ASSERT_TRUE(choice.driver);
        EXPECT_EQ(choice.line.baud, c.baud);
        EXPECT_EQ(choice.line.ctsHandshake, c.cts);
        EXPECT_EQ(choice.line.dataBits, 8);
        EXPECT_EQ(choice.line.parity, 'N');
        EXPECT_EQ(choice.line.stopBits, 1);
        EXPECT_EQ(ProbeOrder(c.device).size(), c.steps);
        // Only the orders with six steps, for Usb and Acm, begin with the prefixed interface; the
        // others begin with a plain one.
        EXPECT_EQ(ProbeOrder(c.device).front().prefixed, c.steps == 6);
    }
}

// CTS on every RS-232 interface, also behind a USB adapter: an LI101F or LI100 found on a
// USBn device is driven with the handshake, the LI-USB before it without.
TEST(XpressnetDriverProbe, EveryRs232InterfaceIsTriedWithCts) {
    for (DeviceKind device : {DeviceKind::Com, DeviceKind::Usb}) {
        Harness h(OptionsFor(device));
        h.Start();
        h.Advance(250);  // the first step unanswered: the second
        bool usb = device == DeviceKind::Usb;
        EXPECT_EQ(h.host.rates,
                  (std::vector<uint32_t>{usb ? 57600u : 19200u, usb ? 19200u : 9600u}));
        EXPECT_EQ(h.host.handshakes, (std::vector<bool>{!usb, true}));
        h.Sent();
        h.Feed(StatusReply{0x00});
        ASSERT_EQ(h.driver.State(), OpenState::Ready);
        EXPECT_TRUE(h.driver.Found()->cts);
    }
    for (const ProbeStep& step : ProbeOrder(DeviceKind::Usb)) EXPECT_EQ(step.cts, !step.prefixed);
    for (const ProbeStep& step : ProbeOrder(DeviceKind::Pts)) EXPECT_FALSE(step.cts);
}

TEST(XpressnetDriverProbe, TriesTheRatesInOrderEachForItsStep) {
    Harness h;
    h.Start();
    EXPECT_EQ(h.host.rates, (std::vector<uint32_t>{19200}));
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{kStatusRequest}));
    // A step lasts 250 ms: at 249 the first rate is still waiting, and 1 ms later the line changes
    // to 9600 and the same request goes again. Sent hands over only the frames since its last
    // call, so an empty result means nothing new was written.
    h.Advance(249);
    EXPECT_TRUE(h.Sent().empty());
    h.Advance(1);
    EXPECT_EQ(h.host.rates, (std::vector<uint32_t>{19200, 9600}));
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{kStatusRequest}));
    h.Feed(StatusReply{0x02});
    ASSERT_EQ(h.driver.State(), OpenState::Ready);
    EXPECT_EQ(h.driver.Found()->baud, 9600u);
    // The reply that ends the probe is also used for the state: its 0x02 shows as halted at once.
    EXPECT_EQ(h.host.image->state, TAMO_STATE_HALTED);
}

TEST(XpressnetDriverProbe, TheLiUsbIsAskedWithItsPrefixAndAnswersWithIt) {
    Harness h(OptionsFor(DeviceKind::Usb));
    h.Start();
    EXPECT_EQ(h.host.rates, (std::vector<uint32_t>{57600}));
    // The two prefix bytes stand before the frame and are not part of its checksum, which stays
    // 0x05.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xFF, 0xFE, 0x21, 0x24, 0x05}}));
    // Without its prefix the answer is not the LI-USB's.
    h.Feed(StatusReply{0});
    EXPECT_EQ(h.driver.State(), OpenState::Pending);
    h.Feed(Prefixed(StatusReply{0}));
    ASSERT_EQ(h.driver.State(), OpenState::Ready);
    EXPECT_TRUE(h.driver.Found()->prefixed);
    // Everything after the open carries the prefix too.
    h.Run({Command::Kind::Go});
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xFF, 0xFE, 0x21, 0x81, 0xA0}}));
}

TEST(XpressnetDriverProbe, AnInterfaceWithoutItsStationIsSaidSo) {
    Harness h;
    h.Start();
    // The interface answers that it has no time slot from the station. That neither opens the
    // channel nor ends the probe early: it fails only after 1750 ms, and the reply is remembered
    // for the failure text.
    h.Feed(InterfaceReply{li::kNoTimeSlot});
    h.Advance(1749);
    EXPECT_EQ(h.driver.State(), OpenState::Pending);
    h.Advance(1);
    ASSERT_EQ(h.driver.State(), OpenState::Failed);
    EXPECT_EQ(h.driver.FailureCode(), TAMO_E_NO_RESPONSE);
    EXPECT_EQ(
        h.driver.FailureText(),
        "no Lenz interface answers at 19200, 9600, 38400, 57600 or 115200 baud; the interface "
        "at 19200 baud answered, but not its command station");
}

// A popular peer took an unsolicited frame for the answer of its pending request and froze
// its throttle for good. Here every broadcast leaves the request waiting for its own answer.
TEST(XpressnetDriverMatching, ABroadcastIsNeverTheAnswerOfAWaitingRequest) {
    Harness h;
    h.Open();
    // A loco not known yet is read before its first speed goes out, so the frame seen next is the
    // read (0xE3) and not the speed. The functions wait behind it, since only one request is in
    // flight.
    h.Run(Speed(3, 10));
    h.Run(Functions(3, 1));
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xE3, 0x00, 0x00, 0x03, 0xE0}}));
    // None of these is the answer a loco read waits for, not even the interface's own "sent", so
    // the read must stay pending through all of them.
    const Message broadcasts[] = {StationMessage{cs::kNormalOperation},
                                  EmergencyStopBroadcast{},
                                  Feedback{{AccessoryPair{0, 0x43}}, 1},
                                  LocoTakenOver{4},
                                  InterfaceVersion{1, 0x36},
                                  InterfaceReply{li::kSent}};
    for (const Message& m : broadcasts) h.Feed(m);
    EXPECT_TRUE(h.Sent().empty());
    h.Feed(LocoInfo{Steps::S128, false, true, 0, 0, 0});
    // The loco data answers the read and releases the speed: 0x8B is the forward bit 0x80 plus 11,
    // because speed 10 travels as step 11.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xE4, 0x13, 0x00, 0x03, 0x8B, 0x7F}}));
    // The speed command waits for "sent"; a power broadcast meanwhile is not it.
    h.Feed(StationMessage{cs::kTrackPowerOff});
    EXPECT_EQ(h.host.image->state, TAMO_STATE_STOPPED);
    // Loco data answers only a read; the pending speed keeps waiting for its "sent".
    h.Feed(LocoInfo{Steps::S128, false, true, 5, 0, 0});
    EXPECT_TRUE(h.Sent().empty());
    h.Feed(kSent);
    // The functions follow once the speed is confirmed. Function bit 0 of the command travels as
    // bit 4 of the group byte, hence 0x10.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xE4, 0x20, 0x00, 0x03, 0x10, 0xD7}}));
    EXPECT_TRUE(h.host.failures.empty());
}

TEST(XpressnetDriverMatching, WhatTheLiUsbMarksUnsolicitedAnswersNothing) {
    Harness h(OptionsFor(DeviceKind::Usb));
    h.Start();
    h.Feed(Prefixed(StatusReply{0}));
    // Throws away the probe's frames so that the count below starts from nothing.
    h.Sent();
    h.Run(Speed(3, 1));
    EXPECT_EQ(h.Sent().size(), 1u);
    // The same loco data arrives twice, and only the prefix differs: marked unsolicited it leaves
    // the read waiting, with the normal prefix it answers it and the speed goes out.
    h.Feed(Prefixed(LocoInfo{}, kPrefixUnsolicited));
    EXPECT_TRUE(h.Sent().empty());
    h.Feed(Prefixed(LocoInfo{}));
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xFF, 0xFE, 0xE4, 0x13, 0x00, 0x03, 0x82, 0x76}}));
    h.Feed(Prefixed(InterfaceReply{li::kSent}));
    // The pair asked for, delivered as a feedback broadcast, answers its request.
    h.Run(SensorGroup(1));
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xFF, 0xFE, 0x42, 0x00, 0x80, 0xC2}}));
    // The exception to the rule above: a feedback pair counts as the answer by its content, here
    // address 0 and the lower nibble, even when marked unsolicited. The request for the upper
    // nibble (0x81) follows.
    h.Feed(Prefixed(Feedback{{AccessoryPair{0, 0x41}}, 1}, kPrefixUnsolicited));
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xFF, 0xFE, 0x42, 0x00, 0x81, 0xC3}}));
    // Input 1 is the highest bit of a group's byte, so data bit 0 of the lower nibble becomes
    // 0x80.
    EXPECT_EQ(h.host.image->sensorGroups[1], 0x80);
}

TEST(XpressnetDriverMatching, APowerCommandEndsWithItsBroadcastWhenNoSentComes) {
    Harness h;
    h.Open();
    h.Run({Command::Kind::Stop});
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x21, 0x80, 0xA1}}));
    // The power-off broadcast shows that the stop was carried out, so it ends the request without
    // a "sent".
    h.Feed(StationMessage{cs::kTrackPowerOff});
    h.Run({Command::Kind::Go});
    EXPECT_TRUE(h.Sent().empty());  // a late "sent" of the stop may still come
    // The Go is held back for 100 ms; sent earlier, it could take the stop's late "sent" for its
    // own answer.
    h.Advance(100);
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x21, 0x81, 0xA0}}));
}

TEST(XpressnetDriverMatching, AFrameCutOffDoesNotSwallowTheAnswer) {
    Harness h;
    h.Open();
    h.Run({Command::Kind::Go});
    h.Sent();
    // The header 0xE4 announces four data bytes and a checksum, but the frame ends after its first
    // data byte. If these two bytes were kept, the following "sent" would be taken as the rest of
    // the frame.
    h.Feed(Bytes{0xE4, 0x04});
    h.Advance(30);  // the line went quiet: the half frame is given up
    h.Feed(kSent);
    // The Stop can leave at once only because the Go got its answer; this is how the test sees
    // that the "sent" was read properly.
    h.Run({Command::Kind::Stop});
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x21, 0x80, 0xA1}}));
    // garbage counts the two bytes thrown away, CutOff the one frame they began.
    EXPECT_EQ(h.host.garbage, 2u);
    EXPECT_EQ(h.driver.Framing().CutOff(), 1u);
}

// Noise at one probe rate and again at the next, each read by a fresh framer: every byte
// dropped counts once, whatever the fresh framer's own count.
TEST(XpressnetDriverMatching, BytesDroppedAtEachProbeRateAddUp) {
    Harness h;
    h.Start();
    h.Feed(Bytes{0xE4, 0x04});
    h.Advance(30);  // the half frame is given up
    EXPECT_EQ(h.host.garbage, 2u);
    h.Advance(DriverOptions{}.probeStep);  // no answer: the next rate, a fresh framer
    ASSERT_GE(h.host.rates.size(), 2u);
    h.Feed(Bytes{0xE4, 0x04});
    h.Advance(30);
    EXPECT_EQ(h.host.garbage, 4u);
}

struct RetryCase {
    const char* name;
    Bytes answer;
    Millis pause;  // before the same request goes again
};

TEST(XpressnetDriverRetries, TheRetransmittableAnswersSendTheSameRequestAgain) {
    // Busy and overflow need a pause of 40 ms before the repeat; after a transfer error the
    // request goes again at once.
    const RetryCase cases[] = {
        {"station busy", {0x61, 0x81, 0xE0}, 40},
        {"LI buffer overflow", {0x01, 0x06, 0x07}, 40},
        {"transfer error", {0x61, 0x80, 0xE1}, 0},
        {"PC to LI error", {0x01, 0x01, 0x00}, 0},
        {"LI-USB retransmit", {0x01, 0x0A, 0x0B}, 0},
    };
    for (const RetryCase& c : cases) {
        // A fresh driver for each case, so that the repeats of one do not count towards the limit
        // of the next.
        Harness h;
        h.Open();
        h.Run({Command::Kind::Go});
        Bytes go = h.Sent().at(0);
        h.Feed(c.answer);
        if (c.pause > 0) {
            EXPECT_TRUE(h.Sent().empty()) << c.name;
            // Checked 1 ms before the pause ends and again at its end, so a repeat that comes too
            // early fails as well.
            h.Advance(c.pause - 1);
            EXPECT_TRUE(h.Sent().empty()) << c.name;
            h.Advance(1);
        }
        EXPECT_EQ(h.Sent(), (std::vector<Bytes>{go})) << c.name;
        h.Feed(kSent);
        // A repeat that succeeds in the end is not reported as a failure.
        EXPECT_TRUE(h.host.failures.empty()) << c.name;
    }
}

TEST(XpressnetDriverRetries, AStationBusyWithoutEndIsWaitedForThenTheCommandRefused) {
    Harness h;
    h.Open();
    Millis first = h.now;
    h.Run({Command::Kind::Go});
    h.Sent();
    // Each busy answer sends the same again after a longer pause, up to the stale bound.
    std::vector<Millis> sends;
    for (int i = 0; i < 60 && h.host.failures.empty(); ++i) {
        h.Feed(Bytes{0x61, 0x81, 0xE0});
        for (int wait = 0; wait < 100 && h.host.failures.empty(); ++wait) {
            h.Advance(10);
            if (!h.Sent().empty()) {
                sends.push_back(h.now);
                break;
            }
        }
    }
    ASSERT_GE(sends.size(), 3u);
    EXPECT_GT(sends[2] - sends[1], sends[1] - sends[0] + 5);
    EXPECT_LE(sends.back(), first + 2000);
    ASSERT_EQ(h.host.refusals.size(), 1u);
    EXPECT_EQ(h.host.refusals[0].command.kind, Command::Kind::Go);
    EXPECT_EQ(h.host.refusals[0].status, kRefusedBusy);
}

TEST(XpressnetDriverRetries, AnAnswerThatNeverComesIsBoundedAndReported) {
    Harness h;
    h.Open();
    h.Run({Command::Kind::Go});
    // The Stop waits in the driver until the Go is answered or given up.
    h.Run({Command::Kind::Stop});
    EXPECT_EQ(h.Sent().size(), 1u);  // one request in flight
    h.Advance(500);
    EXPECT_EQ(h.Sent().size(), 1u);  // sent again once
    // The first 500 ms without an answer bring one repeat, the second 500 ms give the request up,
    // so a command to a silent station fails after 1000 ms.
    h.Advance(500);
    EXPECT_EQ(h.host.failures, (std::vector<uint32_t>{TAMO_E_NO_RESPONSE}));
    // The next request goes; with the station silent it is asked once only.
    EXPECT_EQ(h.Sent().size(), 1u);
    // The Stop fails after a single 500 ms with no repeat, because the station is already taken to
    // be silent. This keeps a full queue from waiting twice as long for each command.
    h.Advance(500);
    EXPECT_EQ(h.host.failures.size(), 2u);
}

TEST(XpressnetDriverRetries, ASpeedGoneStaleWhileTheStationIsSilentNeverGoesOut) {
    Harness h;
    h.Open();
    h.Run({Command::Kind::Go});
    h.Advance(1000);  // no answer: the station is silent
    ASSERT_EQ(h.host.failures.size(), 1u);
    // Each loco is read first; with every read unanswered the speeds wait behind the reads.
    for (uint32_t address : {3u, 4u, 5u, 6u}) h.Run(Speed(address, 5));
    // Four reads asked once each take 4 * 500 = 2000 ms, so by 2100 all have failed and the speeds
    // behind them are too old to send.
    h.Advance(2100);
    // Loco reads begin with 0xE3 and speeds with 0xE4, so the first byte tells them apart.
    for (const Bytes& frame : h.Sent()) EXPECT_NE(frame[0], 0xE4) << "a speed went out";
    // Each dropped speed is counted as purged, which keeps the count of commands complete, while
    // the failure is reported once for all four.
    EXPECT_EQ(h.host.purged, 4u);
    EXPECT_EQ(h.host.failures.size(), 1u + 4u + 1u);  // the Go, the reads, the dropped speeds
    // Heard again: a new speed goes out at once.
    h.Feed(StationMessage{cs::kNormalOperation});
    // Any message from the station ends the silence. The speed goes out without a new read,
    // although the earlier read was never answered; 0x87 is forward with step 7 for speed 6.
    h.Run(Speed(3, 6));
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xE4, 0x13, 0x00, 0x03, 0x87, 0x73}}));
}

TEST(XpressnetDriverRestart, AStationPoweringUpAfterTheOpenIsARestart) {
    Harness h;
    h.Open();
    h.Advance(1000);  // the quiet line's status check
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{kStatusRequest}));
    // During an open channel this status means that the station lost what it knew, so the driver
    // reports a restart instead of carrying on.
    h.Feed(StatusReply{status::kPoweringUp});
    EXPECT_EQ(h.host.restarts, 1u);
    // Nothing more goes out from this driver.
    h.Run({Command::Kind::Go});
    h.Run(Turnout(1, 3));
    h.Advance(100);
    EXPECT_TRUE(h.Sent().empty());
}

TEST(XpressnetDriverRestart, ALocoIsOnlyReadWhenRefreshed) {
    Harness h;
    h.Open();
    h.driver.RefreshLoco(h.host, 1234, h.now);
    // 1234 is 0x04D2; a long address carries 0xC0 in its high byte, which gives 0xC4 0xD2. Loco 3
    // above goes as 0x00 0x03.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xE3, 0x00, 0xC4, 0xD2, 0xF5}}));
    h.Feed(LocoInfo{Steps::S128, false, false, 30, 0x01, 0});
    h.Advance(10);
    EXPECT_TRUE(h.Sent().empty());
    EXPECT_EQ(h.host.image->locos[1234].speed, -30);
    EXPECT_EQ(h.host.image->locos[1234].functions, 1u);
    // The refresh counts as monitoring and not as a command sent, and no speed follows the answer:
    // the loco is only read.
    EXPECT_EQ(h.host.monitoring, 1u);
    EXPECT_EQ(h.host.sent, 0u);
}

TEST(XpressnetDriverCounts, EveryCommandTakenIsSentOrPurgedOnce) {
    Harness h;
    h.Open();
    uint32_t taken = 0;
    // Counts each command handed to the driver, to be compared at the end with sent plus purged.
    auto take = [&](const Command& c) {
        h.Run(c);
        ++taken;
    };
    take(Speed(3, 10));
    take(Speed(3, 20));  // replaces the first while loco 3 is read
    take(Functions(3, 1));
    take(Turnout(7, 3));
    take(Turnout(8, 3));
    take(Turnout(8, 2));  // replaces the one before it
    take(SensorGroup(2));
    take({Command::Kind::Go});
    // 200 rounds of 5 ms give the turnouts time to be switched off again as well.
    for (int i = 0; i < 200; ++i) {
        h.Advance(5);
        // Plays the station: a loco read gets loco data, a sensor request gets a pair for the
        // nibble asked, with no input on, and everything else gets "sent". For 0x42 0x01 0x81 the
        // pair is 0x50, where 0x40 marks feedback and 0x10 the upper nibble, and the checksum is
        // 0x42 ^ 0x01 ^ 0x50 = 0x13.
        for (const Bytes& frame : h.Sent()) {
            if (frame[0] == 0xE3)
                h.Feed(LocoInfo{});
            else if (frame[0] == 0x42)
                h.Feed(Bytes{0x42, frame[1], static_cast<uint8_t>(0x40 | (frame[2] & 1) << 4),
                             static_cast<uint8_t>(0x42 ^ frame[1] ^ (0x40 | (frame[2] & 1) << 4))});
            else
                h.Feed(kSent);
        }
    }
    EXPECT_TRUE(h.driver.CanAccept());
    EXPECT_EQ(h.driver.PulsesOn(), 0u);
    EXPECT_EQ(h.host.purged, 2u);
    // Eight were taken and two replaced, so six count as sent. The loco read, the second nibble
    // and the turnouts' offs are extra frames on the wire but no commands, and must not be
    // counted.
    EXPECT_EQ(h.host.sent + h.host.purged, taken);
    EXPECT_TRUE(h.host.failures.empty());
}

TEST(XpressnetDriverState, BroadcastsAndStatusSetTheStateBits) {
    struct Case {
        Message message;
        uint32_t state;
    };
    const Case cases[] = {
        {StationMessage{cs::kTrackPowerOff}, TAMO_STATE_STOPPED},
        {EmergencyStopBroadcast{}, TAMO_STATE_HALTED},
        {StationMessage{cs::kNormalOperation}, 0},
        {StationMessage{cs::kServiceMode}, TAMO_STATE_STOPPED},
        {StatusReply{status::kEmergencyStop}, TAMO_STATE_HALTED},
        {StatusReply{status::kAutomaticStart}, 0},
        {StatusReply{status::kPoweringUp}, TAMO_STATE_STOPPED},
    };
    // One driver gets all messages in turn, so the rows expecting 0 also prove that the bit set by
    // the row before is cleared.
    Harness h;
    h.Open();
    for (const Case& c : cases) {
        h.Feed(c.message);
        EXPECT_EQ(h.host.image->state, c.state);
    }
}

TEST(XpressnetDriverState, FeedbackPairsFillSensorsAndTurnouts) {
    Harness h;
    h.Open();
    // Module 5 = group 6, lower nibble, input 4; module 64 = group 65, inputs 1 and 5.
    h.Feed(Bytes{0x42, 0x05, 0x48, 0x0F});
    // Two pairs for one address in one frame: 0x41 is the lower nibble with input 1 (0x80), 0x51
    // the upper nibble with input 5 (0x08), together 0x88.
    h.Feed(Bytes{0x44, 0x40, 0x41, 0x40, 0x51, 0x54});
    EXPECT_EQ(h.host.image->sensorGroups[6], 0x10);
    EXPECT_EQ(h.host.image->sensorGroups[65], 0x88);
    h.Feed(Bytes{0x42, 0x40, 0x40, 0x42});  // inputs 1..4 of module 64 off
    // A pair changes only its own nibble: inputs 1 to 4 are cleared and input 5 stays on.
    EXPECT_EQ(h.host.image->sensorGroups[65], 0x08);
    // Group 5 = turnouts 21..24: 21 thrown, 22 closed.
    h.host.image->turnouts[22] = 3;
    // The same address byte 5 now means turnouts, because the type bits of 0x06 are 0 where
    // feedback has 0x40. Each turnout takes two bits from the lowest up: 10 is thrown for 21, 01
    // is closed for 22.
    h.Feed(Bytes{0x42, 0x05, 0x06, 0x41});
    EXPECT_EQ(h.host.image->turnouts[21], 1);
    EXPECT_EQ(h.host.image->turnouts[22], 0);
}

TEST(XpressnetDriverState, EnabledGroupsAreAskedForBothNibbles) {
    Harness h;
    h.Open();
    h.Run(SensorGroup(3));
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x42, 0x02, 0x80, 0xC0}}));
    h.Feed(Bytes{0x42, 0x02, 0x41, 0x01});
    // The upper nibble is asked for only after the lower one is answered.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x42, 0x02, 0x81, 0xC1}}));
    h.Feed(Bytes{0x42, 0x02, 0x58, 0x18});
    // Input 1 from the lower nibble gives 0x80 and input 8 from the upper one gives 0x01.
    EXPECT_EQ(h.host.image->sensorGroups[3], 0x81);
}

TEST(XpressnetDriverLocos, SpeedsOnTheWireIn128Steps) {
    struct Case {
        int32_t speed;
        uint8_t rv;
    };
    // 1 is the lowest running step, never the emergency stop; 126 and 127 share the top.
    const Case cases[] = {{1, 0x82},   {2, 0x83},  {63, 0xC0},   {126, 0xFF},
                          {127, 0xFF}, {-1, 0x02}, {-127, 0x7F}, {0, 0x00}};
    Harness h;
    h.Open();
    // This first speed brings on the read of the loco, so that in the loop each speed is exactly
    // one frame.
    h.Run(Speed(1234, 5));
    h.Sent();
    h.Feed(LocoInfo{Steps::S128, false, true, 0, 0, 0});
    h.Sent();
    h.Feed(kSent);
    for (const Case& c : cases) {
        h.Run(Speed(1234, c.speed));
        auto sent = h.Sent();
        ASSERT_EQ(sent.size(), 1u) << c.speed;
        // Byte 4 holds the direction in bit 7 and the step below it. Running speeds travel one
        // higher, since step 1 is the emergency stop: 63 goes as 64, with the forward bit 0xC0.
        EXPECT_EQ(sent[0][4], c.rv) << c.speed;
        h.Feed(kSent);
    }
}

TEST(XpressnetDriverLocos, ATakeOverIsReadAndReadAgainWhileAnotherDeviceDrives) {
    Harness h;
    h.Open();
    h.Run(Speed(3, 10));
    h.Sent();
    h.Feed(LocoInfo{Steps::S128, false, true, 0, 0, 0});
    h.Feed(kSent);
    h.Sent();
    h.Feed(LocoTakenOver{3});
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xE3, 0x00, 0x00, 0x03, 0xE0}}));
    h.Feed(LocoInfo{Steps::S28, true, false, 14, 0x01, 0});
    EXPECT_EQ(h.host.image->locos[3].speed, -64);
    EXPECT_EQ(h.host.image->locos[3].functions, 1u);
    // Read again within 300 ms of the last answer.
    h.Advance(200);
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xE3, 0x00, 0x00, 0x03, 0xE0}}));
    h.Feed(LocoInfo{Steps::S28, true, false, 28, 0x01, 0});
    EXPECT_EQ(h.host.image->locos[3].speed, -127);
    // A notice about a loco this program never drove is not followed.
    h.Feed(LocoTakenOver{9});
    h.Advance(1);
    EXPECT_TRUE(h.Sent().empty());
}

TEST(XpressnetDriverTurnouts, OnThenOffAfterItsOnTime) {
    Harness h;
    h.Open();
    h.Run(Turnout(5, 3, 200));
    // Turnout 5 is number 4 counted from 0, so address byte 1 and place 0 in it. In 0x89 the bit
    // 0x08 switches the output on and the lowest bit selects which one; the off, 0x81, differs
    // only in 0x08.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x52, 0x01, 0x89, 0xDA}}));
    h.Feed(kSent);
    // The clock has not moved since the on was sent, so the off is due after exactly 200 ms and
    // must not be there at 199.
    h.Advance(199);
    EXPECT_TRUE(h.Sent().empty());
    h.Advance(1);
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x52, 0x01, 0x81, 0xD2}}));
    h.Feed(kSent);
    EXPECT_EQ(h.driver.PulsesOn(), 0u);
}

// When the close runs short: the turnouts not yet on are dropped (reported, their images put
// back), and the outputs on get their offs at once, not after their on-times.
TEST(XpressnetDriverTurnouts, OffsOnlyDropsWhatIsNotOnAndSendsTheOffsNow) {
    Harness h;
    h.Open();
    h.Run(Turnout(5, 3, 200));
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x52, 0x01, 0x89, 0xDA}}));
    h.Feed(kSent);
    h.Run(Turnout(6, 3, 200));  // goes on: the station has room
    h.Run(Turnout(7, 3, 200));  // waits for the line
    EXPECT_EQ(h.Sent().size(), 1u);
    h.driver.OffsOnly(h.host, h.now);
    ASSERT_EQ(h.host.dropped.size(), 1u);
    EXPECT_EQ(h.host.dropped[0].target, 7u);
    // Each answer lets the next message go: the offs of 5 and 6, well within their on-time.
    std::vector<Bytes> sent;
    for (int i = 0; i < 10; ++i) {
        h.Feed(kSent);
        h.Advance(5);
        std::vector<Bytes> more = h.Sent();
        sent.insert(sent.end(), more.begin(), more.end());
    }
    ASSERT_EQ(sent.size(), 2u);
    for (const Bytes& m : sent) EXPECT_EQ(m[2] & 0x08, 0) << "an output switched on";
    EXPECT_EQ(h.driver.PulsesOn(), 0u);
}

// The switches shown are read two at a time (42 AA 8N) while nothing else waits; a locomotive
// command of the program goes before the reads still to come.
TEST(XpressnetDriverTurnouts, TheSwitchesShownAreReadWhileTheLineIsIdle) {
    Harness h;
    h.Open();
    h.driver.WatchTurnouts(h.host, 1, 6, h.now);
    // turnouts 1 and 2, 3 and 4, 5 and 6: 1 means output 0 last (straight), 2 output 1 (thrown)
    const uint8_t states[3][2] = {{2, 1}, {1, 1}, {1, 2}};
    for (uint32_t pair = 0; pair < 3; ++pair) {
        AccessoryInfoRequest want{static_cast<uint8_t>(pair / 2), (pair & 1) != 0};
        ASSERT_EQ(h.Sent(), std::vector<Bytes>{Wire(want)}) << pair;
        if (pair == 1) h.Run(Speed(3, 10));  // waits behind the read in flight, before the next
        Feedback f;
        f.pairs[0] = TurnoutPair(2 * pair + 1, states[pair][0], states[pair][1], false);
        h.Feed(f);
        if (pair == 1) {
            std::vector<Bytes> sent = h.Sent();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0], Wire(LocoInfoRequest{3}));  // read before it is first driven
            h.Feed(LocoInfo{Steps::S128, true, false, 0, 0, 0});
            h.Sent();
            h.Feed(kSent);
        }
    }
    h.Advance(10);
    EXPECT_TRUE(h.Sent().empty());
    const uint8_t thrown[] = {1, 0, 0, 0, 0, 1};
    for (uint32_t n = 1; n <= 6; ++n) EXPECT_EQ(h.host.image->turnouts[n], thrown[n - 1]) << n;
}

}  // namespace
}  // namespace tamo::xpressnet::test
