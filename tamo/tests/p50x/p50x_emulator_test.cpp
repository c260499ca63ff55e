// The driver against the emulated Intellibox, bytes carried in memory by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "p50x_test_support.h"
#include "tamo.h"

namespace tamo::test {
namespace {

TEST(P50xWithEmulator, OpensInMixedModeAndLeavesItSoAtClose) {
    MemoryLine line;
    line.Open();
    ASSERT_EQ(line.driver.State(), OpenState::Ready) << line.driver.FailureText();
    EXPECT_EQ(line.station.CurrentMode(), P50xStation::Mode::Mixed);
    line.driver.BeginClose(line.host, line.now);
    line.Shuttle();
    line.Run(50);
    EXPECT_TRUE(line.driver.Closed());
    EXPECT_EQ(line.station.CurrentMode(), P50xStation::Mode::Mixed);
    EXPECT_EQ(line.host.garbage, 0u);
    EXPECT_TRUE(line.host.failures.empty());
}

// From mixed mode the open waits only for answers, never for time: at the line rate it takes
// just the bytes' own time. The settings asked after it still reach the station.
TEST(P50xWithEmulator, OpenFromMixedModeNeedsOnlyAnswers) {
    MemoryLine line;
    std::vector<std::string> log;
    line.station.SetCommandLog(
        [&](std::span<const uint8_t>, const std::string& text) { log.push_back(text); });
    line.driver.Start(line.host, line.now);
    line.Shuttle();
    ASSERT_EQ(line.driver.State(), OpenState::Ready) << line.driver.FailureText();
    EXPECT_EQ(line.station.CurrentMode(), P50xStation::Mode::Mixed);
    line.Run(100);
    EXPECT_TRUE(line.driver.CanAccept());
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& t) {
        return t.find("RT 255") != std::string::npos;
    }));
    EXPECT_EQ(line.host.garbage, 0u);
    EXPECT_TRUE(line.host.failures.empty());
}

TEST(P50xWithEmulator, OpensAStationAlreadyInP50xOnlyMode) {
    P50xStation::Options o;
    o.mode = P50xStation::Mode::P50XOnly;
    MemoryLine line({}, o);
    line.Open();
    EXPECT_EQ(line.driver.State(), OpenState::Ready) << line.driver.FailureText();
}

TEST(P50xWithEmulator, RefusesAStationWithoutP50x) {
    P50xStation::Options o;
    o.mode = P50xStation::Mode::P50Only;
    MemoryLine line({}, o);
    line.Open();
    line.Run(400);
    ASSERT_EQ(line.driver.State(), OpenState::Failed);
    EXPECT_NE(line.driver.FailureText().find("enable P50X"), std::string::npos);
}

TEST(P50xWithEmulator, ControlsReachTheLayout) {
    MemoryLine line;
    line.Open();
    line.Submit(Go());
    line.Submit(Speed(3, -40));
    line.Submit(Functions(3, 0x01 | 0x04));
    line.Submit(Turnout(12, true));
    line.Submit(Turnout(13, false, 300));
    line.Run(400);
    EXPECT_TRUE(line.layout.PowerOn());
    EXPECT_EQ(line.layout.Loco(3).speed, 41);  // the station's speed byte for step 40
    EXPECT_FALSE(line.layout.Loco(3).forward);
    EXPECT_EQ(line.layout.Loco(3).functions, 0x05u);
    EXPECT_TRUE(line.layout.TurnoutThrown(12));
    EXPECT_FALSE(line.layout.TurnoutThrown(13));
    line.Submit(Stop());
    line.Run(300);
    EXPECT_FALSE(line.layout.PowerOn());
    EXPECT_EQ(line.host.image->state, TAMO_STATE_STOPPED);
    EXPECT_TRUE(line.host.failures.empty());
    EXPECT_EQ(line.host.garbage, 0u);
}

TEST(P50xWithEmulator, ChangesMadeAtTheStationReachTheImage) {
    MemoryLine line;
    line.Open();
    line.host.image->turnouts[5] = 2;  // this program set 5 straight
    line.Submit(Turnout(5, false));
    line.Run(300);
    line.layout.SetTurnout(5, true, kOriginKeys);
    line.layout.SetLocoSpeed(7, -30, kOriginKeys);
    line.layout.SetLocoFunctions(7, 0x01, kOriginKeys);
    line.layout.Halt(kOriginKeys);
    line.Run(300);
    EXPECT_EQ(line.host.image->turnouts[5], 1);     // thrown, and no longer "set from here"
    EXPECT_EQ(line.host.image->locos[7].speed, 0);  // halt stopped it
    EXPECT_EQ(line.host.image->locos[7].functions, 1u);
    EXPECT_EQ(line.host.image->state, TAMO_STATE_HALTED);
    line.layout.SetPower(false, kOriginKeys);
    line.Run(300);
    EXPECT_EQ(line.host.image->state, TAMO_STATE_STOPPED);
}

TEST(P50xWithEmulator, TrainsMoveTheSensorsOfEnabledGroups) {
    MemoryLine line;
    line.Open();
    line.Submit(SensorGroup(1));
    line.Submit(SensorGroup(2));
    line.layout.SetInput(9, true, kOriginKeys);
    line.Run(300);
    EXPECT_EQ(line.host.image->sensorGroups[2], 0x80);
    line.Submit(Speed(16, 127));  // starts on input 1
    line.Run(250);
    EXPECT_EQ(line.host.image->sensorGroups[1], 0x80);
    line.Run(500);
    EXPECT_EQ(line.host.image->sensorGroups[1], 0x40);
    line.Run(4000);  // eight inputs further on
    EXPECT_EQ(line.host.image->sensorGroups[1], 0x00);
    EXPECT_EQ(line.host.image->sensorGroups[2], 0x80 | 0x40);
}

TEST(P50xWithEmulator, ATurnoutSweepGetsThroughAFullFifo) {
    P50xStation::Options o;
    o.turnoutDrainMillis = 20;  // slower than the line: the FIFO fills
    MemoryLine line({}, o);
    line.Open();
    for (uint32_t n = 1; n <= 64; ++n) line.Submit(Turnout(n, true));
    line.Run(5000);
    for (uint32_t n = 1; n <= 64; ++n) EXPECT_TRUE(line.layout.TurnoutThrown(n)) << n;
    EXPECT_TRUE(line.host.failures.empty());
}

// A sweep on a station whose FIFO puts one turnout command on the rails every 25 ms: paced
// to it, each coil is on at the rails for about its on-time, never much longer, a few at once.
TEST(P50xWithEmulator, ASweepIsPacedToTheFifo) {
    P50xStation::Options o;
    o.turnoutDrainMillis = 25;
    MemoryLine line({}, o);
    line.Open();
    line.layout.Outputs().ResetStatistics();
    const Millis start = line.now;
    for (uint32_t n = 1; n <= 64; ++n) line.Submit(Turnout(n, true));
    line.Run(3000);
    const RailOutputs::Statistics& rails = line.layout.Outputs().Totals();
    EXPECT_EQ(rails.pulses, 64u);
    const Millis onTime = P50xDriver::Options{}.pulses.defaultOnTime;
    EXPECT_LE(rails.longestOn, onTime * 3 / 2);
    EXPECT_LE(rails.mostOnAtOnce, P50xDriver::Options{}.pulses.maxOn);
    for (const RailOutputs::Pulse& p : line.layout.Outputs().History())
        EXPECT_GE(p.Length(), onTime * 9 / 10) << p.number;
    // Pipelined: well under one switch after another (on, on-time, off).
    Millis lastOff = 0;
    for (const RailOutputs::Pulse& p : line.layout.Outputs().History())
        lastOff = std::max(lastOff, p.off);
    EXPECT_LT(lastOff - start, 64 * onTime / 2);
    EXPECT_TRUE(line.host.failures.empty());
}

TEST(P50xWithEmulator, GarbageIsDroppedAndTheAnswerStillFound) {
    MemoryLine line;
    line.Open();
    const uint8_t noise[] = {0x55, 0xEE};
    line.station.InjectOutput(noise);
    line.Submit(Turnout(1, true));
    line.Run(300);
    EXPECT_TRUE(line.layout.TurnoutThrown(1));
    EXPECT_EQ(line.host.garbage, 2u);
    EXPECT_TRUE(line.host.failures.empty());
}

TEST(P50xWithEmulator, ALostAnswerIsReportedAndTheLineRecovers) {
    P50xDriver::Options quiet;
    quiet.pollInterval = 1000000;
    MemoryLine line(quiet);
    line.Open();
    line.station.DropAnswers(1);
    line.Submit(Turnout(2, true));
    line.Run(1000);
    EXPECT_EQ(line.host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
    line.Submit(Turnout(3, true));
    line.Run(300);
    EXPECT_TRUE(line.layout.TurnoutThrown(3));
    EXPECT_EQ(line.host.failures.size(), 1u);
}

TEST(P50xWithEmulator, LostAnswersAmongPollsDoNotBreakTheSession) {
    MemoryLine line;
    line.Open();
    line.Submit(SensorGroup(1));
    for (uint32_t round = 0; round < 5; ++round) {
        line.station.DropAnswers(1);
        line.Run(700);
    }
    line.Submit(Turnout(9, true));
    line.layout.SetInput(3, true, kOriginKeys);
    line.layout.SetTurnout(10, true, kOriginKeys);
    line.Run(1500);
    EXPECT_TRUE(line.layout.TurnoutThrown(9));
    EXPECT_EQ(line.host.image->sensorGroups[1], 0x20);
    EXPECT_EQ(line.host.image->turnouts[10], 1);
    EXPECT_TRUE(line.driver.CanAccept());
}

TEST(P50xWithEmulator, ARestartOfTheStationIsSurvived) {
    MemoryLine line;
    line.Open();
    line.Run(300);
    line.station.Restart();
    ASSERT_EQ(line.station.CurrentMode(), P50xStation::Mode::Mixed);
    // Its break, a lone 00 nobody asked for, is a restart.
    for (int i = 0; i < 1000 && line.host.restarts == 0; ++i) line.Run(1, 1);
    ASSERT_EQ(line.host.restarts, 1u);
    EXPECT_GT(line.host.garbage, 0u);
    // As the channel does: a fresh driver runs the whole open on the same line.
    line.host.TakeBytes();
    line.driver = P50xDriver();
    line.driver.Start(line.host, line.now);
    line.Shuttle();
    line.Run(300);
    EXPECT_EQ(line.driver.State(), OpenState::Ready);
    EXPECT_EQ(line.station.CurrentMode(), P50xStation::Mode::Mixed);
    line.Submit(Turnout(3, true));
    line.Run(300);
    EXPECT_TRUE(line.layout.TurnoutThrown(3));
    EXPECT_TRUE(line.driver.CanAccept());
}

// A station that restarted while its break was lost on the line: the driver goes on as if
// nothing happened, and the station, back in its power-on mode (P50 and P50X), reads the next
// command as what it is. No other locomotive moves, as one would for a bare P50X command that
// the 6050 part read as its own.
TEST(P50xWithEmulator, AStationThatRestartedUnnoticedReadsTheNextCommandAsWhatItIs) {
    for (P50xStation::Mode mode : {P50xStation::Mode::Mixed, P50xStation::Mode::P50XOnly}) {
        P50xStation::Options o;
        o.mode = mode;  // the station's power-on mode
        MemoryLine line({}, o);
        line.Open();
        ASSERT_EQ(line.driver.State(), OpenState::Ready) << line.driver.FailureText();
        line.Run(300);
        line.station.Restart();
        line.station.TakeOutput();  // its break lost on the line
        line.Submit(Speed(196, 60));
        line.Submit(Speed(3, 60));
        line.Run(300);
        for (uint32_t a = 0; a <= 255; ++a) {
            if (a != 3 && a != 196) {
                EXPECT_EQ(line.layout.Loco(a).speed, 0) << "loco " << a;
            }
        }
        if (mode == P50xStation::Mode::Mixed) {
            EXPECT_NE(line.layout.Loco(3).speed, 0);  // read as what it is
        } else {
            EXPECT_EQ(line.layout.Loco(3).speed, 0);  // refused: the lead-in is no command there
        }
    }
}

TEST(P50xWithEmulator, RefusedCommandsAreReported) {
    MemoryLine line;
    line.Open();
    line.station.ForceStatus(0x0C, 1);
    line.Submit(Speed(3, 10));
    line.Run(50);
    EXPECT_EQ(line.host.failures, std::vector<uint32_t>{TAMO_E_REFUSED + 0x0C});
}

}  // namespace
}  // namespace tamo::test
