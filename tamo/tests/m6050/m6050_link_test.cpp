// The driver against the emulated interface in memory, each byte carried at the line's pace,
// with a made-up clock: whole sessions at 2400 and 19200 baud, pacing the emulator accepts (and
// pacing it does not), the direction after many speed keys, sensors of a passing train.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "m6050/m6050_station.h"
#include "m6050_test_support.h"

namespace tamo::m6050::test {
namespace {

struct Link {
    explicit Link(uint32_t baud = 2400, DriverOptions d = {}, StationOptions s = {},
                  SimLayout::Options lo = {})
        : layout(lo), station(layout, WithBaud(s, baud)), h(WithBaud(d, baud)) {}

    static DriverOptions WithBaud(DriverOptions o, uint32_t baud) {
        o.baud = baud;
        return o;
    }
    static StationOptions WithBaud(StationOptions o, uint32_t baud) {
        o.baud = baud;
        return o;
    }

    // One millisecond: bytes that finished on either line are delivered, both sides ticked.
    void Step() {
        uint64_t byteUs = station.ByteMicros();
        for (; seen < h.host.stream.size(); ++seen) {
            toStationFree =
                std::max<uint64_t>(toStationFree, h.host.stream[seen].at * 1000) + byteUs;
            toStation.push_back({h.host.stream[seen].byte, (toStationFree + 999) / 1000});
        }
        while (!toStation.empty() && toStation.front().at <= h.now) {
            uint8_t b[1] = {toStation.front().byte};
            toStation.pop_front();
            station.Receive(b, h.now);
        }
        station.Tick(h.now);
        for (uint8_t b : station.TakeOutput()) {
            toPcFree = std::max<uint64_t>(toPcFree, h.now * 1000) + byteUs;
            toPc.push_back({b, (toPcFree + 999) / 1000});
        }
        Bytes in;
        while (!toPc.empty() && toPc.front().at <= h.now) {
            in.push_back(toPc.front().byte);
            toPc.pop_front();
        }
        if (!in.empty()) h.Feed(in);
        h.Advance(1);
    }
    void Run(Millis ms) {
        for (Millis i = 0; i < ms; ++i) Step();
    }
    void Open() {
        h.Start();
        Run(300);
        ASSERT_EQ(h.driver.State(), OpenState::Ready);
    }
    void ExpectCleanLine() {
        EXPECT_EQ(station.LostBytes(), 0u);
        EXPECT_EQ(station.UnknownBytes(), 0u);
        EXPECT_EQ(station.SolenoidOverlaps(), 0u);
        EXPECT_EQ(station.TurnoutsWhileStopped(), 0u);
        EXPECT_EQ(station.SolenoidOn(), 0u);
        // At the rails: never two coils on, every one switched off, none much longer than asked.
        const RailOutputs::Statistics& rails = layout.Outputs().Totals();
        EXPECT_LE(rails.mostOnAtOnce, 1u);
        EXPECT_EQ(rails.offWithoutOn, 0u);
        EXPECT_EQ(layout.Outputs().OnNow(), 0u);
        EXPECT_LE(rails.longestOn, 260u);  // the 250 ms of turnout 256, to the millisecond
        EXPECT_EQ(h.host.garbage, 0u);
        EXPECT_TRUE(h.host.failures.empty());
    }

    SimLayout layout;
    M6050Station station;
    Harness h;
    size_t seen = 0;
    std::deque<TimedByte> toStation, toPc;
    uint64_t toStationFree = 0, toPcFree = 0;
};

void WholeSession(uint32_t baud) {
    Link l(baud);
    l.layout.SetInput(18, true, kOriginKeys);  // module 2 contact 2
    l.Open();
    for (uint32_t g = 1; g <= 8; ++g) l.h.Submit(SensorGroup(g));
    l.h.Submit(GoCommand());
    l.h.Submit(Speed(10, 0));
    l.h.Submit(Functions(10, 0));
    l.h.Submit(Speed(10, 64));
    l.h.Submit(Functions(10, 1));
    for (uint32_t n = 1; n <= 4; ++n) l.h.Submit(Turnout(n, 3));
    l.h.Submit(Turnout(256, 3, 250));
    l.Run(3000);
    EXPECT_TRUE(l.layout.PowerOn());
    EXPECT_EQ(l.layout.Loco(10).speed, SpeedOfStep(7));
    EXPECT_TRUE(l.layout.Loco(10).forward);
    EXPECT_EQ(l.layout.Loco(10).functions, 1u);
    for (uint32_t n : {1u, 2u, 3u, 4u, 256u}) EXPECT_TRUE(l.layout.TurnoutThrown(n)) << n;
    EXPECT_EQ(l.h.host.image->sensorGroups[3], 0x40);
    l.h.Submit(Speed(10, -64));
    l.Run(1000);
    EXPECT_FALSE(l.layout.Loco(10).forward);
    EXPECT_EQ(l.layout.Loco(10).speed, SpeedOfStep(7));
    l.h.Submit(StopCommand());
    l.Run(300);
    EXPECT_FALSE(l.layout.PowerOn());
    l.h.driver.BeginClose(l.h.host, l.h.now);
    l.Run(500);
    EXPECT_TRUE(l.h.driver.Closed());
    l.ExpectCleanLine();
    EXPECT_GT(l.h.host.monitoring, 5u);
}

TEST(M6050Link, WholeSessionAt2400) {
    WholeSession(2400);
}
TEST(M6050Link, WholeSessionAt19200) {
    WholeSession(19200);
}

TEST(M6050Link, TooShortAGapLosesCommandsAtTheEmulator) {
    DriverOptions hurried;
    hurried.commandGap = 40;  // below the 50 ms the interface needs
    Link l(2400, hurried);
    // The read of the open comes too soon after the reset mode, every time it is asked
    // again: it is lost, nothing answers.
    l.h.Start();
    l.Run(2500);
    EXPECT_EQ(l.h.driver.State(), OpenState::Failed);
    EXPECT_EQ(l.h.driver.FailureCode(), TAMO_E_NO_RESPONSE);
    EXPECT_GE(l.station.LostBytes(), 5u);
}

TEST(M6050Link, NoPauseInsideACommandLosesItsAddress) {
    DriverOptions hurried;
    hurried.bytePauseMicros = 0;
    Link l(19200, hurried);
    l.Open();
    l.h.Submit(Speed(3, 100));
    l.Run(500);
    EXPECT_GT(l.station.LostBytes(), 0u);
    EXPECT_EQ(l.layout.Loco(3).speed, 0);
}

TEST(M6050Link, TheGapAtTheEmulatorsLimitIsEnough) {
    DriverOptions tight;
    tight.commandGap = 51;  // the emulator's 50 ms and the rounding of its clock
    Link l(2400, tight);
    l.Open();
    l.h.Submit(GoCommand());
    for (uint32_t a = 1; a <= 10; ++a) l.h.Submit(Speed(a, 100));
    for (uint32_t n = 1; n <= 10; ++n) l.h.Submit(Turnout(n, 3, 60));
    l.Run(3000);
    for (uint32_t a = 1; a <= 10; ++a) EXPECT_EQ(l.layout.Loco(a).speed, SpeedOfStep(11)) << a;
    for (uint32_t n = 1; n <= 10; ++n) EXPECT_TRUE(l.layout.TurnoutThrown(n)) << n;
    l.ExpectCleanLine();
}

TEST(M6050Link, DirectionAfterManySpeedKeys) {
    Link l;
    l.Open();
    l.h.Submit(GoCommand());
    std::mt19937 random(6050);
    std::array<int32_t, 4> speed{};
    for (int key = 0; key < 120; ++key) {
        uint32_t a = 1 + random() % 4;
        int32_t& v = speed[a - 1];
        // PgUp and PgDn as the program makes them: 0 is passed over between +1 and -1.
        if (random() % 2)
            v = v == -1 ? 1 : std::min(127, v + 1);
        else
            v = v == 1 ? -1 : std::max(-127, v - 1);
        if (random() % 10 == 0) v = 0;
        l.h.Submit(Speed(a, v));
        l.Run(random() % 40);
    }
    l.Run(3000);
    for (uint32_t a = 1; a <= 4; ++a) {
        int32_t v = speed[a - 1];
        EXPECT_EQ(l.h.host.image->locos[a].speed, v);
        EXPECT_EQ(l.layout.Loco(a).speed,
                  SpeedOfStep(StepOfSpeed(static_cast<uint32_t>(std::abs(v)))))
            << a;
        if (v != 0) {
            EXPECT_EQ(l.layout.Loco(a).forward, v > 0) << a;
        }
        EXPECT_EQ(l.station.Forward(a), l.h.driver.Forward(a)) << a;
    }
    l.ExpectCleanLine();
}

TEST(M6050Link, APassingTrainIsSeenOnEveryContact) {
    SimLayout::Options lo;
    lo.loopInputs = 16;
    lo.fullSpeedMillisPerInput =
        120;  // faster than the sensor cycle: contacts close and open between reads
    Link l(2400, {}, {}, lo);
    l.Open();
    l.h.Submit(SensorGroup(1));
    l.h.Submit(SensorGroup(2));
    l.h.Submit(GoCommand());
    l.h.Submit(Speed(5, 127));
    uint16_t seen = 0;
    for (int i = 0; i < 4000; ++i) {
        l.Step();
        seen |= static_cast<uint16_t>(l.h.host.image->sensorGroups[1] << 8 |
                                      l.h.host.image->sensorGroups[2]);
    }
    EXPECT_EQ(seen, 0xFFFF);
    l.ExpectCleanLine();
}

}  // namespace
}  // namespace tamo::m6050::test
