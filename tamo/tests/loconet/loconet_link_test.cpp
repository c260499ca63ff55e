// The driver against the emulated station in memory, with a made-up clock: the whole session
// from open to close, as the channel would run it.
#include <gtest/gtest.h>

#include "loconet/loconet_station.h"
#include "loconet_test_support.h"
#include "memory_link.h"
#include "tamo.h"

namespace tamo::loconet::test {
namespace {

// Plays sessions of the driver against the emulated station, with time that moves only when a test
// runs it. A test opens the link, submits commands or changes the station's side, and then
// compares the layout (what the rails got), the host's image (what the program sees) and the
// recorded failures. Changes made with kOriginKeys or InjectFromNet come from outside the driver,
// so the image can learn of them only over the net. Submit needs an opened link and a command the
// driver validates.
struct Link : tamo::test::MemoryLink<LoconetDriver, LoconetStation> {
    explicit Link(SimLayout::Options lo = {}, StationOptions so = {})
        : MemoryLink(lo, DriverOptions{}, so) {}

    void Open() {
        driver.Start(host, now);
        Run(100);
    }
    // As the channel does: the image first, then the driver.
    void Submit(const Command& c) {
        // A failed check returns from Submit alone: image and driver stay untouched and the test
        // goes on.
        ASSERT_EQ(driver.Validate(c), 0u);
        ApplyToImage(*host.image, c);
        driver.Execute(host, c, now);
    }
};

// A sweep through the station's switch queue (one message on the rails every 18 ms): every
// message paced to it, each coil on at the rails for about its on-time, a few at once.
TEST(LoconetLink, ASweepIsPacedToTheSwitchQueue) {
    Link l;
    l.Open();
    l.Run(5000);  // the interrogation at open is over
    l.layout.Outputs().ResetStatistics();
    const Millis start = l.now;
    uint32_t next = 1;
    // Stops at 64 pulses, or after 5000 steps if the driver stalls, so that a stall shows as a
    // wrong count and not as an endless test.
    for (int step = 0; step < 5000 && l.layout.Outputs().Totals().pulses < 64; ++step) {
        while (next <= 64 && l.driver.CanAccept()) l.Submit(Turnout(next++, 2));
        l.Step();
    }
    l.Run(300);
    const RailOutputs::Statistics& rails = l.layout.Outputs().Totals();
    EXPECT_EQ(rails.pulses, 64u);
    const DriverOptions options;
    EXPECT_LE(rails.longestOn, options.pulses.defaultOnTime * 3 / 2);
    EXPECT_LE(rails.mostOnAtOnce, options.pulses.maxOn);
    // Each switch takes two messages, on and off: 64 x 2 x 18 = 2304 ms, and a fifth more as slack
    // gives 2764 ms. Taking the maximum makes the order of the history irrelevant.
    Millis lastOff = 0;
    for (const RailOutputs::Pulse& p : l.layout.Outputs().History()) {
        EXPECT_GE(p.Length(), options.pulses.defaultOnTime) << p.number;
        lastOff = std::max(lastOff, p.off);
    }
    // At the queue's pace (128 messages at 18 ms), not one switch after another.
    EXPECT_LT(lastOff - start, 128 * 18 * 6 / 5 + options.pulses.defaultOnTime);
    EXPECT_TRUE(l.host.failures.empty());
}

TEST(LoconetLink, OpensAndTheInterrogationFillsTheSensors) {
    Link l;
    // Set before the open, so no input changes while the driver runs: the image must get them from
    // the interrogation.
    l.layout.SetInput(5, true, kOriginKeys);
    l.layout.SetInput(17, true, kOriginKeys);
    l.Open();
    EXPECT_EQ(l.driver.State(), OpenState::Ready);
    l.Run(100);
    // Groups hold eight inputs, the lowest in the top bit. Input 5 is the fifth of group 1, 0x80
    // >> 4 = 0x08; input 17 is the first of group 3, 0x80.
    EXPECT_EQ(l.host.image->sensorGroups[1], 0x08);
    EXPECT_EQ(l.host.image->sensorGroups[3], 0x80);
    EXPECT_EQ(l.host.image->state, 0u);
    EXPECT_TRUE(l.host.failures.empty());
}

TEST(LoconetLink, DrivesALoco) {
    Link l;
    l.Open();
    l.Submit(Speed(3, 20));
    l.Submit(Functions(3, 1));
    l.Run(100);
    EXPECT_EQ(l.layout.Loco(3).speed, 20);
    EXPECT_TRUE(l.layout.Loco(3).forward);
    EXPECT_EQ(l.layout.Loco(3).functions, 1u);
    l.Submit(Speed(3, -1));
    l.Run(50);
    EXPECT_EQ(l.layout.Loco(3).speed, 1);
    EXPECT_FALSE(l.layout.Loco(3).forward);
    // The speed byte is one above the speed, because 1 means emergency stop. 127 would need 128,
    // which does not fit in seven bits, so 127 goes out and the layout runs at 126. The image
    // keeps the 127 asked for.
    l.Submit(Speed(300, 127));
    l.Run(50);
    EXPECT_EQ(l.layout.Loco(300).speed, 126);
    EXPECT_EQ(l.host.image->locos[3].speed, -1);
    EXPECT_EQ(l.host.image->locos[300].speed, 127);
    EXPECT_TRUE(l.host.failures.empty());
}

TEST(LoconetLink, SetsTurnoutsEvenWhenTheStationIsBusy) {
    Link l;
    l.Open();
    l.station.RefuseSwitches(2);
    l.Submit(Turnout(7, 3));
    l.Submit(Turnout(8, 2));
    l.Submit(Turnout(256, 3, 250));
    l.Run(1000);
    EXPECT_TRUE(l.layout.TurnoutThrown(7));
    EXPECT_FALSE(l.layout.TurnoutThrown(8));
    EXPECT_TRUE(l.layout.TurnoutThrown(256));
    // Bit 0 is thrown and bit 1 marks a change by this program, hence 3 here and 0 after the
    // station's key closes the turnout.
    EXPECT_EQ(l.host.image->turnouts[7], 3);
    EXPECT_EQ(l.host.image->turnouts[256], 3);
    EXPECT_TRUE(l.host.failures.empty());
    // Changed at the station: shown without the mark of this program.
    l.layout.SetTurnout(7, false, kOriginKeys);
    l.Run(10);
    EXPECT_EQ(l.host.image->turnouts[7], 0);
}

TEST(LoconetLink, PowerBothWays) {
    Link l;
    l.Open();
    l.Submit({Command::Kind::Stop});
    l.Run(20);
    EXPECT_FALSE(l.layout.PowerOn());
    EXPECT_EQ(l.host.image->state, TAMO_STATE_STOPPED);
    l.layout.SetPower(true, kOriginKeys);
    l.Run(20);
    EXPECT_EQ(l.host.image->state, 0u);
    l.layout.Halt(kOriginKeys);
    l.Run(20);
    EXPECT_EQ(l.host.image->state, TAMO_STATE_HALTED);
    l.Submit({Command::Kind::Go});
    l.Run(20);
    EXPECT_FALSE(l.layout.Halted());
    EXPECT_EQ(l.host.image->state, 0u);
}

TEST(LoconetLink, TrainsShowOnTheSensors) {
    SimLayout::Options lo;
    // Inputs 9 to 16 are exactly sensor group 2, so the train's whole lap shows in one byte. At
    // full speed a lap takes 8 x 200 = 1600 ms.
    lo.loopFirstInput = 9;
    lo.loopInputs = 8;
    lo.fullSpeedMillisPerInput = 200;
    Link l(lo);
    l.Open();
    l.Run(5000);  // interrogation done
    l.Submit(Speed(3, 127));
    // The image follows the layout within the step.
    EXPECT_GE(l.FollowSensorGroup(2, 300), 8u);
}

TEST(LoconetLink, LocoHeldByAnotherThrottleIsRefused) {
    Link l;
    l.Open();
    // Another throttle takes loco 9: the request brings it into slot 1, the null move puts that
    // slot in use, and speed byte 11 sets speed 10.
    l.station.InjectFromNet(RequestLocoAddress{9}, l.now);
    l.Run(5);
    l.station.InjectFromNet(MoveSlots{1, 1}, l.now);
    l.station.InjectFromNet(LocoSpeed{1, 11}, l.now);
    l.Run(5);
    EXPECT_EQ(l.host.image->locos[9].speed, 10);
    l.Submit(Speed(9, 40));
    l.Run(100);
    EXPECT_EQ(l.host.failures, std::vector<uint32_t>{kRefusedNoCode});
    EXPECT_EQ(l.layout.Loco(9).speed, 10);
    // Submit had already written 40 into the image, so the refusal must also put back the speed
    // the net last gave.
    EXPECT_EQ(l.host.image->locos[9].speed, 10);
}

TEST(LoconetLink, OtherThrottlesAndTheStationKeysReachTheImage) {
    Link l;
    l.Open();
    l.Submit(Speed(3, 5));
    l.Run(50);
    uint8_t slot = l.driver.SlotOf(3);
    ASSERT_NE(slot, 0);
    // 0x30 is 48, one above the speed, so the image must show 47.
    l.station.InjectFromNet(LocoSpeed{slot, 0x30}, l.now);
    l.Run(5);
    EXPECT_EQ(l.host.image->locos[3].speed, 47);
    l.layout.SetLocoSpeed(3, -9, kOriginKeys);
    l.layout.SetLocoFunctions(3, 1, kOriginKeys);
    l.Run(5);
    EXPECT_EQ(l.host.image->locos[3].speed, -9);
    EXPECT_EQ(l.host.image->locos[3].functions, 1u);
}

TEST(LoconetLink, KeepAliveHoldsTheSlotAndCloseReleasesIt) {
    Link l;
    l.Open();
    l.Submit(Speed(3, 5));
    l.Run(50);
    uint8_t slot = l.driver.SlotOf(3);
    ASSERT_NE(slot, 0);
    // Ten minutes without a command: only what the driver sends by itself keeps the slot in use.
    // The same slot number afterwards shows it was held.
    l.Run(600000, 10);
    EXPECT_EQ(l.station.SlotAt(slot).stat1 & kStatusMask, kStatusInUse);
    EXPECT_EQ(l.driver.SlotOf(3), slot);
    l.driver.BeginClose(l.host, l.now);
    l.Run(50);
    EXPECT_TRUE(l.driver.Closed());
    // Common, not free: the slot is given up for others to take.
    EXPECT_EQ(l.station.SlotAt(slot).stat1 & kStatusMask, kStatusCommon);
    EXPECT_TRUE(l.host.failures.empty());
}

TEST(LoconetLink, SilentInterfaceFailsTheOpen) {
    Link l;
    l.station.SetSilent(true);
    l.Open();
    l.Run(2000);
    EXPECT_EQ(l.driver.State(), OpenState::Failed);
    EXPECT_EQ(l.driver.FailureCode(), TAMO_E_NO_RESPONSE);
}

TEST(LoconetLink, EchoLostMidwayIsReportedAndTheDriverGoesOn) {
    Link l;
    l.Open();
    // With the interrogation over, Stop is the one message that misses its echo, which is why
    // exactly one failure is expected.
    l.Run(4000);  // interrogation done
    l.station.SetSilent(true);
    l.Submit({Command::Kind::Stop});
    l.Run(1000);
    EXPECT_EQ(l.host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
    l.station.SetSilent(false);
    l.Submit({Command::Kind::Go});
    l.Run(20);
    EXPECT_TRUE(l.layout.PowerOn());
    EXPECT_EQ(l.host.failures.size(), 1u);
}

TEST(LoconetLink, ARefreshTakesTheSlotAgainAndSendsNoSpeed) {
    Link l;
    l.Open();
    l.host.image->locos[5].speed = 30;  // what the image held before a restart
    // Marks where the refresh begins, so that messages written by the open are left out of the
    // check.
    size_t before = l.host.written.size();
    l.driver.RefreshLoco(l.host, 5, l.now);
    l.Run(100);
    EXPECT_NE(l.driver.SlotOf(5), 0);
    for (size_t i = before; i < l.host.written.size(); ++i)
        EXPECT_NE(l.host.written[i][0], opcode::kLocoSpeed) << "a speed went out on its own";
    // The stale 30 is replaced by the station's own value and never sent, so a refresh cannot set
    // a train moving.
    EXPECT_EQ(l.host.image->locos[5].speed, 0);  // as the station has it
    EXPECT_EQ(l.layout.Loco(5).speed, 0);
    EXPECT_TRUE(l.host.failures.empty());
}

}  // namespace
}  // namespace tamo::loconet::test
