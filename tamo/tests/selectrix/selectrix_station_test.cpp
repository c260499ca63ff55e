// The emulated Selectrix central unit: bytes in, bytes out, on the simulated layout, with the
// bus cycle's delay between a write and the read that shows it.
#include "selectrix/selectrix_station.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tamo::selectrix {
namespace {

using Bytes = std::vector<uint8_t>;

struct Unit {
    explicit Unit(SimLayout::Options lo = {}, StationOptions so = {})
        : layout(lo), station(layout, std::move(so)) {
        station.Tick(now);
    }
    Bytes Send(const Bytes& bytes) {
        station.Receive(bytes, now);
        return station.TakeOutput();
    }
    uint8_t ReadBack(uint8_t address) {
        Bytes out = Send({address, 0x00});
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? 0xEE : out[0];
    }
    void At(Millis t) {
        now = t;
        station.Tick(now);
    }

    SimLayout layout;
    SelectrixStation station;
    Millis now = 0;
};

// Whole milliseconds: the first one in which address a's slot has passed, from cycle start 0.
Millis SlotPassed(uint32_t a) {
    return (SlotEndMicros(a) + 999) / 1000;
}

TEST(SelectrixStation, AWriteShowsInAReadOnlyAfterItsSlot) {
    Unit u;
    EXPECT_TRUE(u.Send({0x85, 0x47}).empty());  // writes are not answered
    EXPECT_EQ(u.ReadBack(5), 0x00);
    u.At(SlotPassed(5) - 1);
    EXPECT_EQ(u.ReadBack(5), 0x00);
    u.At(SlotPassed(5));
    EXPECT_EQ(u.ReadBack(5), 0x47);
    EXPECT_EQ(u.station.Writes(), 1u);
    EXPECT_EQ(u.station.Reads(), 3u);
}

// A write counts as unchanged when it brings what the address holds, or what a write taken
// before it and not yet on the bus will bring.
TEST(SelectrixStation, CountsTheWritesThatChangeNothing) {
    Unit u;
    u.Send({0x85, 0x00});  // 0 is on the bus already
    EXPECT_EQ(u.station.UnchangedWrites(), 1u);
    u.Send({0x85, 0x47});
    u.Send({0x85, 0x47});  // the same as the one still waiting for its slot
    EXPECT_EQ(u.station.UnchangedWrites(), 2u);
    u.At(SlotPassed(5));
    u.Send({0x85, 0x47});  // on the bus now
    u.Send({0x85, 0x48});
    u.Send({0x86, 0x48});  // another address
    EXPECT_EQ(u.station.UnchangedWrites(), 3u);
    EXPECT_EQ(u.station.Writes(), 6u);
}

TEST(SelectrixStation, AWriteJustAfterItsSlotWaitsAWholeCycle) {
    Unit u;
    u.At(SlotPassed(5) + 1);
    u.Send({0x85, 0x01});
    u.At(SlotPassed(5) + 76);
    EXPECT_EQ(u.ReadBack(5), 0x00);
    u.At(SlotPassed(5) + 78);
    EXPECT_EQ(u.ReadBack(5), 0x01);
}

TEST(SelectrixStation, LocoByteDrivesTheTrain) {
    Unit u;
    u.Send({0x85, 0x47});  // speed 7 forward, light
    u.At(100);
    const SimLoco& loco = u.layout.Loco(5);
    EXPECT_EQ(loco.speed, SpeedOfStep(7));
    EXPECT_TRUE(loco.forward);
    EXPECT_EQ(loco.functions, 1u);
    EXPECT_TRUE(loco.onTrack);
    u.Send({0x85, 0xFF});  // full speed reverse, light and horn
    u.At(200);
    EXPECT_EQ(u.layout.Loco(5).speed, 127);
    EXPECT_FALSE(u.layout.Loco(5).forward);
    EXPECT_EQ(u.layout.Loco(5).functions, 3u);
}

TEST(SelectrixStation, TrackPowerAtAddress127) {
    Unit u;
    EXPECT_EQ(u.ReadBack(127), 0x80);
    u.Send({0xFF, 0x00});
    u.At(5);  // the power bit is in the head of every frame
    EXPECT_FALSE(u.layout.PowerOn());
    EXPECT_EQ(u.ReadBack(127), 0x00);
    u.Send({0xFF, 0x80});
    u.At(10);
    EXPECT_TRUE(u.layout.PowerOn());
    EXPECT_EQ(u.ReadBack(127), 0x80);
    // Switched off at the station's own keys: the read says so.
    u.layout.SetPower(false, kOriginKeys);
    EXPECT_EQ(u.ReadBack(127), 0x00);
}

TEST(SelectrixStation, InputsReachTheirModulesByte) {
    Unit u;
    EXPECT_TRUE(u.station.IsSensorAddress(0));  // the trains' loop covers inputs 1..16
    EXPECT_TRUE(u.station.IsSensorAddress(1));
    u.layout.SetInput(3, true, kOriginKeys);   // address 0, input 3: bit 2
    u.layout.SetInput(16, true, kOriginKeys);  // address 1, input 8: bit 7
    EXPECT_EQ(u.ReadBack(0), 0x00);            // not before the slot
    u.At(80);
    EXPECT_EQ(u.ReadBack(0), 0x04);
    EXPECT_EQ(u.ReadBack(1), 0x80);
    // A module sends its own byte: a write there does not hold on the bus; the layout's
    // turnouts of the address take it.
    u.Send({0x80, 0x10});
    u.At(160);
    EXPECT_EQ(u.ReadBack(0), 0x04);
    EXPECT_TRUE(u.layout.TurnoutThrown(5));
    EXPECT_FALSE(u.layout.TurnoutThrown(3));
    u.Send({0x80, 0x01});
    u.At(240);
    EXPECT_FALSE(u.layout.TurnoutThrown(5));
    EXPECT_TRUE(u.layout.TurnoutThrown(1));
}

TEST(SelectrixStation, ATrainPassingChangesTheInputs) {
    SimLayout::Options lo;
    lo.fullSpeedMillisPerInput = 100;
    Unit u(lo);
    u.Send({0x8A, 0x1F});  // loco 10 at full speed
    bool seen[2][256] = {};
    for (Millis t = 10; t < 4000; t += 10) {
        u.At(t);
        seen[0][u.ReadBack(0)] = true;
        seen[1][u.ReadBack(1)] = true;
    }
    // It has stood on every input of both modules.
    for (int a = 0; a < 2; ++a)
        for (int bit = 0; bit < 8; ++bit) EXPECT_TRUE(seen[a][1 << bit]) << a << " " << bit;
}

TEST(SelectrixStation, TurnoutsOfAnAddress) {
    Unit u;
    u.Send({0x82, 0x05});  // switches 17 and 19 thrown
    u.At(100);
    EXPECT_TRUE(u.layout.TurnoutThrown(17));
    EXPECT_FALSE(u.layout.TurnoutThrown(18));
    EXPECT_TRUE(u.layout.TurnoutThrown(19));
    // Thrown at the station's keys: only its bit changes on the bus.
    u.layout.SetTurnout(24, true, kOriginKeys);
    u.At(110);  // the station learns of it, and puts it on the bus in the slot
    EXPECT_EQ(u.ReadBack(2), 0x05);
    u.At(200);
    EXPECT_EQ(u.ReadBack(2), 0x85);
    EXPECT_TRUE(u.layout.TurnoutThrown(17));
}

TEST(SelectrixStation, AnotherDeviceOnTheBusWrites) {
    Unit u;
    u.station.WriteFromBus(20, 0x60);
    u.At(10);  // the station looks at the bus, and the write goes out in its slot
    EXPECT_EQ(u.ReadBack(20), 0x00);
    u.At(100);
    EXPECT_EQ(u.ReadBack(20), 0x60);
    EXPECT_FALSE(u.layout.Loco(20).forward);
    EXPECT_EQ(u.layout.Loco(20).functions, 1u);
    // A loco driven elsewhere on the layout shows as its byte.
    u.layout.SetLocoSpeed(30, 64, kOriginKeys);
    u.At(110);
    u.At(200);
    EXPECT_EQ(u.ReadBack(30), StepOfSpeed(64));
}

TEST(SelectrixStation, AddressesOffTheBus) {
    Unit u;
    EXPECT_EQ(u.ReadBack(120), 0x00);
    u.Send({0xFE, 0xA0});  // interface set-up: not emulated, not answered
    u.Send({0xF0, 0x12});  // 112: not on the bus
    u.At(100);
    EXPECT_EQ(u.ReadBack(112), 0x00);
    EXPECT_EQ(u.ReadBack(126), 0x00);
    // 104..111 keep their bytes and drive nothing.
    u.Send({0xE9, 0x1F});
    u.At(200);
    EXPECT_EQ(u.ReadBack(105), 0x1F);
    EXPECT_FALSE(u.layout.Loco(105).onTrack);
}

TEST(SelectrixStation, AHalfCommandIsForgottenAfterAGap) {
    Unit u;
    EXPECT_TRUE(u.Send({0x85}).empty());
    u.At(100);
    // The lone first byte is gone: this is one whole read.
    EXPECT_EQ(u.Send({0x7F, 0x00}), Bytes{0x80});
    // Within the gap the two halves make one command.
    EXPECT_TRUE(u.Send({0x7F}).empty());
    u.At(110);
    EXPECT_EQ(u.Send({0x00}), Bytes{0x80});
}

TEST(SelectrixStation, SilentStationAnswersNothing) {
    Unit u;
    u.station.SetSilent(true);
    EXPECT_TRUE(u.Send({0x7F, 0x00}).empty());
    u.Send({0xFF, 0x00});
    u.At(50);
    EXPECT_TRUE(u.layout.PowerOn());
}

// The fault hooks every station shares: an answer lost, bytes put on the line before the next
// answer; the writes meanwhile are taken as ever.
TEST(SelectrixStation, AnAnswerLostOrNoiseBeforeItAsTheTestsAsk) {
    Unit u;
    u.station.DropAnswers(1);
    EXPECT_TRUE(u.Send({0x7F, 0x00}).empty());
    EXPECT_EQ(u.Send({0x7F, 0x00}), Bytes{0x80});
    const uint8_t noise[] = {0x55, 0xAA};
    u.station.InjectOutput(noise);
    u.Send({0x85, 0x47});  // a write is not answered: the noise waits for an answer
    EXPECT_EQ(u.Send({0x7F, 0x00}), (Bytes{0x55, 0xAA, 0x80}));
    EXPECT_EQ(u.station.Reads(), 3u);
    EXPECT_EQ(u.station.Writes(), 1u);
}

TEST(SelectrixStation, TickAsksForTheNextSlot) {
    Unit u;
    // Nothing waiting on a still layout: the next read brings the bus up to date, so the
    // station asks for no time of its own for a while.
    EXPECT_GE(u.station.Tick(u.now), u.now + 1000);
    u.Send({0xEF, 0x47});  // address 111 is sent first in the cycle
    EXPECT_EQ(u.station.Tick(u.now), SlotPassed(111));
}

TEST(SelectrixStation, ARestartedInterfaceIsDeafWhileItStarts) {
    Unit u;
    u.Send({0x85, 0x47});  // not on the bus yet when the interface goes off
    EXPECT_TRUE(u.station.Restart());
    u.At(10);
    EXPECT_TRUE(u.Send({0x7F, 0x00}).empty());
    u.At(100);
    EXPECT_TRUE(u.Send({0x05, 0x00}).empty());
    u.At(500);
    EXPECT_EQ(u.ReadBack(5), 0x00);  // the write was lost with it
    EXPECT_EQ(u.layout.Loco(5).speed, 0);
}

}  // namespace
}  // namespace tamo::selectrix
