// The Selectrix driver on a recording host with a made-up clock: open, power, locomotive
// bytes, read-modify-write of turnout bytes, the poll cycle, lost answers, close.
#include <gtest/gtest.h>

#include "selectrix_test_support.h"

namespace tamo::selectrix::test {
namespace {

TEST(SelectrixDriver, OpensOnTheTrackPowerRead) {
    Harness h;
    h.Start();
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{WireOf(Read{127})});
    EXPECT_EQ(h.driver.State(), OpenState::Pending);
    h.Answer(0x00);
    EXPECT_EQ(h.driver.State(), OpenState::Ready);
    EXPECT_EQ(h.host.image->state, TAMO_STATE_STOPPED);
}

TEST(SelectrixDriver, OpenFailsWhenNothingAnswers) {
    Harness h;
    h.Start();
    h.Advance(1000);
    EXPECT_EQ(h.driver.State(), OpenState::Pending);  // still trying: it may be starting
    h.Advance(2000);
    EXPECT_EQ(h.driver.State(), OpenState::Failed);
    EXPECT_EQ(h.driver.FailureCode(), TAMO_E_NO_RESPONSE);
    EXPECT_EQ(h.Sent().size(), 16u);  // the tries of the read
}

TEST(SelectrixDriver, OpensWhenTheInterfaceAnswersLate) {
    Harness h;
    h.Start();
    h.Advance(1000);
    std::vector<Bytes> sent = h.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), WireOf(Read{127}));
    h.Answer(0x80);
    EXPECT_EQ(h.driver.State(), OpenState::Ready);
    EXPECT_EQ(h.host.image->state, 0u);
}

TEST(SelectrixDriver, GoAndStopWriteTheCentralUnitsAddress) {
    Harness h;
    h.Open();
    // The first poll's read waits for its answer; Stop does not wait for it.
    h.Run({Command::Kind::Stop});
    h.Advance(3);  // the read's own bytes leave first
    EXPECT_EQ(h.host.written.back(), (Bytes{0xFF, 0x00}));
    // That read was sent before the Stop: its "on" is no news.
    h.Answer(0x80);
    EXPECT_EQ(h.host.image->state, TAMO_STATE_STOPPED);
    h.bus[127] = 0x00;
    h.Serve(400);
    EXPECT_EQ(h.host.image->state, TAMO_STATE_STOPPED);
    h.Run({Command::Kind::Go});
    h.Serve(1);
    EXPECT_EQ(h.host.written.back(), (Bytes{0xFF, 0x80}));
    h.bus[127] = 0x80;
    h.Serve(400);
    EXPECT_EQ(h.host.image->state, 0u);
    // Switched off at the central unit: the poll brings it.
    h.bus[127] = 0x00;
    h.Serve(200);
    EXPECT_EQ(h.host.image->state, TAMO_STATE_STOPPED);
}

// While a read waits for its answer the line's being free again is of no use: the driver
// wakes for the answer, and sends the next read as it comes.
TEST(SelectrixDriver, ReadsFollowEachOtherOnTheirAnswersAlone) {
    Harness h;
    h.Open();
    h.now += 3;  // the open's read has left the line
    const Millis want = h.driver.Tick(h.host, h.now);
    const size_t sent = h.host.written.size();
    ASSERT_GT(sent, 0u);
    EXPECT_LT(h.host.written.back()[0], 0x80);  // a read of the poll cycle
    EXPECT_GE(want, h.now);
    // Its two characters leave within 3 ms, its answer comes within 4: no wake-up before.
    EXPECT_GE(h.driver.Tick(h.host, h.now), h.now + 4);
    EXPECT_EQ(h.host.written.size(), sent);
    h.now += 4;
    h.Answer(0x00);
    EXPECT_EQ(h.host.written.size(), sent + 1);
}

TEST(SelectrixDriver, HaltIsNeverShown) {
    Harness h;
    h.Open();
    h.host.image->state = TAMO_STATE_HALTED;
    h.Serve(200);
    EXPECT_EQ(h.host.image->state, 0u);
}

TEST(SelectrixDriver, LocoByteKeepsTheHornAsTheBusHasIt) {
    Harness h;
    h.bus[10] = 0x80;  // horn on, set by a handheld
    h.Open();
    h.Run(Speed(10, 20));
    h.Run(Functions(10, 1));
    h.Serve(100);
    // The byte was read first, then one write: speed step 5, forward, light, the horn kept.
    EXPECT_EQ(h.WritesTo(10), std::vector<uint8_t>{0xC5});
    EXPECT_EQ(h.host.purged, 1u);  // the light merged into the speed's write
    h.Run(Speed(10, -127));
    h.Serve(100);
    EXPECT_EQ(h.WritesTo(10).back(), 0xE0 | 31);
    // Speed 0 keeps the direction.
    h.Run(Speed(10, 0));
    h.Run(Functions(10, 0));
    h.Serve(100);
    EXPECT_EQ(h.WritesTo(10).back(), 0xA0);
    // The program's keys send back the bits they read: the horn seen on the bus stays.
    h.Serve(300);
    EXPECT_EQ(h.host.image->locos[10].functions, 2u);
    h.Run(Functions(10, h.host.image->locos[10].functions | 1));
    h.Serve(100);
    EXPECT_EQ(h.WritesTo(10).back(), 0xE0);
    // A speed alone never touches it; F1 asked for explicitly does.
    h.bus[11] = 0x00;
    h.Run(Speed(11, 127));
    h.Serve(100);
    EXPECT_EQ(h.WritesTo(11), std::vector<uint8_t>{0x1F});
    h.Run(Functions(11, 0x3));
    h.Serve(100);
    EXPECT_EQ(h.WritesTo(11).back(), 0xDF);
}

// A switch on the bus address of an occupancy module or of a decoder a slot shows is no
// turnout: writing it would change that device's byte.
TEST(SelectrixDriver, SwitchesOnASensorOrASlotsAddressAreRefused) {
    Harness h;
    h.Open();
    h.Run(SensorGroup(1));  // bus address 0
    const uint32_t slots[] = {10};
    h.driver.WatchSlots(slots);
    h.bus[0] = 0x08;  // input 4 occupied: the module's byte
    h.Serve(200);
    EXPECT_EQ(h.host.image->sensorGroups[1], 0x10);
    EXPECT_EQ(h.host.image->turnouts[4], 0);  // the input is not shown as a switch
    struct Case {
        uint32_t number;
        uint32_t status;
    };
    const Case cases[] = {{1, TAMO_E_SHARED_ADDRESS},  {8, TAMO_E_SHARED_ADDRESS},  {9, 0},
                          {81, TAMO_E_SHARED_ADDRESS}, {88, TAMO_E_SHARED_ADDRESS}, {89, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(h.driver.Validate(Turnout(c.number, 3)), c.status) << c.number;
    // The slot shows another address: the old one carries switches again.
    const uint32_t moved[] = {11};
    h.driver.WatchSlots(moved);
    EXPECT_EQ(h.driver.Validate(Turnout(81, 3)), 0u);
    EXPECT_EQ(h.driver.Validate(Turnout(89, 3)), TAMO_E_SHARED_ADDRESS);
    EXPECT_TRUE(h.WritesTo(0).empty());
}

// A switch checked before its bus address became a sensor group's is refused when its turn
// comes, with its command, and never written over the module's byte.
TEST(SelectrixDriver, ASwitchWhoseAddressBecameASensorsMeanwhileIsRefusedWhenItsTurnComes) {
    Harness h;
    h.Open();
    ASSERT_EQ(h.driver.Validate(Turnout(3, 3)), 0u);  // address 0, not yet a sensor group's
    h.Run(SensorGroup(1));
    h.driver.Execute(h.host, Turnout(3, 3), h.now);  // checked before, taken now
    h.Serve(200);
    ASSERT_EQ(h.host.refusals.size(), 1u);
    EXPECT_EQ(h.host.refusals[0].command.target, 3u);
    EXPECT_EQ(h.host.refusals[0].status, TAMO_E_SHARED_ADDRESS);
    EXPECT_TRUE(h.WritesTo(0).empty());
}

// The byte a write starts from was read within the last bus cycle: a bit another device set
// since the last poll of the address is kept.
TEST(SelectrixDriver, AWriteStartsFromAReadNoOlderThanABusCycle) {
    Harness h;
    h.Open();
    h.Serve(3000);    // the poll has looked at every address, 5 among them
    h.bus[5] = 0x10;  // switch 45 thrown by a handheld
    h.Serve(100);
    h.writeDelay = 76;  // the write reaches the bus in its address's slot
    h.Run(Turnout(41, 3));
    h.Serve(20);
    EXPECT_EQ(h.WritesTo(5), std::vector<uint8_t>{0x11});
    // Right after our own write no read can show anything newer: the byte written is used.
    h.Run(Turnout(42, 3));
    h.Serve(20);
    EXPECT_EQ(h.WritesTo(5).back(), 0x13);
}

// Every bus address of the switches shown is read within a second, with the start-up's
// sensor groups and slots in the poll too, so a switch thrown elsewhere shows.
TEST(SelectrixDriver, EveryAddressOfTheSwitchesShownIsReadWithinASecond) {
    Harness h;
    h.Open();
    for (uint32_t g = 1; g <= 4; ++g) h.Run(SensorGroup(g));
    const uint32_t slots[] = {10, 20, 30, 40, 50, 60, 70, 80};
    h.driver.WatchSlots(slots);
    for (uint32_t a : slots) h.driver.RefreshLoco(h.host, a, h.now);
    h.driver.WatchTurnouts(h.host, 1, 256, h.now);
    h.Serve(300);
    std::vector<uint8_t> changed;
    for (uint8_t a = 4; a < 32; ++a) {
        if (a % 10 == 0) continue;
        h.bus[a] = static_cast<uint8_t>(a | 0x80);
        changed.push_back(a);
    }
    h.Serve(1000);
    for (uint8_t a : changed)
        for (uint32_t k = 0; k < 8; ++k)
            EXPECT_EQ(h.host.image->turnouts[8u * a + k + 1] & 1, (h.bus[a] >> k) & 1)
                << int(a) << "." << k + 1;
    EXPECT_TRUE(h.host.written.end() ==
                std::find_if(h.host.written.begin(), h.host.written.end(),
                             [](const Bytes& b) { return (b[0] & kWriteFlag) && b[0] != 0xFF; }));
}

TEST(SelectrixDriver, TwoSwitchesOfOneAddressInOneWriteKeepingABitSetElsewhere) {
    Harness h;
    h.bus[0] = 0x10;  // switch 5 thrown by another device
    h.Open();
    h.Run(Turnout(1, 3));
    h.Run(Turnout(2, 3));
    h.Serve(300);
    EXPECT_EQ(h.WritesTo(0), std::vector<uint8_t>{0x13});
    EXPECT_EQ(h.host.purged, 1u);
    EXPECT_EQ(h.host.image->turnouts[1], 3);
    EXPECT_EQ(h.host.image->turnouts[2], 3);
    EXPECT_EQ(h.host.image->turnouts[5], 1);  // shown, without the mark of this program
    // The known byte needs no second read: switch 1 back goes out as a write of 12.
    size_t reads = h.driver.ReadsSent();
    h.bus[0] = 0x13;
    h.Run(Turnout(1, 2));
    h.Serve(1);
    EXPECT_EQ(h.WritesTo(0).back(), 0x12);
    EXPECT_EQ(h.driver.ReadsSent(), reads);
    EXPECT_TRUE(h.host.failures.empty());
}

TEST(SelectrixDriver, ABitChangedElsewhereAfterTheReadIsKeptByTheNextWrite) {
    Harness h;
    h.Open();
    h.Run(Turnout(9, 3));  // address 1
    h.Serve(300);
    EXPECT_EQ(h.WritesTo(1), std::vector<uint8_t>{0x01});
    h.bus[1] = 0x81;  // switch 16 thrown by a handheld
    h.Serve(300);     // the poll sees it
    EXPECT_EQ(h.host.image->turnouts[16], 1);
    h.Run(Turnout(10, 3));
    h.Serve(10);
    EXPECT_EQ(h.WritesTo(1).back(), 0x83);
}

TEST(SelectrixDriver, ASweepOf256SwitchesIs32Writes) {
    Harness h;
    h.Open();
    for (uint32_t n = 1; n <= 256; ++n) h.Run(Turnout(n, 3));
    h.Serve(2000);
    EXPECT_EQ(h.WritesBelow(32), 32u);
    EXPECT_EQ(h.host.purged, 224u);
    for (uint8_t a = 0; a < 32; ++a) EXPECT_EQ(h.WritesTo(a), std::vector<uint8_t>{0xFF}) << int(a);
    for (uint32_t n = 1; n <= 256; ++n) EXPECT_EQ(h.host.image->turnouts[n], 3) << n;
}

TEST(SelectrixDriver, ThePollBringsChangesMadeElsewhere) {
    Harness h;
    h.Open();
    h.Run(SensorGroup(1));
    h.Run(SensorGroup(2));
    h.bus[10] = 0x00;
    h.Run(Speed(10, 0));
    h.Run(Turnout(20, 3));
    h.Serve(500);
    std::vector<uint8_t> cycle = h.driver.PollCycle();
    ASSERT_GE(cycle.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(cycle.begin(), cycle.begin() + 5),
              (std::vector<uint8_t>{127, 0, 1, 10, 2}));
    // Then addresses nothing here uses, as many as 75 % of a bus cycle has room for.
    EXPECT_EQ(cycle.size(), 16u);
    for (size_t i = 5; i < cycle.size(); ++i) EXPECT_GE(cycle[i], 3) << i;
    // Another device: input 1 of group 1, loco 10 at step 10 with light, switch 20 back.
    h.bus[0] = 0x01;
    h.bus[10] = 0x4A;
    h.bus[2] = 0x00;
    h.Serve(300);
    EXPECT_EQ(h.host.image->sensorGroups[1], 0x80);
    EXPECT_EQ(h.host.image->locos[10].speed, SpeedOfStep(10));
    EXPECT_EQ(h.host.image->locos[10].functions, 1u);
    EXPECT_EQ(h.host.image->turnouts[20], 0);
    EXPECT_GT(h.host.monitoring, 0u);
}

TEST(SelectrixDriver, TheProgramsSpeedStaysWhileTheBusHoldsItsStep) {
    Harness h;
    h.Open();
    h.Run(Speed(12, 21));  // step 5, which reads back as speed 20
    h.Serve(600);
    EXPECT_EQ(h.host.image->locos[12].speed, 21);
    h.bus[12] = 0x25;  // the same step, reversed by a handheld
    h.Serve(300);
    EXPECT_EQ(h.host.image->locos[12].speed, -SpeedOfStep(5));
}

// PgUp held from 0 to 105: about four keys a step. Only a key that changes the byte on the
// bus writes it; every step reaches the bus, and the last is the speed asked.
TEST(SelectrixDriver, OnlySpeedKeysThatChangeTheWireSpeedAreWritten) {
    Harness h;
    h.Open();
    h.Run(Speed(12, 0));
    h.Serve(200);
    std::vector<uint8_t> steps;
    for (int32_t v = 1; v <= 105; ++v) {
        h.Run(Speed(12, v));
        h.Serve(30);
        uint8_t step = StepOfSpeed(v);
        if (steps.empty() || steps.back() != step) steps.push_back(step);
    }
    h.Serve(300);
    std::vector<uint8_t> writes = h.WritesTo(12);
    ASSERT_FALSE(writes.empty());
    for (size_t i = 1; i < writes.size(); ++i) EXPECT_NE(writes[i], writes[i - 1]) << i;
    EXPECT_LE(writes.size(), steps.size() + 1);  // the first write of speed 0, then the steps
    EXPECT_GE(writes.size(), steps.size() * 3 / 4);
    EXPECT_EQ(h.bus[12] & kSpeedMask, steps.back());
    EXPECT_GT(h.driver.WritesSkipped(), 50u);
    // Every key is accounted for: written, merged or skipped.
    EXPECT_EQ(h.host.sent + h.host.purged, 106u);
}

// A control that leaves the bus byte as it is writes nothing, one that changes it writes it,
// whatever else the byte holds.
TEST(SelectrixDriver, AWriteThatChangesNothingOnTheBusIsNotSent) {
    struct Case {
        const char* name;
        uint8_t address;
        uint8_t busByte;
        Command command;
        bool written;
    };
    const Case cases[] = {
        {"the same speed step", 12, 0x45, Speed(12, 21), false},
        {"another speed step", 12, 0x45, Speed(12, 30), true},
        {"the same step reversed", 12, 0x45, Speed(12, -21), true},
        {"a stop where it stands", 12, 0x40, Speed(12, 0), false},
        {"a stop of a moving loco", 12, 0x45, Speed(12, 0), true},
        {"the light as it is", 12, 0x45, Functions(12, 1), false},
        {"the light off", 12, 0x45, Functions(12, 0), true},
        {"a switch set as it is", 2, 0x01, Turnout(17, 3), false},
        {"a switch thrown", 2, 0x00, Turnout(17, 3), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.bus[c.address] = c.busByte;
        h.Open();
        if (c.command.kind != Command::Kind::Turnout)
            h.driver.RefreshLoco(h.host, c.address, h.now);
        h.Serve(300);
        size_t before = h.WritesTo(c.address).size();
        h.Run(c.command);
        h.Serve(300);
        EXPECT_EQ(h.WritesTo(c.address).size() - before, c.written ? 1u : 0u);
        EXPECT_EQ(h.host.sent + h.host.purged, 1u);
    }
}

TEST(SelectrixDriver, AWriteDoesNotFlickerBackWhileTheBusCycleCarriesIt) {
    Harness h;
    h.writeDelay = 76;  // the interface takes the write over only in the address's slot
    h.Open();
    h.Run(Turnout(17, 3));
    for (int i = 0; i < 600; ++i) {
        h.Serve(1);
        ASSERT_EQ(h.host.image->turnouts[17], 3) << i;
    }
    EXPECT_EQ(h.bus[2], 0x01);
}

TEST(SelectrixDriver, WritesGoAheadOfPolls) {
    Harness h;
    h.Open();
    for (uint32_t g = 1; g <= 8; ++g) h.Run(SensorGroup(g));
    h.Run(Turnout(81, 3));  // address 10
    h.Serve(400);
    // A new cycle begins: its first read goes out, then a change is given.
    for (int i = 0; i < 500; ++i) {
        h.Serve(1);
        std::vector<Bytes> sent = h.Sent();
        if (!sent.empty() && sent.back() == Bytes{0x7F, 0x00}) break;
    }
    h.Run(Turnout(82, 3));
    h.Serve(10);
    std::vector<Bytes> sent = h.Sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Bytes{0x8A, 0x03}));
    EXPECT_EQ(sent[1], (Bytes{0x00, 0x00}));  // then the cycle goes on with group 1
}

TEST(SelectrixDriver, ALostAnswerIsGivenUpAndALateOneDropped) {
    Harness h;
    h.Open();
    // The first poll's read of the track power is in flight; its answer does not come.
    h.Advance(110);
    h.Ignore();
    h.Answer(0x00);  // too late: dropped, not taken for the next read
    EXPECT_EQ(h.host.garbage, 1u);
    EXPECT_EQ(h.host.image->state, 0u);
    // The reads after it are matched as they should be.
    h.bus[127] = 0x00;
    h.Serve(300);
    EXPECT_EQ(h.host.image->state, TAMO_STATE_STOPPED);
    EXPECT_EQ(h.host.garbage, 1u);
}

TEST(SelectrixDriver, AWriteWhoseByteCannotBeReadIsDroppedAndReported) {
    Harness h;
    h.Open();
    h.Serve(10);
    h.mute = true;
    h.Run(Turnout(33, 3));
    h.Serve(1000);
    EXPECT_TRUE(h.WritesTo(4).empty());
    EXPECT_EQ(h.host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
}

TEST(SelectrixDriver, ChecksItsRanges) {
    SelectrixDriver d;
    struct Case {
        Command command;
        uint32_t status;
    };
    const Case cases[] = {
        {Speed(103, 127), 0},
        {Speed(104, 1), TAMO_E_RANGE},  // the central unit's addresses are never written
        {Speed(3, 128), TAMO_E_RANGE},
        {Functions(3, 1), 0},
        {Functions(3, 3), 0},
        {Functions(3, 4), TAMO_E_NOT_SUPPORTED},  // SX1 has no F2..F4
        {Turnout(832, 3), 0},
        {Turnout(833, 3), TAMO_E_RANGE},
        {Turnout(0, 3), TAMO_E_RANGE},
        {SensorGroup(112), 0},
        {SensorGroup(113), TAMO_E_RANGE},
        {SensorGroup(0), TAMO_E_RANGE},
        {{Command::Kind::Go}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(d.Validate(c.command), c.status)
            << int(c.command.kind) << " " << c.command.target;
}

TEST(SelectrixDriver, TheCycleFitsTheBusAndTheLine) {
    SelectrixDriver d;
    EXPECT_EQ(d.ReadMicros(), 3 * 1146u);
    EXPECT_EQ(d.PollPeriod(1), 77u);   // never faster than the bus cycle
    EXPECT_EQ(d.PollPeriod(18), 83u);  // 18 reads of 3.4 ms take 75 % of it
    EXPECT_EQ(d.PollPeriod(50), 230u);
}

TEST(SelectrixDriver, ClosesWhenTheWritesAreOut) {
    Harness h;
    h.Open();
    h.Run(Turnout(1, 3));
    h.driver.BeginClose(h.host, h.now);
    EXPECT_FALSE(h.driver.Closed());
    h.Serve(200);
    EXPECT_TRUE(h.driver.Closed());
    EXPECT_EQ(h.WritesTo(0), std::vector<uint8_t>{0x01});
}

TEST(SelectrixDriver, OnlyTheLatestLocosStayInThePoll) {
    DriverOptions o;
    o.pollLocos = 2;
    Harness h(o);
    h.Open();
    for (uint32_t a : {20u, 21u, 22u}) h.Run(Speed(a, 0));
    h.Serve(500);
    std::vector<uint8_t> cycle = h.driver.PollCycle();
    EXPECT_EQ(std::count(cycle.begin(), cycle.end(), 21), 1);
    EXPECT_EQ(std::count(cycle.begin(), cycle.end(), 22), 1);
    // 20 left the poll; at most the sweep of unused addresses reads it now and then.
    EXPECT_NE(std::vector<uint8_t>(cycle.begin() + 1, cycle.begin() + 3),
              (std::vector<uint8_t>{20, 21}));
}

TEST(SelectrixDriver, TakesOnlyAFewAddressesAtATime) {
    Harness h;
    h.Open();
    for (uint32_t a = 0; a < 4; ++a) {
        EXPECT_TRUE(h.driver.CanAccept());
        h.Run(Turnout(8 * a + 1, 3));
        h.Run(Turnout(8 * a + 2, 3));  // merges: takes no more room
    }
    EXPECT_FALSE(h.driver.CanAccept());
    h.Serve(100);
    EXPECT_TRUE(h.driver.CanAccept());
    EXPECT_EQ(h.WritesBelow(4), 4u);
}

TEST(SelectrixDriver, HeardIsTheLastAnswer) {
    Harness h;
    h.Open();
    EXPECT_EQ(h.driver.LastHeard(), 1000u);
    EXPECT_EQ(h.driver.SilenceBound(), 500u);
    h.Serve(50);
    EXPECT_GT(h.driver.LastHeard(), 1000u);
    Millis heard = h.driver.LastHeard();
    h.mute = true;
    h.Serve(400);
    EXPECT_EQ(h.driver.LastHeard(), heard);
}

TEST(SelectrixDriver, AnswersAgainAfterASilenceMeanARestart) {
    Harness h;
    h.Open();
    h.Run(Speed(10, 30));
    h.Serve(200);
    size_t before = h.host.written.size();
    // One lost answer is no restart.
    h.mute = true;
    h.Serve(50);
    h.mute = false;
    h.Serve(200);
    EXPECT_EQ(h.host.restarts, 0u);
    // Two in a row, then answers: the interface was off; the driver sends nothing more.
    h.mute = true;
    h.Serve(400);
    h.mute = false;
    h.Serve(50);
    EXPECT_EQ(h.host.restarts, 1u);
    size_t after = h.host.written.size();
    h.Run(Speed(10, 50));
    h.Serve(200);
    EXPECT_EQ(h.host.written.size(), after);
    EXPECT_GT(after, before);
    // Nothing it holds may go out, so its close is done at once.
    h.driver.BeginClose(h.host, h.now);
    EXPECT_TRUE(h.driver.Closed());
    EXPECT_EQ(h.host.written.size(), after);
}

TEST(SelectrixDriver, ARefreshedLocoIsPolledNotWritten) {
    Harness h;
    h.bus[40] = 0x4C;
    h.Open();
    h.driver.RefreshLoco(h.host, 40, h.now);
    h.Serve(300);
    EXPECT_TRUE(h.WritesTo(40).empty());
    EXPECT_EQ(h.host.image->locos[40].speed, SpeedOfStep(12));
    EXPECT_EQ(h.host.image->locos[40].functions, 1u);
    EXPECT_EQ(h.host.image->locoRead[40], 1);
}

}  // namespace
}  // namespace tamo::selectrix::test
