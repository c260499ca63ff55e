// The Selectrix driver against the emulated central unit in memory, with a made-up clock: the
// whole session as the channel would run it, the bus cycle's delays included.
#include <gtest/gtest.h>

#include "memory_link.h"
#include "selectrix/selectrix_station.h"
#include "selectrix_test_support.h"

namespace tamo::selectrix::test {
namespace {

struct Link : tamo::test::MemoryLink<SelectrixDriver, SelectrixStation> {
    explicit Link(SimLayout::Options lo = {}) : MemoryLink(lo, DriverOptions{}) {}

    void Open() {
        driver.Start(host, now);
        Run(50);
        ASSERT_EQ(driver.State(), OpenState::Ready);
    }
    void Submit(const Command& c) {
        ASSERT_EQ(driver.Validate(c), 0u);
        ApplyToImage(*host.image, c);
        driver.Execute(host, c, now);
    }
    size_t WritesTo(uint8_t address) const {
        return static_cast<size_t>(
            std::count_if(host.written.begin(), host.written.end(),
                          [&](const Bytes& b) { return b[0] == (kWriteFlag | address); }));
    }
};

TEST(SelectrixLink, DrivesALocoAndShowsWhatItDoes) {
    Link l;
    l.Open();
    l.Submit(Speed(20, -64));
    l.Submit(Functions(20, 1));
    l.Run(300);
    EXPECT_EQ(l.layout.Loco(20).speed, SpeedOfStep(16));
    EXPECT_FALSE(l.layout.Loco(20).forward);
    EXPECT_EQ(l.layout.Loco(20).functions, 1u);
    EXPECT_EQ(l.WritesTo(20), 1u);  // speed and light in one write
    l.Run(500);
    // The poll agrees with the program: its own speed stays in the image.
    EXPECT_EQ(l.host.image->locos[20].speed, -64);
    EXPECT_EQ(l.host.image->locos[20].functions, 1u);
    EXPECT_TRUE(l.host.failures.empty());
}

TEST(SelectrixLink, TurnoutsOfOneAddressKeepABitSetElsewhere) {
    Link l;
    l.Open();
    l.station.WriteFromBus(4, 0x80);  // switch 40 thrown by a handheld
    l.Run(200);
    l.Submit(Turnout(33, 3));
    l.Submit(Turnout(34, 3));
    l.Run(500);
    EXPECT_TRUE(l.layout.TurnoutThrown(33));
    EXPECT_TRUE(l.layout.TurnoutThrown(34));
    EXPECT_TRUE(l.layout.TurnoutThrown(40));
    EXPECT_EQ(l.station.BusByte(4), 0x83);
    EXPECT_EQ(l.WritesTo(4), 1u);
    EXPECT_EQ(l.host.image->turnouts[33], 3);
    EXPECT_EQ(l.host.image->turnouts[40], 1);  // shown as set elsewhere
    // Switch 34 back: the other two stay.
    l.Submit(Turnout(34, 2));
    l.Run(300);
    EXPECT_EQ(l.station.BusByte(4), 0x81);
    EXPECT_TRUE(l.layout.TurnoutThrown(40));
}

TEST(SelectrixLink, ASweepOf256SwitchesIs32Writes) {
    Link l;
    l.Open();
    for (uint32_t n = 257; n <= 512; ++n) l.Submit(Turnout(n, 3));
    l.Run(1500);
    size_t writes = 0;
    for (uint8_t a = 32; a < 64; ++a) {
        writes += l.WritesTo(a);
        EXPECT_EQ(l.station.BusByte(a), 0xFF) << int(a);
    }
    EXPECT_EQ(writes, 32u);
    EXPECT_EQ(l.host.purged, 224u);
    for (uint32_t n = 257; n <= 512; ++n) ASSERT_TRUE(l.layout.TurnoutThrown(n)) << n;
}

TEST(SelectrixLink, ChangesOnTheBusReachTheImage) {
    SimLayout::Options lo;
    lo.loopFirstInput = 201;  // the trains run elsewhere
    Link l(lo);
    l.Open();
    l.Submit(SensorGroup(1));
    l.Submit(SensorGroup(2));
    l.Submit(Speed(30, 0));
    l.Submit(Turnout(100, 2));  // address 12
    l.Run(400);
    // A sensor, a loco driven at a handheld, a switch thrown at one.
    l.layout.SetInput(11, true, kOriginKeys);  // group 2, input 3
    l.station.WriteFromBus(30, 0x4A);
    l.layout.SetTurnout(97, true, kOriginKeys);
    l.Run(400);
    EXPECT_EQ(l.host.image->sensorGroups[2], 0x20);
    EXPECT_EQ(l.host.image->locos[30].speed, SpeedOfStep(10));
    EXPECT_EQ(l.host.image->locos[30].functions, 1u);
    EXPECT_EQ(l.host.image->turnouts[97], 1);
    EXPECT_EQ(l.host.image->turnouts[100], 2);  // the program's own, unchanged
}

TEST(SelectrixLink, PowerBothWays) {
    Link l;
    l.Open();
    l.Submit({Command::Kind::Stop});
    l.Run(20);
    EXPECT_FALSE(l.layout.PowerOn());
    l.Run(400);
    EXPECT_EQ(l.host.image->state, TAMO_STATE_STOPPED);
    l.layout.SetPower(true, kOriginKeys);
    l.Run(200);
    EXPECT_EQ(l.host.image->state, 0u);
    // Halt at another interface: power stays on, the trains stop; the state never says halt.
    l.Submit(Speed(7, 50));
    l.Run(200);
    l.layout.Halt(kOriginKeys);
    l.Run(400);
    EXPECT_EQ(l.host.image->state, 0u);
    EXPECT_EQ(l.host.image->locos[7].speed, 0);
}

TEST(SelectrixLink, ATrainMovedByTheProgramIsSeenOnItsInputs) {
    SimLayout::Options lo;
    lo.fullSpeedMillisPerInput = 200;
    Link l(lo);
    l.Open();
    l.Submit(SensorGroup(1));
    l.Submit(SensorGroup(2));
    l.Submit(Speed(5, 127));
    uint8_t seen = 0;
    for (int i = 0; i < 4000; ++i) {  // one lap and a bit
        l.Run(1);
        seen |= l.host.image->sensorGroups[1];
    }
    EXPECT_EQ(seen, 0xFF);  // every input of group 1 was reported occupied at some time
}

}  // namespace
}  // namespace tamo::selectrix::test
