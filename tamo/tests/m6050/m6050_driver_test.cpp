// The 6050 driver on a recording host with a made-up clock: the open, the bytes of each
// control, the direction kept by toggling, the pacing, turnout pulses, Stop and the s88 cycle.
#include <gtest/gtest.h>

#include <map>

#include "lane_queue.h"
#include "m6050_test_support.h"

namespace tamo::m6050::test {
namespace {

TEST(M6050Driver, OpensWithTheResetModeAndAReadOfModuleOne) {
    Harness h;
    h.Start();
    h.Advance(150);
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, WireOf(ResetMode{true}));
    EXPECT_EQ(sent[1].bytes, WireOf(ReadModule{1}));
    // The reset mode is a command like any other: the gap follows it.
    EXPECT_GE(sent[1].at, sent[0].at + 100 + 4);
    EXPECT_EQ(h.driver.State(), OpenState::Pending);
    h.Feed({0x80, 0x01});
    EXPECT_EQ(h.driver.State(), OpenState::Ready);
    // Module 1 is in the image; the track power is unknown, so Go is not shown.
    EXPECT_EQ(h.host.image->sensorGroups[1], 0x80);
    EXPECT_EQ(h.host.image->sensorGroups[2], 0x01);
    EXPECT_EQ(h.host.image->state, TAMO_STATE_STOPPED);
}

TEST(M6050Driver, AnInterfaceThatDoesNotAnswerFailsTheOpen) {
    Harness h;
    h.Start();
    h.Advance(200);
    EXPECT_EQ(h.driver.State(), OpenState::Pending);
    h.Feed({0x00});  // half an answer, then nothing
    h.Advance(2000);
    EXPECT_EQ(h.driver.State(), OpenState::Failed);
    EXPECT_EQ(h.driver.FailureCode(), TAMO_E_NO_RESPONSE);
    EXPECT_NE(h.driver.FailureText().find("2400 baud"), std::string::npos);
    EXPECT_EQ(h.host.garbage, 1u);
    // It asked again while the interface might still be starting, for at most 1.6 s.
    auto sent = h.Sent();
    EXPECT_GE(sent.size(), 6u);
    EXPECT_LE(sent.back().at, 1000 + 1600 + 400u);
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].bytes, i % 2 == 0 ? WireOf(ResetMode{true}) : WireOf(ReadModule{1})) << i;
}

TEST(M6050Driver, AnInterfaceStillStartingIsAskedAgain) {
    Harness h;
    h.Start();
    h.Advance(900);  // no answer to the first reads
    EXPECT_EQ(h.driver.State(), OpenState::Pending);
    // The next read's answer comes.
    for (int i = 0; i < 400 && h.driver.State() == OpenState::Pending; ++i) {
        auto sent = h.Sent();
        if (!sent.empty() && sent.back().bytes == WireOf(ReadModule{1})) h.Feed({0x00, 0x00});
        h.Advance(1);
    }
    EXPECT_EQ(h.driver.State(), OpenState::Ready);
    EXPECT_EQ(h.driver.MissedAnswers(), 2u);  // reads at 105 and 434 ms went unanswered
}

// What each control puts on the line, from a loco never driven before.
TEST(M6050Driver, ControlsAsInterfaceCommands) {
    struct Case {
        const char* name;
        std::vector<Command> controls;
        std::vector<Bytes> wire;
    };
    const std::vector<Case> cases = {
        {"start-up: speed 0 and functions 0 toggle nothing",
         {Speed(10, 0), Functions(10, 0)},
         {{0x00, 0x0A}, {0x40, 0x0A}}},
        {"speed 64 is step 7", {Speed(5, 64)}, {{0x07, 0x05}}},
        {"full speed with the light",
         {Functions(5, 1), Speed(5, 127)},
         {{0x10, 0x05}, {0x40, 0x05}, {0x1E, 0x05}}},
        {"first drive backwards: stop, toggle, speed",
         {Speed(7, -20)},
         {{0x00, 0x07}, {0x0F, 0x07}, {0x03, 0x07}}},
        {"the same step again sends nothing", {Speed(7, 10), Speed(7, 18)}, {{0x02, 0x07}}},
        {"F1 and F3 on a function decoder, no speed before them",
         {Functions(12, 0x0A)},
         {{0x45, 0x0C}}},
        {"unchanged functions send nothing", {Functions(12, 0), Functions(12, 0)}, {{0x40, 0x0C}}},
        {"a stop always goes out, held or not",
         {Speed(7, 10), Speed(7, 0), Speed(7, 0)},
         {{0x02, 0x07}, {0x00, 0x07}, {0x00, 0x07}}},
        {"loco 80 is 80, never 0", {Speed(80, 127)}, {{0x0E, 0x50}}},
        {"turnout 256 thrown, then its off", {Turnout(256, 3, 250)}, {{0x22, 0x00}, {0x20}}},
        {"turnout 1 straight, then its off", {Turnout(1, 2)}, {{0x21, 0x01}, {0x20}}},
        {"go and stop", {GoCommand(), StopCommand()}, {{0x60}, {0x61}}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.Open();
        for (const Command& control : c.controls) {
            h.Submit(control);
            h.Advance(400);
        }
        h.Advance(1000);
        EXPECT_EQ(Harness::BytesOf(h.Sent()), c.wire) << c.name;
        EXPECT_TRUE(h.host.failures.empty()) << c.name;
    }
}

// The program's speed keys: only a change of sign toggles, always as stop, toggle, speed.
TEST(M6050Driver, DirectionAcrossSignChangesStopAndStartUp) {
    Harness h;
    h.Open();
    auto wire = [&](const std::vector<Command>& controls) {
        for (const Command& c : controls) {
            h.Submit(c);
            h.Advance(500);
        }
        return Harness::BytesOf(h.Sent());
    };
    const Bytes stop{0x00, 0x03}, toggle{0x0F, 0x03}, step1{0x01, 0x03};
    // Start-up: speed 0 of a loco never driven toggles nothing; it is taken as forward.
    EXPECT_EQ(wire({Speed(3, 0)}), (std::vector<Bytes>{stop}));
    EXPECT_TRUE(h.driver.Forward(3));
    EXPECT_EQ(wire({Speed(3, 1)}), (std::vector<Bytes>{step1}));
    // +1 then PgDn gives -1: one change of sign, one toggle.
    EXPECT_EQ(wire({Speed(3, -1)}), (std::vector<Bytes>{stop, toggle, step1}));
    EXPECT_FALSE(h.driver.Forward(3));
    EXPECT_EQ(wire({Speed(3, -9), Speed(3, -10)}), (std::vector<Bytes>{{0x02, 0x03}}));
    // Speed 0 keeps the direction; the next negative speed does not toggle.
    EXPECT_EQ(wire({Speed(3, 0), Speed(3, -1)}), (std::vector<Bytes>{stop, step1}));
    EXPECT_FALSE(h.driver.Forward(3));
    // Stop and Go leave the believed direction as it is.
    EXPECT_EQ(wire({StopCommand(), GoCommand(), Speed(3, -1), Speed(3, 1)}),
              (std::vector<Bytes>{{0x61}, {0x60}, stop, toggle, step1}));
    EXPECT_TRUE(h.driver.Forward(3));
    // Back and forth: every change of sign toggles once, never two toggles in a row.
    EXPECT_EQ(wire({Speed(3, -1), Speed(3, 1), Speed(3, -1)}),
              (std::vector<Bytes>{stop, toggle, step1, stop, toggle, step1, stop, toggle, step1}));
    EXPECT_FALSE(h.driver.Forward(3));
}

TEST(M6050Driver, NeverTwoTogglesInARowToOneAddress) {
    Harness h;
    h.Open();
    // Quick sign changes on two locos, with the light switched in between.
    for (int i = 0; i < 12; ++i) {
        h.Submit(Speed(4, (i % 2) ? 30 : -30));
        h.Submit(Speed(9, (i % 3) ? -5 : 5));
        h.Submit(Functions(4, static_cast<uint32_t>(i % 2)));
        h.Advance(37);
    }
    h.Advance(5000);
    std::map<uint8_t, uint8_t> last;  // address -> last command byte
    uint32_t toggles = 0;
    for (const TimedCommand& c : h.Sent()) {
        if (c.bytes.size() != 2 || c.bytes[0] > 31) continue;
        bool toggle = (c.bytes[0] & 0x0F) == kToggle;
        if (toggle) {
            ++toggles;
            ASSERT_TRUE(last.count(c.bytes[1]));
            EXPECT_EQ(last[c.bytes[1]] & 0x0F, 0) << "a toggle follows a stop";
        }
        last[c.bytes[1]] = c.bytes[0];
    }
    EXPECT_GT(toggles, 2u);
    // What the driver believes matches the sign the program last sent.
    EXPECT_EQ(h.driver.Forward(4), h.host.image->locos[4].speed > 0);
    EXPECT_EQ(h.driver.Forward(9), h.host.image->locos[9].speed > 0);
}

TEST(M6050Driver, PacingBetweenBytesAndBetweenCommands) {
    DriverOptions o;
    Harness h(Quiet(o));
    h.Open();
    h.Advance(20);
    for (uint32_t a = 1; a <= 6; ++a) h.Submit(Speed(a, 50));
    h.Advance(2000);
    const Millis byteMs = 5;  // 4.58 ms at 2400 baud, rounded up
    auto commands = h.Sent();
    ASSERT_EQ(commands.size(), 6u);
    const auto& w = h.host.stream;
    for (size_t i = 1; i < commands.size(); ++i) {
        // The gap after the previous command's last byte, plus that byte's own time.
        size_t second = w.size() - 2 * (commands.size() - i) - 1;
        Millis previousLast = w[second].at;
        EXPECT_GE(commands[i].at, previousLast + byteMs - 1 + o.commandGap) << i;
        EXPECT_LE(commands[i].at, previousLast + byteMs + o.commandGap) << i;
    }
    // Inside a command: the first byte's time and the pause.
    for (size_t i = w.size() - 12; i < w.size(); i += 2) {
        EXPECT_GE(w[i + 1].at - w[i].at, 9u);
        EXPECT_LE(w[i + 1].at - w[i].at, 10u);
    }
}

TEST(M6050Driver, OneSolenoidAtATimeEachSwitchedOff) {
    Harness h;
    h.Open();
    h.Submit(GoCommand());
    for (uint32_t n = 1; n <= 5; ++n) h.Submit(Turnout(n, 3));
    h.Advance(3000);
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 11u);
    bool on = false;
    for (size_t i = 1; i < sent.size(); ++i) {
        if (sent[i].bytes[0] == kTurnoutRed) {
            EXPECT_FALSE(on) << "a second solenoid on at " << i;
            on = true;
            // The off after the on-time (150 ms from the end of the on).
            ASSERT_EQ(sent[i + 1].bytes, WireOf(SolenoidOff{}));
            EXPECT_GE(sent[i + 1].at, sent[i].at + 9 + 4 + 150);
            EXPECT_LE(sent[i + 1].at, sent[i].at + 9 + 4 + 152);
        } else if (sent[i].bytes[0] == kSolenoidOff) {
            on = false;
            if (i + 1 < sent.size()) {
                EXPECT_GE(sent[i + 1].at, sent[i].at + 104);
            }
        }
    }
    EXPECT_FALSE(on);
}

TEST(M6050Driver, LocoCommandsGoDuringAnOnTime) {
    Harness h;
    h.Open();
    h.Submit(Turnout(9, 3, 400));
    h.Submit(Speed(3, 30));
    h.Advance(1000);
    EXPECT_EQ(Harness::BytesOf(h.Sent()), (std::vector<Bytes>{{0x22, 0x09}, {0x04, 0x03}, {0x20}}));
}

// A key that comes late in an on-time would hold the off behind its command and its gap: it
// waits for the off, which goes at its time.
TEST(M6050Driver, ALocoKeyLateInAnOnTimeWaitsForTheOff) {
    Harness h;
    h.Open();
    h.Submit(GoCommand());
    h.Advance(200);
    h.Sent();
    h.Submit(Turnout(9, 3));  // on-time 150
    h.Advance(140);
    h.Submit(Speed(3, 30));
    h.Advance(600);
    auto sent = h.Sent();
    ASSERT_EQ(Harness::BytesOf(sent), (std::vector<Bytes>{{0x22, 0x09}, {0x20}, {0x04, 0x03}}));
    EXPECT_LE(sent[1].at, sent[0].at + 9 + 4 + 152);
    EXPECT_GE(sent[2].at, sent[1].at + 4 + 100);
}

TEST(M6050Driver, StopGoesAheadAndASolenoidThatIsOnGoesOffFirst) {
    Harness h;
    h.Open();
    h.Submit(GoCommand());
    h.Advance(200);
    h.Sent();
    h.Submit(Turnout(2, 3, 1000));
    h.Submit(Turnout(3, 3));
    h.Submit(Speed(5, 100));
    h.Advance(120);  // the first on is out, its solenoid is on
    h.Submit(StopCommand());
    h.Advance(2000);
    auto sent = h.Sent();
    auto wire = Harness::BytesOf(sent);
    // The locomotive went during the on-time; turnout 3 waited for the off.
    ASSERT_EQ(wire.size(), 4u);
    EXPECT_EQ(wire[0], (Bytes{0x22, 0x02}));
    EXPECT_EQ(wire[1], (Bytes{0x0B, 0x05}));
    EXPECT_EQ(wire[2], (Bytes{0x20}));  // cut short, well before its 1000 ms
    EXPECT_LT(sent[2].at, sent[0].at + 400);
    EXPECT_EQ(wire[3], (Bytes{0x61}));
    // No turnout command without track power: turnout 3, not yet on the wire, is dropped with
    // its command (the channel shows it as before); no station refused anything.
    ASSERT_EQ(h.host.dropped.size(), 1u);
    EXPECT_EQ(h.host.dropped[0].target, 3u);
    EXPECT_EQ(h.host.dropped[0].value, 3);
    EXPECT_TRUE(h.host.failures.empty());
    EXPECT_EQ(h.driver.TurnoutsHeld(), 0u);
    EXPECT_TRUE(h.driver.OutputsMaybeOn().empty());
    EXPECT_EQ(h.driver.Validate(Turnout(3, 3)), TAMO_E_REFUSED);
    // After Go turnouts go again.
    h.Submit(GoCommand());
    h.Submit(Turnout(3, 3));
    h.Advance(1000);
    EXPECT_EQ(Harness::BytesOf(h.Sent()), (std::vector<Bytes>{{0x60}, {0x22, 0x03}, {0x20}}));
}

TEST(M6050Driver, KeyRepeatBuildsNoBacklog) {
    Harness h;
    h.Open();
    h.Advance(20);
    // PgUp held: a key every 20 ms for 2.5 s, far more than the interface takes.
    Millis lastKey = 0;
    for (int32_t v = 1; v <= 125; ++v) {
        h.Submit(Speed(3, v));
        lastKey = h.now;
        h.Advance(20);
    }
    h.Advance(2000);
    auto sent = h.Sent();
    ASSERT_FALSE(sent.empty());
    // The last speed goes out within two command slots of the last key, not after a backlog.
    EXPECT_EQ(sent.back().bytes, (Bytes{0x0E, 0x03}));
    EXPECT_LE(sent.back().at, lastKey + Millis{2} * 115);
    // Fewer commands than keys: the queue replaced what had not gone out.
    EXPECT_LT(sent.size(), 30u);
}

TEST(M6050Driver, RangesAreCheckedAtTheCall) {
    Harness h;
    h.Open();
    EXPECT_EQ(h.driver.Validate(Speed(0, 10)), TAMO_E_RANGE);
    EXPECT_EQ(h.driver.Validate(Speed(256, 10)), TAMO_E_RANGE);
    EXPECT_EQ(h.driver.Validate(Speed(255, 10)), 0u);
    EXPECT_EQ(h.driver.Validate(Functions(1, 0x20)), TAMO_E_RANGE);
    EXPECT_EQ(h.driver.Validate(Turnout(257, 2)), TAMO_E_RANGE);
    EXPECT_EQ(h.driver.Validate(Turnout(256, 2, 2001)), TAMO_E_RANGE);
    EXPECT_EQ(h.driver.Validate(SensorGroup(62)), 0u);
    EXPECT_EQ(h.driver.Validate(SensorGroup(63)), TAMO_E_RANGE);
}

TEST(M6050Driver, SensorCycleReadsTheEnabledModules) {
    Harness h;
    h.Open();
    for (uint32_t g = 1; g <= 8; ++g) h.Submit(SensorGroup(g));
    h.Advance(100);  // the command gap after the open's answer
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, WireOf(ReadModules{4}));
    // Nothing else goes while the answer is on its way.
    h.Submit(GoCommand());
    h.Advance(30);
    EXPECT_TRUE(h.Sent().empty());
    // The whole answer arrives at once (a pseudo-terminal, a USB adapter), 30 ms after the
    // read: the line needs 41 ms for the read and its 8 bytes, then the gap follows.
    h.Feed({0x80, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x01});
    EXPECT_EQ(h.host.image->sensorGroups[1], 0x80);
    EXPECT_EQ(h.host.image->sensorGroups[5], 0x40);
    EXPECT_EQ(h.host.image->sensorGroups[8], 0x01);
    h.Advance(110);
    EXPECT_TRUE(h.Sent().empty());
    h.Advance(5);
    EXPECT_EQ(Harness::BytesOf(h.Sent()), (std::vector<Bytes>{{0x60}}));
    EXPECT_GE(h.host.stream.back().at, sent[0].at + 42 + 100);
    // A steady round every 300 ms, each read counted as monitoring.
    Millis first = sent[0].at;
    std::vector<Millis> reads = {first};
    for (int round = 0; round < 4; ++round) {
        h.Advance(300);
        for (const TimedCommand& c : h.Sent()) {
            ASSERT_EQ(c.bytes, WireOf(ReadModules{4}));
            reads.push_back(c.at);
            h.Feed(Bytes(8, 0x00));
        }
    }
    ASSERT_EQ(reads.size(), 5u);
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i] - reads[i - 1], 300u);
    EXPECT_EQ(h.host.monitoring, 5u);
    EXPECT_EQ(h.host.image->sensorGroups[1], 0x00);
}

// A sweep while four modules are read every round: each answer arrives at once, right after
// its read. No byte goes while an answer is on the line by the rate, the gap follows every
// read as every command, and no off waits behind a read.
TEST(M6050Driver, ReadsDuringASweepHoldNoOffAndEveryCommandHasItsGap) {
    Harness h;
    h.Open();
    h.Submit(GoCommand());
    for (uint32_t g = 1; g <= 8; ++g) h.Submit(SensorGroup(g));
    for (uint32_t n = 1; n <= 12; ++n) h.Submit(Turnout(n, 3));
    size_t answered = h.host.stream.size();
    for (int i = 0; i < 1200; ++i) {
        h.Advance(5);
        for (; answered < h.host.stream.size(); ++answered)
            if (h.host.stream[answered].byte == 0x84) h.Feed(Bytes(8, 0x00));
    }
    auto sent = h.Sent();
    const double byteMs = 11.0 * 1000 / 2400;
    size_t ons = 0, reads = 0;
    for (size_t i = 0; i + 1 < sent.size(); ++i) {
        const Bytes& b = sent[i].bytes;
        double lineMs = static_cast<double>(b.size()) * byteMs + (b.size() == 2 ? 4 : 0);
        if (b == WireOf(ReadModules{4})) {
            ++reads;
            lineMs += 8 * byteMs;  // the answer
        }
        EXPECT_GE(static_cast<double>(sent[i + 1].at), sent[i].at + lineMs + 100 - 1) << i;
        if (b[0] == kTurnoutRed) {
            ++ons;
            ASSERT_EQ(sent[i + 1].bytes, WireOf(SolenoidOff{})) << i;
            EXPECT_LE(sent[i + 1].at, sent[i].at + 9 + 4 + 152) << i;
        }
    }
    EXPECT_EQ(ons, 12u);
    EXPECT_GT(reads, 5u);
}

TEST(M6050Driver, AFewFarModulesAreReadOneByOne) {
    Harness h;
    h.Open();
    h.Submit(SensorGroup(39));  // module 20
    h.Submit(SensorGroup(61));  // module 31
    h.Advance(100);
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, WireOf(ReadModule{20}));
    h.Feed({0x01, 0x02});
    h.Advance(120);
    sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, WireOf(ReadModule{31}));
    h.Feed({0x03, 0x04});
    EXPECT_EQ(h.host.image->sensorGroups[39], 0x01);
    EXPECT_EQ(h.host.image->sensorGroups[40], 0x02);
    EXPECT_EQ(h.host.image->sensorGroups[61], 0x03);
    EXPECT_EQ(h.host.image->sensorGroups[62], 0x04);
}

TEST(M6050Driver, ReadsAndCommandsTakeTurns) {
    Harness h;
    h.Open();
    h.Submit(SensorGroup(1));
    for (uint32_t a = 1; a <= 8; ++a) h.Submit(Speed(a, 20));
    size_t answered = h.host.stream.size();
    for (int i = 0; i < 400; ++i) {
        h.Advance(5);
        for (; answered < h.host.stream.size(); ++answered)
            if (h.host.stream[answered].byte == 0x81) h.Feed({0x00, 0x00});
    }
    std::vector<Bytes> wire = Harness::BytesOf(h.Sent());
    // Never two reads in a row while commands wait.
    size_t lastSpeed = 0;
    for (size_t i = 0; i < wire.size(); ++i)
        if (wire[i].size() == 2) lastSpeed = i;
    for (size_t i = 1; i <= lastSpeed; ++i)
        EXPECT_FALSE(wire[i] == WireOf(ReadModules{1}) && wire[i - 1] == WireOf(ReadModules{1}))
            << i;
    EXPECT_EQ(std::count_if(wire.begin(), wire.end(), [](const Bytes& b) { return b.size() == 2; }),
              8);
}

TEST(M6050Driver, AMissingAnswerIsGivenUpAndTheCycleGoesOn) {
    Harness h;
    h.Open();
    h.Submit(SensorGroup(1));
    h.Advance(100);
    ASSERT_EQ(h.Sent().size(), 1u);
    h.Feed({0xFF});  // one byte of two, then silence
    h.Advance(400);
    EXPECT_EQ(h.driver.MissedAnswers(), 1u);
    EXPECT_EQ(h.host.garbage, 1u);
    EXPECT_TRUE(h.host.failures.empty());
    // Its late second byte is no answer to the next read: the line is out of step, so the
    // open runs again (a fresh driver) and this one sends nothing more.
    size_t written = h.host.stream.size();
    h.Feed({0xFF});
    EXPECT_EQ(h.host.garbage, 2u);
    EXPECT_FALSE(h.driver.CanAccept());
    h.Advance(150);
    EXPECT_EQ(h.host.restarts, 0u);  // not before the line is quiet
    h.Advance(100);
    EXPECT_EQ(h.host.restarts, 1u);
    h.Advance(1000);
    EXPECT_EQ(h.host.stream.size(), written);
    EXPECT_EQ(h.host.image->state & TAMO_STATE_STOPPED, TAMO_STATE_STOPPED);
}

TEST(M6050Driver, CloseSwitchesTheSolenoidOff) {
    Harness h;
    h.Open();
    h.Submit(Turnout(4, 3, 500));
    h.Advance(50);
    h.driver.BeginClose(h.host, h.now);
    EXPECT_FALSE(h.driver.Closed());
    h.Advance(1000);
    EXPECT_TRUE(h.driver.Closed());
    EXPECT_EQ(Harness::BytesOf(h.Sent()), (std::vector<Bytes>{{0x22, 0x04}, {0x20}}));
}

// The close runs short in a sweep: the solenoid that is on goes off at once, the turnouts the
// driver holds are dropped and nothing else goes on.
TEST(M6050Driver, OffsOnlyEndsASweepWithTheOffOfTheSolenoidOn) {
    Harness h;
    h.Open();
    h.Submit(GoCommand());
    for (uint32_t n = 1; n <= 6; ++n) h.Submit(Turnout(n, 3, 1000));
    h.Advance(400);
    std::vector<Bytes> before = Harness::BytesOf(h.Sent());
    ASSERT_EQ(before.back(), (Bytes{kTurnoutRed, 0x01}));
    const uint32_t held = h.driver.TurnoutsHeld();
    ASSERT_GT(held, 0u);
    h.queue.clear();  // the channel drops what it still queues
    h.driver.OffsOnly(h.host, h.now);
    h.driver.BeginClose(h.host, h.now);
    const Millis cut = h.now;
    h.Advance(2000);
    EXPECT_TRUE(h.driver.Closed());
    EXPECT_EQ(h.driver.TurnoutsHeld(), 0u);
    EXPECT_TRUE(h.driver.OutputsMaybeOn().empty());
    auto after = h.Sent();
    ASSERT_EQ(Harness::BytesOf(after), (std::vector<Bytes>{{kSolenoidOff}}));
    EXPECT_LE(after[0].at, cut + 100);       // the gap after the on at most, not its 1000 ms
    EXPECT_EQ(h.host.dropped.size(), held);  // the turnouts the driver held
}

TEST(M6050Driver, EveryCommandTakenIsSentOrPurged) {
    Harness h;
    h.Open();
    std::vector<Command> controls = {
        GoCommand(),      // sent
        Speed(3, 40),     // sent (one interface command)
        Speed(3, 41),     // the same step: merged, nothing goes out
        Speed(3, -41),    // sent (three interface commands, one command)
        Functions(3, 0),  // sent (F1..F4 never sent before)
        Functions(3, 0),  // nothing changes: merged
        Turnout(1, 3),    // sent
        StopCommand(),    // sent
        Turnout(2, 3,
                0),  // taken before the driver had the Stop? refused (purged) or at the call
    };
    uint32_t taken = 0;
    for (const Command& c : controls) {
        if (h.driver.Validate(c) != 0) continue;
        h.Submit(c);
        ++taken;
        h.Advance(400);
    }
    h.Advance(2000);
    EXPECT_EQ(h.host.sent, 6u);
    EXPECT_EQ(h.host.purged, 2u);
    EXPECT_EQ(taken, 8u);  // the turnout after the Stop is refused at the call
}

TEST(M6050Driver, WithoutSensorsModuleOneIsReadNowAndThenAndNotShown) {
    Harness h(DriverOptions{});
    h.Open({0x00, 0x00});
    EXPECT_EQ(h.driver.SilenceBound(), 3u * (1000 + 14 + 200));
    h.Advance(990);
    EXPECT_TRUE(h.Sent().empty());
    h.Advance(20);
    auto sent = h.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, WireOf(ReadModule{1}));
    EXPECT_EQ(h.host.monitoring, 1u);
    h.Feed({0xFF, 0xFF});
    EXPECT_EQ(h.driver.LastHeard(), h.now);
    EXPECT_EQ(h.host.image->sensorGroups[1], 0x00);
    EXPECT_EQ(h.host.image->sensorGroups[2], 0x00);
    h.Advance(1000);
    EXPECT_EQ(h.Sent().size(), 1u);
}

TEST(M6050Driver, SilentOnlyWhileReadsGoUnanswered) {
    Harness h;
    h.Open();
    EXPECT_EQ(h.driver.SilenceBound(), 0u);  // no sensors and no keep-alive: nothing to hear
    h.Submit(SensorGroup(1));
    h.Submit(SensorGroup(8));  // modules 1..4: a read of 9 bytes, 41 ms at 2400 baud
    Millis bound = h.driver.SilenceBound();
    EXPECT_EQ(bound, 3u * (300 + 42 + 200));
    EXPECT_EQ(h.driver.LastHeard(), h.now);
    h.Advance(100);
    h.Feed(Bytes(8, 0x00));
    EXPECT_EQ(h.driver.LastHeard(), h.now);
}

TEST(M6050Driver, AFreshDriverBelievesTheImage) {
    // Opened again on a channel whose image shows loco 6 backwards and turnout 9 thrown.
    Harness h;
    h.host.image->locos[6] = {-50, 1};
    h.host.image->turnouts[9] = 3;
    h.Open();
    EXPECT_FALSE(h.driver.Forward(6));
    EXPECT_TRUE(h.driver.Forward(7));
    h.Submit(GoCommand());
    h.Submit(Speed(6, -55));  // the same direction: no toggle; the first speed goes in full
    h.Advance(200);
    h.Submit(Speed(6, -80));
    h.Advance(200);
    h.Submit(Speed(6, 80));
    h.Advance(1000);
    EXPECT_EQ(Harness::BytesOf(h.Sent()),
              (std::vector<Bytes>{
                  {0x60}, {0x16, 0x06}, {0x19, 0x06}, {0x10, 0x06}, {0x1F, 0x06}, {0x19, 0x06}}));
}

// Opened again after a slow answer, a hang or a lost line, nothing proves the power off: the
// state stays what was last sent (Go here), and only a first open starts at Stop.
TEST(M6050Driver, OpenedAgainTheStateStaysWhatWasLastSent) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before);
        Harness h;
        h.host.openedBefore = before;
        h.host.image->state = 0;  // Go, as the earlier driver last sent it
        h.Open();
        EXPECT_EQ(h.host.image->state, before ? 0u : TAMO_STATE_STOPPED);
    }
    // A Stop that was sent stays a Stop.
    Harness h;
    h.host.openedBefore = true;
    h.host.image->state = TAMO_STATE_STOPPED;
    h.Open();
    EXPECT_EQ(h.host.image->state, TAMO_STATE_STOPPED);
}

TEST(M6050Driver, StrayBytesAreCountedAndTheOpenRunsAgain) {
    Harness h;
    h.Start();
    h.Feed({0x55});  // before the open's read: only counted
    EXPECT_EQ(h.host.garbage, 1u);
    EXPECT_EQ(h.host.restarts, 0u);
    h.Advance(300);
    h.Feed({0x00, 0x00});
    ASSERT_EQ(h.driver.State(), OpenState::Ready);
    // A turnout in hand when the noise comes still gets its off before the open runs again.
    h.Submit(Turnout(4, 3));
    h.Advance(20);
    h.Feed({0x01, 0x02, 0x03});
    EXPECT_EQ(h.host.garbage, 4u);
    h.Advance(1000);
    EXPECT_EQ(h.host.restarts, 1u);
    EXPECT_EQ(Harness::BytesOf(h.Sent()).back(), WireOf(SolenoidOff{}));
}

TEST(M6050Driver, TheFasterLineTakesTheSameBytesSooner) {
    DriverOptions o;
    o.baud = 19200;
    Harness h(Quiet(o));
    EXPECT_EQ(h.driver.ByteMicros(), 572u);
    h.Open();
    h.Submit(Speed(5, 64));
    h.Advance(200);
    const auto& w = h.host.stream;
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[w.size() - 2].byte, 0x07);
    EXPECT_EQ(w.back().byte, 0x05);
    EXPECT_EQ(w.back().at - w[w.size() - 2].at, 5u);  // 0.57 ms and the 4 ms pause
}

// The queue in lanes, as the channel hands it over: a speed key during a sweep of turnouts is
// taken beside the turnout waiting for the solenoid, and goes out after the off in hand and
// the gap, before the next turnout's on.
TEST(M6050Driver, ASpeedKeyDuringASweepWaitsForOneSolenoidAtMost) {
    Harness h;
    h.Open();
    h.Submit(GoCommand());
    h.Advance(200);
    h.Sent();
    tamo::test::LaneQueue lanes;
    auto pass = [&](Millis ms) {
        Millis end = h.now + ms;
        while (h.now < end) {
            lanes.Hand(h.driver, h.host, h.now);
            Millis want = h.driver.Tick(h.host, h.now);
            lanes.Hand(h.driver, h.host, h.now);
            h.now = std::min(end, std::max(want, h.now + 1));
        }
    };
    for (uint32_t n = 1; n <= 20; ++n) lanes.Submit(*h.host.image, Turnout(n, 3));
    pass(400);
    EXPECT_FALSE(h.driver.CanAcceptLane(Lane::Turnout));
    EXPECT_TRUE(h.driver.CanAcceptLane(Lane::Loco));
    EXPECT_GE(h.driver.TurnoutsHeld(), 1u);
    h.Sent();
    // Keys at every phase of the turnouts' slots.
    DriverOptions o;
    for (int k = 0; k < 12; ++k) {
        int32_t v = k % 2 == 0 ? 30 : 60;
        lanes.Submit(*h.host.image, Speed(3, v));
        Millis key = h.now;
        Bytes speed = WireOf(LocoSpeed{3, StepOfSpeed(static_cast<uint32_t>(v)), false});
        size_t from = h.host.stream.size();
        std::vector<TimedCommand> sent;
        while (h.now < key + 1000 &&
               std::none_of(sent.begin(), sent.end(),
                            [&](const TimedCommand& c) { return c.bytes == speed; })) {
            pass(1);
            sent =
                Split({h.host.stream.begin() + static_cast<ptrdiff_t>(from), h.host.stream.end()});
        }
        ASSERT_FALSE(sent.empty()) << k;
        EXPECT_EQ(sent.back().bytes, speed) << k;
        // One command slot at most: the solenoid's on-time, the gap and the line.
        EXPECT_LE(sent.back().at, key + o.pulses.defaultOnTime + o.commandGap + 20) << k;
        // Before it, at most the off of the solenoid in hand, no turnout's on.
        for (size_t i = 0; i + 1 < sent.size(); ++i)
            EXPECT_EQ(sent[i].bytes, WireOf(SolenoidOff{})) << k;
        pass(static_cast<Millis>(17 + 29 * k % 90));
    }
}

}  // namespace
}  // namespace tamo::m6050::test
