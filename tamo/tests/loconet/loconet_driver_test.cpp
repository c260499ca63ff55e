// The LocoNet driver against a recording host: the bytes it sends, what it takes for its echo
// and for its answers, and the image it keeps.
#include <gtest/gtest.h>

#include "loconet_test_support.h"
#include "tamo.h"

namespace tamo::loconet::test {
namespace {

// Fills SlotData by position, so the argument order must match the struct's member order. The
// default track byte 0x07 is the one the tests below read as state 0, so a slot fed without naming
// a track byte reports a running layout.
SlotData Slot(uint8_t slot, uint8_t stat1, uint32_t address, uint8_t speed = 0, uint8_t dirf = 0,
              uint8_t track = 0x07) {
    return SlotData{false, slot, stat1, address, speed, dirf, track, 0, 0, 0};
}

// Takes slot `slot` for `address` through the whole sequence, starting from a control.
void Acquire(Harness& h, uint32_t address, uint8_t slot) {
    // The address request must already be written and not yet collected when this runs. The
    // ASSERTs return from this helper alone, so after a mismatch the calling test still goes on.
    ASSERT_EQ(h.Sent(), std::vector<Bytes>{Wire(RequestLocoAddress{address})});
    h.Echo();
    // Status 0x03 has both usage bits (0x30) clear, a free slot. The driver answers by moving the
    // slot onto itself, which claims it, and the read that comes back with 0x33 shows it in use,
    // so it is now held.
    h.Feed(Slot(slot, 0x03, address));
    ASSERT_EQ(h.Sent(), std::vector<Bytes>{Wire(MoveSlots{slot, slot})});
    h.Echo();
    h.Feed(Slot(slot, 0x33, address));
    ASSERT_EQ(h.driver.SlotOf(address), slot);
}

// Echoes everything written from now on until nothing new comes, collecting it.
std::vector<Bytes> EchoAll(Harness& h) {
    std::vector<Bytes> all;
    for (;;) {
        // An echo can release the next queued message, so the list is fetched again after each
        // round. The loop does not advance the clock, which means messages waiting for a timer
        // stay out of the result.
        std::vector<Bytes> sent = h.Sent();
        if (sent.empty()) return all;
        for (const Bytes& b : sent) {
            all.push_back(b);
            h.Feed(b);
        }
    }
}

TEST(LoconetDriverOpen, ReadsASlotAndTakesTheTrackStatus) {
    struct Case {
        uint8_t track;
        uint32_t state;
    };
    // Bit 0 of the track byte is power and bit 1 is clear when idle. 0x05 (101) has power but is
    // idle, so halted; 0x06 (110) has no power, so stopped; 0x04 has both clear and power off
    // wins. Bit 6 in 0x47 changes nothing.
    for (Case c : {Case{0x07, 0u}, Case{0x05, TAMO_STATE_HALTED}, Case{0x06, TAMO_STATE_STOPPED},
                   Case{0x04, TAMO_STATE_STOPPED}, Case{0x47, 0u}}) {
        Harness h;
        h.Start();
        // A read of slot 1. The last byte makes the XOR of the whole message 0xFF: 0xBB ^ 0x01 ^
        // 0x00 is 0xBA, and 0xBA ^ 0x45 is 0xFF. The other literal messages here are built the
        // same way.
        EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xBB, 0x01, 0x00, 0x45}}));
        h.Echo();
        EXPECT_EQ(h.driver.State(), OpenState::Pending) << "the echo is not the answer";
        h.Feed(Slot(1, 0, 0, 0, 0, c.track));
        EXPECT_EQ(h.driver.State(), OpenState::Ready);
        EXPECT_EQ(h.host.image->state, c.state) << int(c.track);
    }
}

TEST(LoconetDriverOpen, SlotNotSupportedStillAnswers) {
    Harness h;
    h.Start();
    h.Echo();
    // A long acknowledge names the opcode it answers with the top bit cleared, so 0x3B stands for
    // 0xBB. Even a refusal proves that a station is listening, which is all that opening needs.
    h.Feed(Bytes{0xB4, 0x3B, 0x00, 0x70});
    EXPECT_EQ(h.driver.State(), OpenState::Ready);
}

TEST(LoconetDriverOpen, NoEchoIsResentThenFails) {
    Harness h;
    h.Start();
    h.Advance(2000);
    // The first send and two resends, all without an echo. The 2000 ms leave room for a fourth
    // send, so exactly three entries also proves that the driver gives up.
    EXPECT_EQ(h.Sent(), std::vector<Bytes>(3, Bytes{0xBB, 0x01, 0x00, 0x45}));
    EXPECT_EQ(h.driver.State(), OpenState::Failed);
    EXPECT_EQ(h.driver.FailureCode(), TAMO_E_NO_RESPONSE);
}

TEST(LoconetDriverOpen, EchoWithoutStationFails) {
    Harness h;
    h.Start();
    h.Echo();
    // Advancing 999 ms and then 1 ms pins the deadline at exactly 1000 ms after the echo. Here the
    // message did reach the net, so the driver waits for the answer and does not resend.
    h.Advance(999);
    EXPECT_EQ(h.driver.State(), OpenState::Pending);
    h.Advance(1);
    EXPECT_EQ(h.driver.State(), OpenState::Failed);
    EXPECT_EQ(h.driver.FailureCode(), TAMO_E_NO_RESPONSE);
}

TEST(LoconetDriverOpen, AnotherSlotReadIsNotTheAnswer) {
    Harness h;
    h.Start();
    h.Echo();
    h.Feed(Slot(5, 0x33, 44));
    EXPECT_EQ(h.driver.State(), OpenState::Pending);
}

TEST(LoconetDriverOpen, Pr3GetsItsModeMessageFirstEchoedOrNot) {
    DriverOptions o;
    o.interface = Interface::Pr3;
    for (bool echoed : {true, false}) {
        Harness h(o);
        h.Start();
        EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xD3, 0x10, 0x00, 0x00, 0x00, 0x3C}}));
        // Without an echo the driver moves on after 100 ms, and the slot read is then the one
        // message written. A missing echo of the mode message therefore causes neither a resend
        // nor a failed open.
        if (echoed)
            h.Echo();
        else
            h.Advance(100);
        EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xBB, 0x01, 0x00, 0x45}}));
        h.Echo();
        h.Feed(Slot(1, 0, 0));
        EXPECT_EQ(h.driver.State(), OpenState::Ready);
    }
}

TEST(LoconetDriverOpen, InterrogatesTheSensorsHalfASecondApart) {
    Harness h;
    h.Open();
    std::vector<Bytes> seen;
    for (size_t i = 0; i < kInterrogationSteps; ++i) {
        // The first request is due as soon as the driver is open, hence an advance of 0; each
        // later one comes 500 ms after the one before. Each is echoed below, because an unechoed
        // message would be resent and upset the count of one per step.
        h.Advance(i == 0 ? 0 : 500);
        std::vector<Bytes> sent = h.Sent();
        ASSERT_EQ(sent.size(), 1u) << i;
        EXPECT_EQ(sent[0], Wire(InterrogationRequest(i)));
        h.Echo();
    }
    h.Advance(2000);
    EXPECT_TRUE(h.Sent().empty());
    // Interrogation messages are counted as monitoring, one for each step, so the host can tell
    // them from what the program commanded.
    EXPECT_EQ(h.host.monitoring, kInterrogationSteps);
    // The boards' answers reach the image; the interrogation is not a turnout change.
    h.Feed(Bytes{0xB2, 0x08, 0x50, 0x15});
    EXPECT_EQ(h.host.image->sensorGroups[3], 0x80);
    // The requests use switch addresses, 1017 among them, and their echoes came in like any other
    // switch message. The driver has to recognise them, or the image would show turnouts that
    // nobody moved.
    EXPECT_EQ(h.host.image->turnouts[1017], 0);
}

TEST(LoconetDriverPower, GoAndStop) {
    Harness h = OpenQuiet();
    h.Run({Command::Kind::Stop});
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x82, 0x7D}}));
    h.Echo();
    EXPECT_EQ(h.host.image->state, TAMO_STATE_STOPPED);
    h.Run({Command::Kind::Go});
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x83, 0x7C}}));
    h.Echo();
    EXPECT_EQ(h.host.image->state, 0u);
}

TEST(LoconetDriverPower, StopGoesBeforeWhatWaits) {
    Harness h = OpenQuiet();
    // Go is left without its echo, which holds back everything after it. When the echoes start,
    // Stop overtakes the slot request for loco 3. Loco 4's request does not appear at all, because
    // loco 3's is still unanswered.
    h.Run({Command::Kind::Go});
    h.Run(Speed(3, 5));
    h.Run(Speed(4, 5));
    h.Run({Command::Kind::Stop});
    // The slot request waits for its answer; power off did not wait for it.
    EXPECT_EQ(EchoAll(h),
              (std::vector<Bytes>{{0x83, 0x7C}, {0x82, 0x7D}, Wire(RequestLocoAddress{3})}));
}

TEST(LoconetDriverPower, StateFollowsTheNet) {
    struct Case {
        const char* name;
        Bytes message;
        uint32_t state;
    };
    // The cases run in order through one harness, and some lean on the state left by the one
    // before: power on has to clear the halted state set by idle, and the last slot read has to
    // clear the stopped state.
    const Case cases[] = {
        {"power off", {0x82, 0x7D}, TAMO_STATE_STOPPED},
        {"idle", {0x85, 0x7A}, TAMO_STATE_HALTED},
        {"power on ends idle", {0x83, 0x7C}, 0},
        {"slot read, idle", Wire(Slot(9, 0x33, 77, 0, 0, 0x05)), TAMO_STATE_HALTED},
        {"slot read, power off", Wire(Slot(9, 0x33, 77, 0, 0, 0x06)), TAMO_STATE_STOPPED},
        {"slot read, running", Wire(Slot(9, 0x33, 77, 0, 0, 0x07)), 0},
    };
    Harness h = OpenQuiet();
    for (const Case& c : cases) {
        h.Feed(c.message);
        EXPECT_EQ(h.host.image->state, c.state) << c.name;
    }
}

TEST(LoconetDriverLoco, SlotSequenceStepByStep) {
    Harness h = OpenQuiet();
    h.Run(Speed(8500, 1));
    // Request: high 7 bits first.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xBF, 0x42, 0x34, 0x36}}));
    h.Echo();
    EXPECT_TRUE(h.Sent().empty()) << "the echo is not the answer";
    // An answer to somebody else's request is not ours.
    h.Feed(Slot(12, 0x03, 8501));
    EXPECT_TRUE(h.Sent().empty());
    // The slot read splits the address: 0x34, the low part, follows the status, and 0x42, the high
    // part, comes five bytes later. Both must match the request. Its track byte is 0x04, power
    // off; the second read below carries 0x07, which is why the state ends at 0.
    h.Feed(
        Bytes{0xE7, 0x0E, 0x0B, 0x03, 0x34, 0x00, 0x00, 0x04, 0x00, 0x42, 0x00, 0x00, 0x00, 0x6C});
    // Slot 11 moved onto slot 11, the move that claims it.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xBA, 0x0B, 0x0B, 0x45}}));
    h.Echo();
    EXPECT_TRUE(h.Sent().empty());
    // SlotOf gives 0 while no slot is held. The move has been sent and echoed, but the slot counts
    // as taken only when the station's read confirms it.
    EXPECT_EQ(h.driver.SlotOf(8500), 0);
    // A read of another slot while we wait is not the answer either.
    h.Feed(Slot(3, 0x33, 17));
    EXPECT_TRUE(h.Sent().empty());
    h.Feed(
        Bytes{0xE7, 0x0E, 0x0B, 0x33, 0x34, 0x00, 0x00, 0x07, 0x00, 0x42, 0x00, 0x00, 0x00, 0x5F});
    EXPECT_EQ(h.driver.SlotOf(8500), 11);
    // Speed 1 is the lowest running step, never the emergency stop.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xA0, 0x0B, 0x02, 0x56}}));
    h.Echo();
    EXPECT_TRUE(h.host.failures.empty());
    EXPECT_EQ(h.host.image->state, 0u);
}

TEST(LoconetDriverLoco, ShortAndLongAddressRequests) {
    struct Case {
        uint32_t address;
        Bytes request;
    };
    // The pairs sit on the 7-bit borders: 127 fits in the low byte, 128 becomes 1 and 0, 255
    // becomes 1 and 127, and 9999 is 78 * 128 + 15, so 0x4E and 0x0F. A command for speed 0 asks
    // for a slot just as any other does.
    for (const Case& c : {Case{3, {0xBF, 0x00, 0x03, 0x43}}, Case{127, {0xBF, 0x00, 0x7F, 0x3F}},
                          Case{128, {0xBF, 0x01, 0x00, 0x41}}, Case{255, {0xBF, 0x01, 0x7F, 0x3E}},
                          Case{9999, {0xBF, 0x4E, 0x0F, 0x01}}}) {
        Harness h = OpenQuiet();
        h.Run(Speed(c.address, 0));
        EXPECT_EQ(h.Sent(), std::vector<Bytes>{c.request}) << c.address;
    }
}

TEST(LoconetDriverLoco, LongAckBeforeOurEchoIsNotOurs) {
    Harness h = OpenQuiet();
    h.Run(Speed(3, 4));
    h.Sent();
    h.Feed(Bytes{0xB4, 0x3F, 0x00, 0x74});  // somebody else's "no free slot"
    h.Echo();
    EXPECT_TRUE(h.host.failures.empty());
    // Neither is one that does not come right after our echo.
    h.Feed(Bytes{0xB2, 0x08, 0x50, 0x15});
    // The sensor report in between breaks the link to our echo, so the same bytes that would have
    // been a refusal are now taken as an answer to somebody else.
    h.Feed(Bytes{0xB4, 0x3F, 0x00, 0x74});
    EXPECT_TRUE(h.host.failures.empty());
    // The request is still open after both foreign acknowledges, so the real slot read carries the
    // sequence on to the move.
    h.Feed(Slot(4, 0x03, 3));
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{Wire(MoveSlots{4, 4})});
}

TEST(LoconetDriverLoco, NoFreeSlotIsReportedAndTheImageKept) {
    Harness h = OpenQuiet();
    h.host.image->locos[3].speed = 20;  // as the channel put it at the control
    h.Run(Speed(3, 20));
    h.Sent();
    h.Echo();
    h.Feed(Bytes{0xB4, 0x3F, 0x00, 0x74});
    // The status reported is TAMO_E_REFUSED plus the opcode as the acknowledge names it, 0x3F for
    // the address request 0xBF. A refused switch request gives 0x30 in the same way.
    EXPECT_EQ(h.host.failures, std::vector<uint32_t>{TAMO_E_REFUSED + 0x3F});
    // The 20 was shown ahead of the command. As the loco got no slot, the image has to go back to
    // standing, or it would show a speed that was never sent.
    EXPECT_EQ(h.host.image->locos[3].speed, 0);
    EXPECT_TRUE(h.Sent().empty());
    // The next control tries again.
    h.Run(Speed(3, 21));
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{Wire(RequestLocoAddress{3})});
}

TEST(LoconetDriverLoco, InUseOrConsistIsRefusedNotStolen) {
    // 0x33 has both usage bits set, a slot in use. 0x43 has them clear but carries the consist bit
    // 0x40, so checking the usage bits alone would take it for free.
    for (uint8_t stat1 : {uint8_t{0x33}, uint8_t{0x43}}) {
        Harness h = OpenQuiet();
        h.Run(Speed(3, 20));
        h.Sent();
        h.Echo();
        h.Feed(Slot(6, stat1, 3, 31, 0x20 | 0x10));
        EXPECT_TRUE(h.Sent().empty()) << "no null move";
        EXPECT_EQ(h.host.failures, std::vector<uint32_t>{kRefusedNoCode});
        // Refused with its command: the speed shown goes back at once.
        ASSERT_EQ(h.host.refusals.size(), 1u);
        EXPECT_EQ(h.host.refusals[0].command.kind, Command::Kind::LocSpeed);
        EXPECT_EQ(h.host.refusals[0].command.value, 20);
        EXPECT_EQ(h.driver.SlotOf(3), 0);
        if (stat1 == 0x33) {
            // The image shows what the other throttle drives.
            EXPECT_EQ(h.host.image->locos[3].speed, -30);
            EXPECT_EQ(h.host.image->locos[3].functions, 1u);
        }
    }
}

TEST(LoconetDriverLoco, SlotTakenByAnotherLocoDuringTheMoveIsAskedAgain) {
    Harness h = OpenQuiet();
    h.Run(Speed(3, 2));
    h.Sent();
    h.Echo();
    h.Feed(Slot(6, 0x03, 3));
    h.Sent();
    h.Echo();
    // The answer to the move names loco 44, so slot 6 went to someone else. The driver must start
    // again from the address request, since sending a speed to slot 6 would drive the wrong loco.
    h.Feed(Slot(6, 0x33, 44));
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{Wire(RequestLocoAddress{3})});
    h.Echo();
    h.Feed(Slot(7, 0x03, 3));
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{Wire(MoveSlots{7, 7})});
    h.Echo();
    h.Feed(Slot(7, 0x33, 3));
    EXPECT_EQ(h.driver.SlotOf(3), 7);
    // The command given at the start survives the second attempt: speed 2 goes out as byte 3, now
    // to slot 7.
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{Wire(LocoSpeed{7, 3})});
}

TEST(LoconetDriverLoco, NoAnswerToTheRequestIsReported) {
    Harness h = OpenQuiet();
    h.Run(Speed(3, 2));
    h.Sent();
    h.Echo();
    // The request was echoed, so this is the 1000 ms limit for the station's answer and not the
    // shorter wait for an echo.
    h.Advance(1000);
    EXPECT_EQ(h.host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
    EXPECT_EQ(h.driver.SlotOf(3), 0);
}

TEST(LoconetDriverLoco, SpeedDirectionAndFunctionBytes) {
    struct Case {
        const char* name;
        Command command;
        std::vector<Bytes> sent;
    };
    // Slot 11, held, standing forward with all functions off before each case.
    const Case cases[] = {
        {"stop", Speed(3, 0), {{0xA0, 0x0B, 0x00, 0x54}}},
        {"speed 1", Speed(3, 1), {{0xA0, 0x0B, 0x02, 0x56}}},
        {"speed 126", Speed(3, 126), {{0xA0, 0x0B, 0x7F, 0x2B}}},
        {"speed 127", Speed(3, 127), {{0xA0, 0x0B, 0x7F, 0x2B}}},
        {"reverse 1: direction first",
         Speed(3, -1),
         {{0xA1, 0x0B, 0x20, 0x75}, {0xA0, 0x0B, 0x02, 0x56}}},
        {"reverse full", Speed(3, -127), {{0xA1, 0x0B, 0x20, 0x75}, {0xA0, 0x0B, 0x7F, 0x2B}}},
        {"light", Functions(3, 1), {{0xA1, 0x0B, 0x10, 0x45}}},
        {"F1..F4", Functions(3, 0x1E), {{0xA1, 0x0B, 0x0F, 0x5A}}},
        {"F2", Functions(3, 0x04), {{0xA1, 0x0B, 0x02, 0x57}}},
        {"all off", Functions(3, 0), {{0xA1, 0x0B, 0x00, 0x55}}},
    };
    for (const Case& c : cases) {
        Harness h = OpenQuiet();
        h.Run(Speed(3, 0));
        Acquire(h, 3, 11);
        // Clears out what taking the slot sent, so the comparison below sees the case's own
        // messages. The stop and all-off cases also show that a command equal to the current state
        // is still sent.
        EchoAll(h);
        h.Run(c.command);
        EXPECT_EQ(EchoAll(h), c.sent) << c.name;
    }
}

TEST(LoconetDriverLoco, DirectionIsKeptAtStopAndCarriedWithFunctions) {
    Harness h = OpenQuiet();
    h.Run(Speed(3, -5));
    Acquire(h, 3, 11);
    EchoAll(h);
    // Zero has no sign, so it must leave the stored direction alone: a speed message goes out and
    // no direction message. The next function message therefore carries 0x20 | 0x10 = 0x30, still
    // reverse. Speed 4 then clears 0x20 but has to keep the light, giving 0x10.
    h.Run(Speed(3, 0));
    EXPECT_EQ(EchoAll(h), (std::vector<Bytes>{{0xA0, 0x0B, 0x00, 0x54}}));
    h.Run(Functions(3, 1));
    EXPECT_EQ(EchoAll(h), (std::vector<Bytes>{{0xA1, 0x0B, 0x30, 0x65}}));
    h.Run(Speed(3, 4));
    EXPECT_EQ(EchoAll(h), (std::vector<Bytes>{{0xA1, 0x0B, 0x10, 0x45}, {0xA0, 0x0B, 0x05, 0x51}}));
}

TEST(LoconetDriverLoco, InvertedDirectionSetting) {
    DriverOptions o;
    o.invertDirection = true;
    Harness h = OpenQuiet(o);
    h.Run(Speed(3, 2));
    Acquire(h, 3, 11);
    // The slot read DIR clear, which now means reverse: going forward sets it.
    EXPECT_EQ(EchoAll(h), (std::vector<Bytes>{{0xA1, 0x0B, 0x20, 0x75}, {0xA0, 0x0B, 0x03, 0x57}}));
}

TEST(LoconetDriverLoco, WhatTheProgramAskedForWhileWaitingGoesOutOnce) {
    Harness h = OpenQuiet();
    // Four commands arrive before the slot does, yet a single address request goes out. The driver
    // keeps the wanted state rather than a queue of commands, so once the slot is held just the
    // last values are sent: the light in one message, then speed 7 as byte 8.
    h.Run(Speed(3, 0));
    h.Run(Functions(3, 0));
    h.Run(Speed(3, 7));
    h.Run(Functions(3, 1));
    Acquire(h, 3, 11);
    EXPECT_EQ(EchoAll(h), (std::vector<Bytes>{{0xA1, 0x0B, 0x10, 0x45}, {0xA0, 0x0B, 0x08, 0x5C}}));
}

TEST(LoconetDriverLoco, OtherThrottlesReachTheImage) {
    Harness h = OpenQuiet();
    h.Run(Speed(3, 0));
    Acquire(h, 3, 11);
    EchoAll(h);
    // Byte 0x41 is 65, so magnitude 64. The direction message after it carries no speed, so the
    // driver combines it with the speed it knows: 0x31 is reverse, light and F1, giving -64 and
    // functions 0x03.
    h.Feed(LocoSpeed{11, 0x41});
    EXPECT_EQ(h.host.image->locos[3].speed, 64);
    h.Feed(LocoDirf{11, 0x31});
    EXPECT_EQ(h.host.image->locos[3].speed, -64);
    EXPECT_EQ(h.host.image->locos[3].functions, 0x03u);
    h.Feed(LocoSpeed{11, 0x01});  // emergency stop reads as standing
    EXPECT_EQ(h.host.image->locos[3].speed, 0);
    // A loco we do not drive, seen through its slot read and then its speed.
    h.Feed(Slot(20, 0x33, 1234, 0x10, 0x00));
    EXPECT_EQ(h.host.image->locos[1234].speed, 15);
    // A speed message names a slot and no address. The driver can place it only because the slot
    // read just before tied slot 20 to loco 1234; byte 0x20 is 32, so speed 31.
    h.Feed(LocoSpeed{20, 0x20});
    EXPECT_EQ(h.host.image->locos[1234].speed, 31);
}

TEST(LoconetDriverLoco, OurEchoDoesNotUndoANewerControl) {
    Harness h = OpenQuiet();
    h.Run(Speed(3, 0));
    Acquire(h, 3, 11);
    EchoAll(h);
    h.Run(Speed(3, 4));
    h.Run(Functions(3, 1));
    // The program's next step is in the image already but not yet with the driver.
    h.host.image->locos[3] = LocoImage{5, 0};
    // The echoes carry speed 4 and the light on. Taken as news from another throttle they would
    // overwrite the 5 and 0 above, so echoes of our own messages must leave the loco's image
    // alone.
    EchoAll(h);
    EXPECT_EQ(h.host.image->locos[3].speed, 5);
    EXPECT_EQ(h.host.image->locos[3].functions, 0u);
}

// The system slots (120-127: fast clock, programming track, options) are never a locomotive's,
// whatever their bytes read as: not the slot asked for, not a change to a loco driven here.
TEST(LoconetDriverLoco, SystemSlotsAreNoLocomotives) {
    Harness h = OpenQuiet();
    h.Run(Speed(3, 5));
    ASSERT_EQ(h.Sent(), std::vector<Bytes>{Wire(RequestLocoAddress{3})});
    h.Echo();
    // These reads carry the wanted address 3 and a free status, so the slot number is all that
    // tells them apart from the answer.
    for (uint8_t slot : {120, 123, 124, 127}) {
        h.Feed(Slot(slot, 0x03, 3));
        EXPECT_TRUE(h.Sent().empty()) << int(slot);
    }
    h.Feed(Slot(11, 0x03, 3));
    ASSERT_EQ(h.Sent(), std::vector<Bytes>{Wire(MoveSlots{11, 11})});
    h.Echo();
    h.Feed(Slot(11, 0x33, 3));
    EchoAll(h);
    const int32_t speed = h.host.image->locos[3].speed;
    // Had this read been believed, byte 90 with 0x20 would show loco 3 at -89. The address and the
    // in-use status match the loco held here, so again the slot number has to decide.
    h.Feed(Slot(123, 0x33, 3, 90, 0x20));
    h.Feed(Slot(127, 0x33, 3, 90, 0x20));
    EXPECT_EQ(h.host.image->locos[3].speed, speed);
    EXPECT_EQ(h.driver.SlotOf(3), 11);
}

TEST(LoconetDriverLoco, KeepAliveWhileHeld) {
    Harness h = OpenQuiet();
    h.Run(Speed(3, 5));
    Acquire(h, 3, 11);
    EchoAll(h);
    uint32_t before = h.host.monitoring;
    // 49 s without traffic sends nothing and the 50th second sends the current speed again, 5 as
    // byte 6. The repeat counts as monitoring and not as a command.
    h.Advance(49000);
    EXPECT_TRUE(h.Sent().empty());
    h.Advance(1000);
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{Wire(LocoSpeed{11, 6})});
    h.Echo();
    EXPECT_EQ(h.host.monitoring, before + 1);
    // Any speed message for the slot, ours or not, counts as fresh.
    h.Advance(30000);
    h.Feed(LocoSpeed{11, 6});
    // 60 s have passed since our own repeat but only 30 s since the speed message fed above, which
    // restarted the 50 s.
    h.Advance(30000);
    EXPECT_TRUE(h.Sent().empty());
}

TEST(LoconetDriverLoco, PurgedSlotIsTakenAgain) {
    // Three ways to lose slot 11: a status write whose usage bits are no longer both set (0x13), a
    // slot read saying the same, and a read that is in use but names loco 99. After each one the
    // next speed must begin with a new address request and not write to the old slot.
    for (const Message& purge :
         {Message{SlotStatus{11, 0x13}}, Message{Slot(11, 0x13, 3)}, Message{Slot(11, 0x33, 99)}}) {
        Harness h = OpenQuiet();
        h.Run(Speed(3, 5));
        Acquire(h, 3, 11);
        EchoAll(h);
        h.Feed(purge);
        EXPECT_EQ(h.driver.SlotOf(3), 0);
        h.Run(Speed(3, 6));
        EXPECT_EQ(h.Sent(), std::vector<Bytes>{Wire(RequestLocoAddress{3})});
    }
}

TEST(LoconetDriverLoco, HeldSlotsAreReleasedAtClose) {
    Harness h = OpenQuiet();
    h.Run(Speed(3, 5));
    Acquire(h, 3, 11);
    EchoAll(h);
    h.Run(Speed(44, 0));
    Acquire(h, 44, 12);
    EchoAll(h);
    // BeginClose only starts the release. Each held slot gets a status write of 0x13, which drops
    // it from in use, one at a time as the echoes come. Closed() turns true once the last is
    // through, so the owner must keep feeding the driver until then.
    h.driver.BeginClose(h.host, h.now);
    EXPECT_FALSE(h.driver.Closed());
    EXPECT_EQ(EchoAll(h),
              (std::vector<Bytes>{{0xB5, 0x0B, 0x13, 0x52}, Wire(SlotStatus{12, 0x13})}));
    EXPECT_TRUE(h.driver.Closed());
}

TEST(LoconetDriverEcho, MissingEchoIsResentThenReported) {
    Harness h = OpenQuiet();
    // Sends go out at 0, 250 and 500 ms and the failure is reported at 750 ms. Stop, although it
    // goes before other waiting messages, does not cut into a message in flight, but it is written
    // at once when that one is given up.
    h.Run({Command::Kind::Go});
    h.Run({Command::Kind::Stop});
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x83, 0x7C}}));
    h.Advance(250);
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x83, 0x7C}}));
    h.Advance(250);
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x83, 0x7C}}));
    EXPECT_TRUE(h.host.failures.empty());
    h.Advance(250);
    EXPECT_EQ(h.host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
    // The next message goes on.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x82, 0x7D}}));
}

TEST(LoconetDriverEcho, OnlyOneMessageInFlight) {
    Harness h = OpenQuiet();
    h.Run({Command::Kind::Go});
    h.Run(Turnout(1, 2));
    EXPECT_EQ(h.Sent().size(), 1u);
    // Another device's message is not our echo.
    h.Feed(Bytes{0x82, 0x7D});
    EXPECT_TRUE(h.Sent().empty());
    h.Feed(Bytes{0x83, 0x7C});
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0xB0, 0x00, 0x30, 0x7F}}));
}

TEST(LoconetDriverEcho, Ms100ResendsAfterACollision) {
    DriverOptions o;
    o.interface = Interface::Ms100;
    Harness h = OpenQuiet(o);
    h.Run({Command::Kind::Stop});
    h.Sent();
    h.Feed(Bytes{0x82, 0x3D});  // our message garbled by another sender
    // Resent without any advance of the clock: on this interface garbled input while waiting is
    // enough, and the 250 ms echo limit need not run out.
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x82, 0x7D}}));
    h.Echo();
    EXPECT_TRUE(h.host.failures.empty());
    // 0x82 ^ 0x3D is 0xBF and not 0xFF, so both bytes of the garbled message are counted.
    EXPECT_EQ(h.host.garbage, 2u);
}

TEST(LoconetDriverEcho, Ms100WaitsForAMessageOnTheWire) {
    DriverOptions o;
    o.interface = Interface::Ms100;
    Harness h = OpenQuiet(o);
    // Opcode 0xA0 announces four bytes and two have come. Sending now would collide with the rest,
    // so Stop is held until 0x10 0x4A completes the message.
    h.Feed(Bytes{0xA0, 0x05});
    h.Run({Command::Kind::Stop});
    EXPECT_TRUE(h.Sent().empty());
    h.Feed(Bytes{0x10, 0x4A});
    EXPECT_EQ(h.Sent(), (std::vector<Bytes>{{0x82, 0x7D}}));
}

TEST(LoconetDriverTurnout, OnThenOffAfterTheOnTime) {
    struct Case {
        uint32_t number;
        uint32_t state;
        uint32_t onTime;
        Bytes on;
        Bytes off;
        Millis offAfter;
    };
    // The number goes out less one: 256 becomes 255, sent as 0x7F and 0x01. In the second byte
    // 0x20 means closed and 0x10 output on, so an off is its on with 0x10 removed. In the
    // program's state the low bit means thrown and 2 marks a turnout set from here. An on-time of
    // 0 takes the default of 100 ms.
    const Case cases[] = {
        {1, 3, 0, {0xB0, 0x00, 0x10, 0x5F}, {0xB0, 0x00, 0x00, 0x4F}, 100},
        {1, 2, 0, {0xB0, 0x00, 0x30, 0x7F}, {0xB0, 0x00, 0x20, 0x6F}, 100},
        {256, 2, 250, {0xB0, 0x7F, 0x31, 0x01}, {0xB0, 0x7F, 0x21, 0x11}, 250},
        {256, 3, 250, {0xB0, 0x7F, 0x11, 0x21}, {0xB0, 0x7F, 0x01, 0x31}, 250},
    };
    for (const Case& c : cases) {
        Harness h = OpenQuiet();
        h.host.image->turnouts[c.number] = static_cast<uint8_t>(c.state);
        h.Run(Turnout(c.number, c.state, c.onTime));
        EXPECT_EQ(h.Sent(), std::vector<Bytes>{c.on});
        h.Echo();
        h.Advance(c.offAfter - 1);
        EXPECT_TRUE(h.Sent().empty());
        h.Advance(1);
        EXPECT_EQ(h.Sent(), std::vector<Bytes>{c.off});
        h.Echo();
        EXPECT_EQ(h.host.image->turnouts[c.number], c.state) << "still shown as set from here";
    }
}

// Every switch message at least the spacing after the one before; the next switches go on
// while earlier ones wait for their off; a newer command replaces a waiting one.
TEST(LoconetDriverTurnout, PacedPipelinedAndSuperseded) {
    DriverOptions o;
    Harness h = OpenQuiet(o);
    h.Run(Turnout(1, 2));
    h.Run(Turnout(2, 2));
    h.Run(Turnout(3, 2));
    // Turnout 2 is still waiting for the spacing after turnout 1, so the new position takes over
    // its place in the queue: it goes out second, as thrown, and its closed request is not sent.
    h.Run(Turnout(2, 3));  // replaces the waiting one
    std::vector<Millis> at;
    std::vector<Bytes> seen;
    // One millisecond a pass, so the recorded times are exact enough to check the spacing. The
    // limit of 400 ends the loop if fewer than six messages come.
    for (int i = 0; i < 400 && seen.size() < 6; ++i) {
        for (const Bytes& b : h.Sent()) {
            seen.push_back(b);
            at.push_back(h.now);
            h.Feed(b);
        }
        h.Advance(1);
    }
    EXPECT_EQ(seen,
              (std::vector<Bytes>{
                  Wire(SwitchRequest{1, true, true}), Wire(SwitchRequest{2, false, true}),
                  Wire(SwitchRequest{3, true, true}), Wire(SwitchRequest{1, true, false}),
                  Wire(SwitchRequest{2, false, false}), Wire(SwitchRequest{3, true, false})}));
    ASSERT_EQ(at.size(), 6u);
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], o.pulses.spacing) << i;
    // Each off its on-time after its on, and not much later.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(at[i + 3] - at[i], o.pulses.defaultOnTime) << i;
        // An off may come late, because it also has to keep the spacing from other switch
        // messages; half the on-time again is the most allowed.
        EXPECT_LE(at[i + 3] - at[i], o.pulses.defaultOnTime * 3 / 2) << i;
    }
}

TEST(LoconetDriverTurnout, BusyIsWaitedForUntilTheCommandIsStale) {
    Harness h = OpenQuiet();
    h.Run(Turnout(5, 3));
    Bytes on = Wire(SwitchRequest{5, false, true});
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{on});
    h.Echo();
    // 0x30 names the switch request 0xB0 and code 0 refuses it. Coming right after our echo, it
    // belongs to our on message.
    h.Feed(Bytes{0xB4, 0x30, 0x00, 0x7B});
    EXPECT_TRUE(h.Sent().empty());  // again after a pause, not at once
    h.Advance(2 * DriverOptions{}.pulses.spacing);
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{on});
    h.Echo();
    h.Advance(20);
    h.Advance(100);
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{Wire(SwitchRequest{5, false, false})});
    EXPECT_TRUE(h.host.failures.empty());

    // A station whose queue stays full: the same again after growing pauses, for as long as
    // the command is not stale (far more than six sends), then the turnout is refused.
    Harness busy = OpenQuiet();
    Millis taken = busy.now;
    busy.Run(Turnout(5, 3));
    std::vector<Millis> sends;
    // Each pass moves the clock by 1 ms, so the loop covers at most 5000 ms and ends early at the
    // first failure.
    for (int i = 0; i < 5000 && busy.host.failures.empty(); ++i) {
        std::vector<Bytes> out = busy.Sent();
        if (out.empty()) {
            busy.Advance(1);
            continue;
        }
        ASSERT_EQ(out, std::vector<Bytes>{on}) << i;
        sends.push_back(busy.now);
        busy.Echo();
        busy.Feed(Bytes{0xB4, 0x30, 0x00, 0x7B});
        busy.Advance(1);
    }
    ASSERT_GT(sends.size(), 6u);
    EXPECT_GT(sends[3] - sends[2], sends[1] - sends[0]);
    // The stale limit runs from when the command was taken, not from the last attempt, so
    // resending cannot keep an old command alive.
    EXPECT_LE(sends.back(), taken + DriverOptions{}.pulses.staleBound);
    ASSERT_EQ(busy.host.refusals.size(), 1u);
    EXPECT_EQ(busy.host.refusals[0].command.target, 5u);
    EXPECT_EQ(busy.host.refusals[0].status, TAMO_E_REFUSED + 0x30);
    // No off follows either: the station took none of the on messages, so there is no output to
    // switch off.
    busy.Advance(1000);
    EXPECT_TRUE(busy.Sent().empty());
}

// An off the station's full queue keeps refusing goes again until it is taken.
TEST(LoconetDriverTurnout, AnOffIsResentUntilTaken) {
    Harness h = OpenQuiet();
    h.Run(Turnout(5, 3));
    h.Sent();
    h.Echo();
    h.Advance(150);
    Bytes off = Wire(SwitchRequest{5, false, false});
    uint32_t sends = 0;
    // An off has no stale limit like the one for an on, because giving up could leave a coil
    // powered. Forty refusals in a row must bring forty resends and no failure.
    for (int i = 0; i < 5000 && sends < 40; ++i) {
        std::vector<Bytes> out = h.Sent();
        if (out.empty()) {
            h.Advance(5);
            continue;
        }
        ASSERT_EQ(out, std::vector<Bytes>{off});
        ++sends;
        h.Echo();
        h.Feed(Bytes{0xB4, 0x30, 0x00, 0x7B});
    }
    EXPECT_EQ(sends, 40u);
    EXPECT_TRUE(h.host.failures.empty());
    // The turnout stays on this list until an off gets through without a busy answer, so the list
    // tells which outputs may still be powered.
    EXPECT_EQ(h.driver.OutputsMaybeOn(), std::vector<uint32_t>{5});
    h.Echo();
    h.Advance(1000);  // the last one was taken (no busy after its echo)
    EXPECT_TRUE(h.driver.OutputsMaybeOn().empty());
}

TEST(LoconetDriverTurnout, ReportsFromTheNet) {
    struct Case {
        const char* name;
        Bytes message;
        uint32_t number;
        uint8_t state;
    };
    const Case cases[] = {
        {"request thrown", {0xB0, 0x00, 0x10, 0x5F}, 1, 1},
        {"request closed", {0xB0, 0x00, 0x30, 0x7F}, 1, 0},
        {"output report closed", {0xB1, 0x14, 0x20, 0x7A}, 21, 0},
        {"output report thrown", Wire(SwitchReport{21, false, false, false, false, true}), 21, 1},
        {"switch 256 thrown", {0xB0, 0x7F, 0x11, 0x21}, 256, 1},
    };
    for (const Case& c : cases) {
        Harness h = OpenQuiet();
        // Starts from the opposite position with the set-from-here mark, so the report has to
        // change both. For a thrown report the image goes from 2 to 1, for a closed one from 3 to
        // 0.
        h.host.image->turnouts[c.number] = static_cast<uint8_t>(2 | (c.state ^ 1));
        h.Feed(c.message);
        EXPECT_EQ(h.host.image->turnouts[c.number], c.state) << c.name;
    }
    // Our off message does not undo a change made at the station after our on message.
    {
        Harness t = OpenQuiet();
        t.Run(Turnout(4, 3));
        t.Echo();
        // Someone else closes turnout 4 while our thrown pulse is still on. Our off message 100 ms
        // later names thrown again, and if its echo were read as a report the image would flip
        // back.
        t.Feed(SwitchRequest{4, true, true});
        EXPECT_EQ(t.host.image->turnouts[4], 0);
        t.Advance(100);
        // back() takes the newest message, since Sent() was not called after the on message.
        EXPECT_EQ(t.Sent().back(), Wire(SwitchRequest{4, false, false}));
        t.Echo();
        EXPECT_EQ(t.host.image->turnouts[4], 0);
    }
    // A report that agrees with what we sent keeps the mark.
    Harness h = OpenQuiet();
    h.host.image->turnouts[1] = 3;
    h.Feed(Bytes{0xB0, 0x00, 0x10, 0x5F});
    EXPECT_EQ(h.host.image->turnouts[1], 3);
}

TEST(LoconetDriverSensor, InputReportsMapToGroupAndBit) {
    struct Case {
        Bytes message;
        uint32_t group;
        uint8_t bits;
    };
    // The sensor number is twice the address, plus 1 if 0x20 is set, plus 1; bit 0x10 is the
    // level. 0x08 0x50 gives 2 * 8 + 1 = 17, high. The group is (number - 1) / 8 + 1 and input 1
    // is the top bit, so sensor 44 lands in group 6 at 0x80 >> 3 = 0x10.
    const Case cases[] = {
        {{0xB2, 0x08, 0x50, 0x15}, 3, 0x80},  // sensor 17: group 3, input 1
        {{0xB2, 0x08, 0x70, 0x35}, 3, 0x40},  // sensor 18: input 2
        {Wire(InputReport{1, true}), 1, 0x80},
        {Wire(InputReport{8, true}), 1, 0x01},
        {Wire(InputReport{1024, true}), 128, 0x01},
        // Above 1024 the program has no group: ignored.
        {Wire(InputReport{1025, true}), 129, 0x00},
        {Wire(InputReport{4096, true}), 512, 0x00},
    };
    for (const Case& c : cases) {
        Harness h = OpenQuiet();
        h.Feed(c.message);
        EXPECT_EQ(h.host.image->sensorGroups[c.group], c.bits) << c.group;
    }
    Harness h = OpenQuiet();
    h.Feed(Wire(InputReport{44, true}));
    EXPECT_EQ(h.host.image->sensorGroups[6], 0x10);
    h.Feed(Bytes{0xB2, 0x15, 0x60, 0x38});  // sensor 44 low
    EXPECT_EQ(h.host.image->sensorGroups[6], 0x00);
}

TEST(LoconetDriverFaults, GarbageIsCountedAndHarmless) {
    Harness h = OpenQuiet();
    h.Feed(Bytes{0x01, 0x02, 0xB2, 0x08, 0x50, 0x16, 0xA0, 0x0B, 0x7F});
    // Two stray bytes and a bad checksum; the cut-off speed is known only when the next opcode
    // comes.
    EXPECT_EQ(h.host.garbage, 6u);
    // The new opcode 0xB2 arrives where a data byte was due, so the three held bytes are dropped
    // and the count goes from 6 to 9. The opcode must still start its own message, which is why
    // the sensor is set.
    h.Feed(Bytes{0xB2, 0x08, 0x50, 0x15});
    EXPECT_EQ(h.host.image->sensorGroups[3], 0x80);
    EXPECT_EQ(h.host.garbage, 9u);
}

TEST(LoconetDriverValidate, Ranges) {
    struct Case {
        Command command;
        uint32_t status;
    };
    // The borders on both sides: addresses 1 to 10239, speeds -127 to 127, functions up to the
    // five bits of 0x1F, turnouts 1 to 2048, sensor groups up to 128.
    const Case cases[] = {
        {Speed(0, 1), TAMO_E_RANGE},
        {Speed(1, 1), 0},
        {Speed(10239, -127), 0},
        {Speed(10240, 1), TAMO_E_RANGE},
        {Speed(3, 128), TAMO_E_RANGE},
        {Speed(3, -128), TAMO_E_RANGE},
        {Functions(3, 0x1F), 0},
        {Functions(3, 0x20), TAMO_E_RANGE},
        {Turnout(0, 2), TAMO_E_RANGE},
        {Turnout(2048, 3), 0},
        {Turnout(2049, 3), TAMO_E_RANGE},
        {Turnout(5, 3, 10001), TAMO_E_RANGE},
        {{Command::Kind::EnableSensorGroup, 128, 0, 0}, 0},
        {{Command::Kind::EnableSensorGroup, 129, 0, 0}, TAMO_E_RANGE},
    };
    // The driver is not started and has no host, so Validate has to decide from the command alone.
    LoconetDriver d({});
    for (const Case& c : cases)
        EXPECT_EQ(d.Validate(c.command), c.status)
            << int(c.command.kind) << " " << c.command.target;
}

TEST(LoconetSpeedMapping, BothWays) {
    struct Case {
        int32_t speed;
        uint8_t byte;
    };
    for (Case c : {Case{0, 0}, Case{1, 2}, Case{-1, 2}, Case{2, 3}, Case{125, 126}, Case{126, 127},
                   Case{127, 127}, Case{-127, 127}})
        EXPECT_EQ(SpeedByte(c.speed), c.byte) << c.speed;
    // No byte may come back as the emergency stop after a round trip. Byte 1 is the critical one:
    // it reads as magnitude 0 and returns as byte 0. Byte 2 reads as 1 and returns as 2.
    for (uint8_t b = 0; b < 128; ++b) EXPECT_NE(SpeedByte(SpeedMagnitude(b)), kSpeedEmergency);
    EXPECT_EQ(SpeedMagnitude(0), 0);
    EXPECT_EQ(SpeedMagnitude(1), 0);
    EXPECT_EQ(SpeedMagnitude(2), 1);
    EXPECT_EQ(SpeedMagnitude(127), 126);
}

TEST(LoconetDriverRegistry, LinePerInterface) {
    struct Case {
        DeviceKind device;
        uint32_t baud;
        bool cts;
    };
    // The device kind alone settles the line. Sim shares the 57600 baud of Usb and Acm but must
    // not ask for the CTS handshake.
    for (Case c : {Case{DeviceKind::Com, 16457, false}, Case{DeviceKind::Usb, 57600, true},
                   Case{DeviceKind::Acm, 57600, true}, Case{DeviceKind::Sim, 57600, false}}) {
        DriverChoice choice = MakeLoconetDriver(c.device);
        ASSERT_NE(choice.driver, nullptr);
        EXPECT_EQ(choice.line.baud, c.baud);
        EXPECT_EQ(choice.line.ctsHandshake, c.cts);
        EXPECT_EQ(choice.line.stopBits, 1);
    }
    EXPECT_EQ(MakeLoconetDriver(DeviceKind::Com).line.dtr, LineSettings::ModemLine::Off);
}

// The switches shown are asked of the station one at a time (BC), each answered by a long
// acknowledge whose bit 0x20 means closed; one answered 00, the long acknowledge's refusal,
// keeps what this program knows; a station that answers none is asked no more.
TEST(LoconetDriverTurnout, TheSwitchesShownAreReadFromTheStation) {
    Harness h = OpenQuiet();
    h.host.image->turnouts[4] = 2;  // set from here, straight
    h.driver.WatchTurnouts(h.host, 1, 4, h.now);
    const uint8_t answers[] = {0x10, 0x30, 0x10, 0x00};  // thrown, closed, thrown, refused
    // Each answer brings the next request without any advance of the clock. The reads run one at a
    // time because the long acknowledge does not say which switch it means.
    for (uint32_t n = 1; n <= 4; ++n) {
        std::vector<Bytes> sent = h.Sent();
        ASSERT_EQ(sent, std::vector<Bytes>{Wire(SwitchStateRequest{n})}) << n;
        h.Echo();
        h.Feed(LongAck{opcode::kSwitchState, answers[n - 1]});
    }
    h.Advance(100);
    EXPECT_TRUE(h.Sent().empty());
    EXPECT_EQ(h.host.image->turnouts[1], 1);
    EXPECT_EQ(h.host.image->turnouts[2], 0);
    EXPECT_EQ(h.host.image->turnouts[3], 1);
    EXPECT_EQ(h.host.image->turnouts[4], 2);
    // The count already stands at kInterrogationSteps when the test starts, and each of the four
    // reads adds one.
    EXPECT_EQ(h.host.monitoring, kInterrogationSteps + 4);
    EXPECT_TRUE(h.host.failures.empty());
}

TEST(LoconetDriverTurnout, AStationThatRemembersNoSwitchIsAskedNoMore) {
    Harness h = OpenQuiet();
    h.driver.WatchTurnouts(h.host, 1, 256, h.now);
    uint32_t asked = 0;
    for (int i = 0; i < 20; ++i) {
        std::vector<Bytes> sent = h.Sent();
        if (sent.empty()) break;
        asked += static_cast<uint32_t>(sent.size());
        h.Echo();  // the net carries it; no station answers
        // The echo arrives, so the message is not resent; it is the station's answer that is
        // missing, and 60 ms is enough for the driver to go on. After three unanswered reads it
        // stops, rather than ask all 256, and reports no failure.
        h.Advance(60);
    }
    EXPECT_EQ(asked, 3u);
    EXPECT_TRUE(h.host.failures.empty());
}

// A switch command goes before the reads still to come.
TEST(LoconetDriverTurnout, ACommandGoesBeforeTheReads) {
    Harness h = OpenQuiet();
    h.driver.WatchTurnouts(h.host, 1, 256, h.now);
    ASSERT_EQ(h.Sent(), std::vector<Bytes>{Wire(SwitchStateRequest{1})});
    // The read of switch 1 is in flight, so the command has to wait for its echo and answer. After
    // that it goes ahead of the read of switch 2, and 255 pending reads do not delay it.
    h.Run(Turnout(40, 3));
    h.Echo();
    h.Feed(LongAck{opcode::kSwitchState, 0x30});
    std::vector<Bytes> sent = h.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0][0], opcode::kSwitchRequest);
}

}  // namespace
}  // namespace tamo::loconet::test
