// The P50X driver against a recording host: what goes out for each call, answers injected by
// the test, time moved by hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "p50x_test_support.h"
#include "tamo.h"

namespace tamo::test {
namespace {

using p50x::Bytes;

class P50xDriverTest : public ::testing::Test {
  protected:
    void Answer(const Bytes& bytes) { driver.Receive(host, bytes, now); }
    // The writes since the last take run together, each command without the lead-in that goes
    // before it in the station's mixed mode (a bare byte, the way back's probe, stays as it is).
    Bytes TakeCommands() {
        Bytes out;
        for (const Bytes& w : host.TakeWrites())
            out.insert(out.end(), w.begin() + (!w.empty() && w[0] == p50x::kLeadIn ? 1 : 0),
                       w.end());
        return out;
    }
    void Pass(Millis ms) {
        Millis end = now + ms;
        while (now < end) {
            now = std::min(end, std::max(now + 1, driver.Tick(host, now)));
            if (now > end) now = end;
        }
        driver.Tick(host, now);
    }
    // The open against a station in its mixed mode, with the settings asked after it.
    void OpenReady(uint8_t status = 0x08) {
        driver.Start(host, now);
        ASSERT_EQ(host.TakeBytes(), Bytes{0xC4});
        Answer({0x12, 0x34});  // P50 "read module 4": P50 is on
        ASSERT_EQ(host.TakeBytes(), (Bytes{0x58, 0x0D}));
        Answer({0x0D, ']'});
        ASSERT_EQ(host.TakeBytes(), (Bytes{0x58, 0xA2}));
        Answer({status});
        ASSERT_EQ(driver.State(), OpenState::Ready);
        Pass(0);
        ASSERT_EQ(TakeCommands(), kSetup);
        Answer({'R', 'T', 0x0D, ']'});
        Answer({0x00, 0x10});
        Answer({0x00});  // XSensOff
        ASSERT_TRUE(driver.CanAccept());
        host.monitoring = 0;
    }
    // After the open: no CTS hold, the scan range asked, every input that is on reported.
    inline static const Bytes kSetup{'R', 'T', ' ', '2', '5', '5', 0x0D, 0x9C, 0x00, 0x99};
    // Sends a command the way the channel does: the image first, then Execute.
    Bytes Send(const Command& c) {
        EXPECT_EQ(driver.Validate(c), 0u);
        if (c.kind == Command::Kind::LocFunction)
            host.image->locos[c.target].functions = static_cast<uint32_t>(c.value);
        if (c.kind == Command::Kind::LocSpeed) host.image->locos[c.target].speed = c.value;
        if (c.kind == Command::Kind::Turnout)
            host.image->turnouts[c.target] = static_cast<uint8_t>(c.value);
        EXPECT_TRUE(driver.CanAccept());
        driver.Execute(host, c, now);
        return TakeCommands();
    }
    // Sends a command for a locomotive not seen before: its state is read first (XLokSts),
    // here answered "no data"; returns what went out after the read.
    Bytes Drive(const Command& c) {
        Bytes read = Send(c);
        EXPECT_EQ(read, (Bytes{0x84, static_cast<uint8_t>(c.target & 0xFF),
                               static_cast<uint8_t>(c.target >> 8)}));
        Answer({0x0A});
        return TakeCommands();
    }

    // Polls only where a test looks at them.
    static P50xDriver::Options Quiet() {
        P50xDriver::Options o;
        o.pollInterval = 1000000;
        return o;
    }
    // State and events together, every 200 ms.
    static P50xDriver::Options Polling() {
        P50xDriver::Options o;
        o.pollInterval = 200;
        o.statusInterval = 200;
        return o;
    }
    void Reset(const P50xDriver::Options& o) {
        options = o;
        driver = P50xDriver(o);
        host = RecordingHost();
    }

    P50xDriver::Options options = Quiet();
    P50xDriver driver{options};
    RecordingHost host;
    Millis now = 5000;
};

// The station stays in its mixed mode (P50 and P50X) and every P50X command goes behind the
// lead-in, so that a station that restarted unnoticed reads each as what it is.
TEST_F(P50xDriverTest, OpenFromMixedModeKeepsItAndSendsEveryCommandBehindTheLeadIn) {
    driver.Start(host, now);
    EXPECT_EQ(host.TakeBytes(), Bytes{0xC4});
    Answer({0x12, 0x34});  // P50 "read module 4": P50 is on
    EXPECT_EQ(host.TakeBytes(), (Bytes{0x58, 0x0D}));
    Answer({0x0D, ']'});
    // No P50X-only mode: the state is asked at once, behind the lead-in.
    EXPECT_EQ(host.TakeBytes(), (Bytes{0x58, 0xA2}));
    EXPECT_EQ(driver.State(), OpenState::Pending);
    Answer({0x00});  // power off
    EXPECT_EQ(driver.State(), OpenState::Ready);
    EXPECT_EQ(host.image->state, TAMO_STATE_STOPPED);
    Pass(0);
    std::vector<Bytes> setup = host.TakeWrites();
    ASSERT_EQ(setup.size(), 3u);
    EXPECT_EQ(setup[0], (Bytes{'X', 'R', 'T', ' ', '2', '5', '5', 0x0D}));
    EXPECT_EQ(setup[1], (Bytes{0x58, 0x9C, 0x00}));
    EXPECT_EQ(setup[2], (Bytes{0x58, 0x99}));
    EXPECT_FALSE(driver.CanAccept());  // the scan range decides what a sensor group needs
    Answer({'R', 'T', 0x0D, ']'});
    Answer({0x00, 0x04});
    EXPECT_TRUE(driver.CanAccept());
    Answer({0x00});
    // The range the station answered counts: 4 half-modules, so module 3 needs it widened.
    driver.Execute(host, SensorGroup(5), now);
    EXPECT_EQ(host.TakeWrites(),
              (std::vector<Bytes>{{0x58, 0x9D, 0x00, 0x06}, {0x58, 0x98, 0x03}}));
    EXPECT_TRUE(host.failures.empty());
}

// A station found in P50X-only mode (its power-on mode, or left so by another program) is put
// back into P50 and P50X, and that is checked, before anything else goes.
TEST_F(P50xDriverTest, AStationFoundInP50xOnlyModeIsPutBackIntoMixedMode) {
    driver.Start(host, now);
    EXPECT_EQ(host.TakeBytes(), Bytes{0xC4});
    Answer({0x00});
    Pass(options.probeSettle);
    EXPECT_EQ(host.TakeBytes(), (Bytes{'Z', 'z', 'A', '0', 0x0D}));
    Answer({'P', '5', '0', 0x0D, ']'});
    EXPECT_EQ(host.TakeBytes(), (Bytes{0x58, 0x0D}));
    Answer({0x0D, ']'});
    EXPECT_EQ(host.TakeBytes(), (Bytes{0x58, 0xA2}));
    Answer({0x08});
    EXPECT_EQ(driver.State(), OpenState::Ready);
}

TEST_F(P50xDriverTest, OpenFailsWithoutAnswer) {
    driver.Start(host, now);
    Pass(options.probeBound - 1);
    EXPECT_EQ(driver.State(), OpenState::Pending);
    // The bare XNOP is asked again after each answer time, within the open's bound.
    EXPECT_EQ(TakeCommands(), Bytes(options.probeBound / options.exchange.answerTimeout, 0xC4));
    Pass(1);
    EXPECT_EQ(driver.State(), OpenState::Failed);
    EXPECT_EQ(driver.FailureCode(), TAMO_E_NO_RESPONSE);
}

TEST_F(P50xDriverTest, OpenWaitsForASlowStation) {
    driver.Start(host, now);
    Pass(1000);  // it answers only after a second
    TakeCommands();
    Pass(options.exchange.answerTimeout);
    EXPECT_EQ(TakeCommands(), Bytes{0xC4});
    Answer({0x00});
    // The probe was asked more than once, so the answer may be a late one to an earlier
    // probe: once the line is quiet, the probe goes once more and its answer decides.
    Pass(options.exchange.answerTimeout + options.probeSettle);
    EXPECT_EQ(TakeCommands(), Bytes{0xC4});
    Answer({0x00});
    Pass(options.probeSettle);
    // P50X only: back to P50 and P50X, checked, then the state.
    EXPECT_EQ(host.TakeBytes(), (Bytes{'Z', 'z', 'A', '0', 0x0D}));
    Answer({0x0D, ']'});
    EXPECT_EQ(host.TakeBytes(), (Bytes{0x58, 0x0D}));
    Answer({0x0D, ']'});
    EXPECT_EQ(host.TakeBytes(), (Bytes{0x58, 0xA2}));
    Answer({0x08});
    EXPECT_EQ(driver.State(), OpenState::Ready);
}

// The I/O thread wakes a little after each time the driver asked for: the probe is still
// asked over the whole bound, and the open gives up at its end, not one answer time early.
TEST_F(P50xDriverTest, OpenLastsItsWholeBoundWhenTicksComeLate) {
    const Millis start = now;
    driver.Start(host, now);
    Millis failedAt = now;
    while (driver.State() == OpenState::Pending && now < start + 3000) {
        failedAt = now;
        Millis next = driver.Tick(host, now);
        if (next == kNever) break;
        now = next + 7;
    }
    EXPECT_EQ(driver.State(), OpenState::Failed);
    EXPECT_GE(failedAt, start + options.probeBound);
    EXPECT_EQ(TakeCommands(), Bytes(options.probeBound / options.exchange.answerTimeout, 0xC4));
    EXPECT_EQ(driver.FailureCode(), TAMO_E_NO_RESPONSE);
}

// A station in P50X-only mode whose every answer comes a second late: its late answers are
// not taken for the two bytes of the 6050 mode; the open says they came late.
TEST_F(P50xDriverTest, AStationThatAnswersLateIsNotTakenForA6050) {
    const Millis start = now;
    driver.Start(host, now);
    std::vector<Millis> asked;
    auto record = [&] {
        for (size_t n = TakeCommands().size(); n > 0; --n) asked.push_back(now);
    };
    record();
    size_t answered = 0;
    while (driver.State() == OpenState::Pending && now < start + 3000) {
        Millis next = std::max(now + 1, driver.Tick(host, now));
        record();
        // The answer to each probe, a second after it.
        if (answered < asked.size() && asked[answered] + 1000 <= next) {
            now = std::max(now, asked[answered] + 1000);
            ++answered;
            Answer({0x00});
            record();
            continue;
        }
        now = next;
    }
    ASSERT_EQ(driver.State(), OpenState::Failed);
    EXPECT_EQ(driver.FailureCode(), TAMO_E_NO_RESPONSE);
    EXPECT_NE(driver.FailureText().find("late"), std::string::npos) << driver.FailureText();
    EXPECT_EQ(driver.FailureText().find("6050"), std::string::npos) << driver.FailureText();
}

TEST_F(P50xDriverTest, OpenFailsOnAStationThatSpeaksOnly6050) {
    driver.Start(host, now);
    TakeCommands();
    Answer({0x00, 0x00});
    EXPECT_EQ(host.TakeBytes(), (Bytes{0x58, 0x0D}));
    Pass(options.exchange.answerTimeout);
    ASSERT_EQ(driver.State(), OpenState::Failed);
    EXPECT_NE(driver.FailureText().find("enable P50X in its interface settings"), std::string::npos)
        << driver.FailureText();
}

TEST_F(P50xDriverTest, OpenStopsAtDownloadMode) {
    driver.Start(host, now);
    TakeCommands();
    Answer({'D'});
    Pass(options.probeSettle);
    ASSERT_EQ(driver.State(), OpenState::Failed);
    EXPECT_NE(driver.FailureText().find("download"), std::string::npos);
    EXPECT_TRUE(TakeCommands().empty());  // nothing more is sent to it
}

TEST_F(P50xDriverTest, OpenGoesOnWhenOptionalSettingsGetNoAnswer) {
    driver.Start(host, now);
    TakeCommands();
    Answer({0x12, 0x34});
    TakeCommands();
    Answer({0x0D, ']'});
    EXPECT_EQ(TakeCommands(), Bytes{0xA2});
    Answer({0x08});
    EXPECT_EQ(driver.State(), OpenState::Ready);
    Pass(0);
    EXPECT_EQ(TakeCommands(), kSetup);
    // An old firmware: none answers. The line finds its step again, nothing is reported.
    Pass(options.exchange.answerTimeout + options.quietBeforeResync);
    EXPECT_EQ(TakeCommands(), Bytes{0xC4});
    Answer({0x12, 0x34});  // the bare probe is P50's module read in the mixed mode
    Pass(options.probeSettle);
    // XSensOff is asked again, the rest is not; then a fresh look at the state and events.
    EXPECT_EQ(TakeCommands(), (Bytes{0x99, 0xA2, 0xC8}));
    Answer({0x00, 0x08, 0x00});
    EXPECT_TRUE(driver.CanAccept());
    EXPECT_TRUE(host.failures.empty());
    // The usual range of 16 half-modules stays: module 8 is within it, no X88PSet (9D).
    Bytes sent = Send(SensorGroup(15));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), uint8_t{0x9D}), 0);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(Bytes(sent.end() - 2, sent.end()), (Bytes{0x98, 0x08}));
}

TEST_F(P50xDriverTest, OpenStateShowsHalt) {
    OpenReady(0x18);
    EXPECT_EQ(host.image->state, TAMO_STATE_HALTED);
}

struct OutCase {
    const char* what;
    std::vector<Command> commands;
    Bytes want;  // everything sent, answers 00 each
};

void PrintTo(const OutCase& c, std::ostream* os) {
    *os << c.what;
}

class P50xCommandBytes : public P50xDriverTest, public ::testing::WithParamInterface<OutCase> {};

TEST_P(P50xCommandBytes, WritesTheseBytes) {
    OpenReady();
    Bytes all;
    for (const Command& c : GetParam().commands) {
        // Every command answered OK; a locomotive's state read, "no data" (never driven).
        for (Bytes out = Send(c); !out.empty(); out = TakeCommands()) {
            all.insert(all.end(), out.begin(), out.end());
            for (size_t i = 0; i < out.size();) {
                size_t n = p50x::CommandLength(out[i]);
                ASSERT_NE(n, 0u);
                Answer({out[i] == 0x84 ? uint8_t{0x0A} : uint8_t{0x00}});
                i += n;
            }
        }
    }
    EXPECT_EQ(all, GetParam().want);
    EXPECT_TRUE(host.failures.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, P50xCommandBytes,
    ::testing::Values(
        OutCase{"go", {Go()}, {0xA7}}, OutCase{"stop", {Stop()}, {0xA6}},
        OutCase{
            "speed 64 forward", {Speed(3, 64)}, {0x84, 0x03, 0x00, 0x80, 0x03, 0x00, 0x41, 0x60}},
        OutCase{"speed 1 is never the emergency stop",
                {Speed(3, 1)},
                {0x84, 0x03, 0x00, 0x80, 0x03, 0x00, 0x02, 0x60}},
        OutCase{"speed 2 is a step faster than 1",
                {Speed(3, 1), Speed(3, 2)},
                {0x84, 0x03, 0x00, 0x80, 0x03, 0x00, 0x02, 0x60, 0x80, 0x03, 0x00, 0x03, 0x60}},
        OutCase{
            "speed -1 reverse", {Speed(3, -1)}, {0x84, 0x03, 0x00, 0x80, 0x03, 0x00, 0x02, 0x40}},
        OutCase{"speed 0 keeps the direction",
                {Speed(7, -20), Speed(7, 0)},
                {0x84, 0x07, 0x00, 0x80, 0x07, 0x00, 0x15, 0x40, 0x80, 0x07, 0x00, 0x00, 0x40}},
        OutCase{"full speed loco 255",
                {Speed(255, 127)},
                {0x84, 0xFF, 0x00, 0x80, 0xFF, 0x00, 0x7F, 0x60}},
        OutCase{"F1 and F3 with the function command",
                {Functions(300, 0x0A)},
                {0x84, 0x2C, 0x01, 0x88, 0x2C, 0x01, 0x05}},
        OutCase{"light with the loco command, speed kept",
                {Speed(3, 20), Functions(3, 0x01)},
                {0x84, 0x03, 0x00, 0x80, 0x03, 0x00, 0x15, 0x60, 0x88, 0x03, 0x00, 0x00, 0x80, 0x03,
                 0x00, 0x15, 0x70}},
        OutCase{"unchanged F1..F4 not sent again",
                {Functions(4, 0x04), Functions(4, 0x04)},
                {0x84, 0x04, 0x00, 0x88, 0x04, 0x00, 0x02}},
        OutCase{"speed carries the light the program set",
                {Functions(9, 0x01), Speed(9, 5)},
                {0x84, 0x09, 0x00, 0x88, 0x09, 0x00, 0x00, 0x80, 0x09, 0x00, 0x00, 0x70, 0x80, 0x09,
                 0x00, 0x06, 0x70}},
        OutCase{"sensor group 3 reads module 2", {SensorGroup(3)}, {0x98, 0x02}},
        OutCase{
            "both groups of a module read it once", {SensorGroup(3), SensorGroup(4)}, {0x98, 0x02}},
        OutCase{"group beyond the scan range widens it",
                {SensorGroup(17)},
                {0x9D, 0x00, 0x12, 0x98, 0x09}}));

TEST_F(P50xDriverTest, TurnoutOnThenOffAfterTheDefaultOnTime) {
    OpenReady();
    EXPECT_EQ(Send(Turnout(5, true)), (Bytes{0x90, 0x05, 0x40}));
    Answer({0x00});
    Pass(options.pulses.defaultOnTime - 1);
    EXPECT_TRUE(TakeCommands().empty());
    Pass(1);
    EXPECT_EQ(TakeCommands(), (Bytes{0x90, 0x05, 0x00}));
}

TEST_F(P50xDriverTest, TurnoutOnTimeFromTheCall) {
    OpenReady();
    EXPECT_EQ(Send(Turnout(256, false, 250)), (Bytes{0x90, 0x00, 0xC1}));
    Answer({0x00});
    Pass(249);
    EXPECT_TRUE(TakeCommands().empty());
    Pass(1);
    EXPECT_EQ(TakeCommands(), (Bytes{0x90, 0x00, 0x81}));
}

TEST_F(P50xDriverTest, TurnoutAgainBeforeItsOffEndsTheFirstPulse) {
    OpenReady();
    Send(Turnout(8, true));
    Answer({0x00});
    EXPECT_EQ(Send(Turnout(8, false)), (Bytes{0x90, 0x08, 0x00}));
    Answer({0x00});
    Pass(options.pulses.spacing);  // the station's pace
    EXPECT_EQ(TakeCommands(), (Bytes{0x90, 0x08, 0xC0}));
}

TEST_F(P50xDriverTest, PowerOffRefusesTheTurnout) {
    OpenReady();
    Send(Turnout(5, true));
    Answer({0x06});
    ASSERT_EQ(host.failures.size(), 1u);
    EXPECT_EQ(host.failures[0], TAMO_E_REFUSED + 6);
    ASSERT_EQ(host.refusals.size(), 1u);
    EXPECT_EQ(host.refusals[0].command.target, 5u);
    EXPECT_EQ(host.refusals[0].command.value, 3);
    Pass(1000);
    Bytes later = TakeCommands();
    // No "off" for a pulse that never started; only polls.
    for (size_t i = 0; i < later.size(); ++i) EXPECT_NE(later[i], 0x90);
}

// Another controller switched the power off while a pulse was on: the station refuses its off,
// which is no failure of anything the caller asked for (the off waits for the power). Other
// refused offs still are.
TEST_F(P50xDriverTest, AnOffRefusedForPowerOffIsNoFailure) {
    struct Case {
        uint8_t code;
        size_t failures;
    };
    for (Case c : {Case{0x06, 0}, Case{0x02, 1}}) {
        Reset(Quiet());
        OpenReady();
        Send(Turnout(5, true));
        Answer({0x00});
        Pass(options.pulses.defaultOnTime);
        ASSERT_EQ(TakeCommands(), (Bytes{0x90, 0x05, 0x00}));
        Answer({c.code});
        EXPECT_EQ(host.failures.size(), c.failures) << int(c.code);
        Pass(1000);
        Bytes later = TakeCommands();
        for (size_t i = 0; i < later.size(); ++i) EXPECT_NE(later[i], 0x90) << int(c.code);
    }
}

TEST_F(P50xDriverTest, FullAnswersAreRetriedAfterAPause) {
    for (uint8_t code :
         {uint8_t{0x07}, uint8_t{0x08}, uint8_t{0x09}, uint8_t{0x0B}, uint8_t{0x10}}) {
        Reset(Quiet());
        OpenReady();
        Bytes first = Drive(Speed(3, 10));
        Answer({code});
        Pass(options.exchange.busyPause - 1);
        EXPECT_TRUE(TakeCommands().empty()) << +code;
        Pass(1);
        EXPECT_EQ(TakeCommands(), first) << +code;
        Answer({0x00});
        EXPECT_TRUE(host.failures.empty()) << +code;
    }
}

TEST_F(P50xDriverTest, RetriesEndAtTheStaleBoundAndTheTurnoutIsRefused) {
    OpenReady();
    Millis taken = now;
    Send(Turnout(1, false));
    // Each "full" sends the same again after a pause that grows, until the command is stale.
    uint32_t resends = 0;
    Millis lastSend = now;
    for (uint32_t i = 0; i <= options.exchange.busyRetries; ++i) {
        Answer({0x09});
        Bytes out;
        for (int wait = 0; wait < 40 && out.empty(); ++wait) {
            Pass(options.exchange.busyPause);
            out = TakeCommands();
        }
        if (out.empty()) break;
        ASSERT_EQ(out, (Bytes{0x90, 0x01, 0xC0})) << i;
        lastSend = now;
        ++resends;
    }
    EXPECT_GE(resends, 3u);
    EXPECT_LT(resends, options.exchange.busyRetries);
    EXPECT_LE(lastSend, taken + options.exchange.staleBound);
    ASSERT_EQ(host.refusals.size(), 1u);
    EXPECT_EQ(host.refusals[0].status, TAMO_E_REFUSED + 9);
    EXPECT_EQ(host.refusals[0].command.kind, Command::Kind::Turnout);
    EXPECT_EQ(host.refusals[0].command.target, 1u);
}

TEST_F(P50xDriverTest, ARetryOvertakenByANewerCommandIsDropped) {
    OpenReady();
    Drive(Speed(3, 10));
    Send(Speed(3, 20));
    Answer({0x08});  // the first was not taken
    Answer({0x00});  // the second was
    Pass(options.exchange.busyPause);
    for (uint8_t b : TakeCommands()) EXPECT_NE(b, 0x80);
}

TEST_F(P50xDriverTest, AWaitingRetryGivesWayToANewerCommand) {
    OpenReady();
    Send(Turnout(7, true));
    Answer({0x09});  // the FIFO is full: 7 thrown waits for its retry
    Pass(options.exchange.busyPause / 2);
    driver.Execute(host, Turnout(7, false), now);  // the user changes their mind meanwhile
    Pass(options.exchange.busyPause);
    Bytes out = TakeCommands();
    EXPECT_EQ(out, (Bytes{0x90, 0x07, 0xC0}));  // only the newer one goes
}

TEST_F(P50xDriverTest, OtherErrorsBecomeRefused) {
    OpenReady();
    Drive(Speed(3, 10));
    Answer({0x0C});
    Send(Go());
    Answer({0x06});
    EXPECT_EQ(host.failures, (std::vector<uint32_t>{TAMO_E_REFUSED + 0x0C, TAMO_E_REFUSED + 6}));
    // Each with the command it concerns, so that its image goes back at once.
    ASSERT_EQ(host.refusals.size(), 2u);
    EXPECT_EQ(host.refusals[0].command.kind, Command::Kind::LocSpeed);
    EXPECT_EQ(host.refusals[0].command.target, 3u);
    EXPECT_EQ(host.refusals[0].command.value, 10);
    EXPECT_EQ(host.refusals[1].command.kind, Command::Kind::Go);
}

TEST_F(P50xDriverTest, WarningsAreSuccess) {
    OpenReady();
    Drive(Speed(3, 10));
    Answer({0x41});
    Drive(Speed(4, 10));
    Answer({0x42});
    Send(Turnout(2, true));
    Answer({0x40});
    EXPECT_TRUE(host.failures.empty());
}

TEST_F(P50xDriverTest, RangesAreChecked) {
    struct Case {
        Command c;
        uint32_t want;
    };
    for (Case k :
         {Case{Turnout(2040, true), 0}, Case{Turnout(2041, true), TAMO_E_RANGE},
          Case{Turnout(2047, true), TAMO_E_RANGE}, Case{Turnout(2048, true), TAMO_E_RANGE},
          Case{Speed(9999, 1), 0}, Case{Speed(10000, 1), TAMO_E_RANGE}, Case{Functions(1, 0x1F), 0},
          Case{Functions(1, 0x20), TAMO_E_RANGE}, Case{SensorGroup(256), 0},
          Case{SensorGroup(257), TAMO_E_RANGE}, Case{SensorGroup(0), TAMO_E_RANGE}}) {
        EXPECT_EQ(driver.Validate(k.c), k.want) << static_cast<int>(k.c.kind) << " " << k.c.target;
    }
}

// Events often, so that a sensor reaches the image within a few tens of milliseconds; the
// state besides now and then, and whenever an event says it changed.
TEST_F(P50xDriverTest, PollsEventsOftenAndTheStateNowAndThen) {
    Reset(P50xDriver::Options{});
    OpenReady();
    uint32_t polls = 0;
    for (Millis t = 0; t + options.pollInterval < options.statusInterval;
         t += options.pollInterval) {
        Pass(options.pollInterval);
        ASSERT_EQ(TakeCommands(), Bytes{0xC8}) << t;
        Answer({0x00});
        ++polls;
    }
    EXPECT_EQ(host.monitoring, polls);
    EXPECT_GE(polls, options.statusInterval / options.pollInterval - 1);
    Pass(options.pollInterval);
    EXPECT_EQ(TakeCommands(), (Bytes{0xA2, 0xC8}));
    Answer({0x08 | 0x10});
    Answer({0x00});
    EXPECT_EQ(host.image->state, TAMO_STATE_HALTED);
    Pass(options.pollInterval);
    EXPECT_EQ(TakeCommands(), Bytes{0xC8});
    Answer({0x80, 0x40});  // Sts: the state changed
    EXPECT_EQ(TakeCommands(), Bytes{0xA2});
    Answer({0x00});
    EXPECT_EQ(host.image->state, TAMO_STATE_STOPPED);
}

TEST_F(P50xDriverTest, PollsStateAndEventsAFewTimesASecond) {
    Reset(Polling());
    OpenReady();
    Pass(options.pollInterval);
    EXPECT_EQ(TakeCommands(), (Bytes{0xA2, 0xC8}));
    EXPECT_EQ(host.monitoring, 2u);
    Answer({0x08 | 0x10});
    Answer({0x00});
    EXPECT_EQ(host.image->state, TAMO_STATE_HALTED);
    Pass(options.pollInterval);
    EXPECT_EQ(TakeCommands(), (Bytes{0xA2, 0xC8}));
    Answer({0x00});
    EXPECT_EQ(host.image->state, TAMO_STATE_STOPPED);
}

TEST_F(P50xDriverTest, AStateAnswerOlderThanAPowerCommandIsIgnored) {
    Reset(Polling());
    OpenReady(0x00);
    Pass(options.pollInterval);
    EXPECT_EQ(TakeCommands(), (Bytes{0xA2, 0xC8}));
    host.image->state = 0;  // the channel's own update for Go
    EXPECT_EQ(Send(Go()), Bytes{0xA7});
    Answer({0x00});  // state: still off, as before the Go
    Answer({0x00});  // no events
    Answer({0x00});  // Go done
    EXPECT_EQ(host.image->state, 0u);
}

TEST_F(P50xDriverTest, EventsBringChangesMadeAtTheStation) {
    Reset(Polling());
    OpenReady();
    host.image->turnouts[5] = 3;  // this program threw 5
    host.image->turnouts[6] = 2;  // and set 6 straight
    Pass(options.pollInterval);
    TakeCommands();
    Answer({0x08});
    Answer({0x80 | 0x01 | 0x04 | 0x20, 0x40});  // Lok, Sen, Trnt, Sts
    EXPECT_EQ(TakeCommands(), (Bytes{0xC9, 0xCA, 0xCB, 0xA2}));
    EXPECT_EQ(host.monitoring, 6u);
    Answer({0x40, 0x05, 0x03, 0x40, 0x40, 0x80});        // loco 3 speed 64 reverse, light, F1 F3
    Answer({0x02, 0x05, 0x00, 0x06, 0x00});              // 5 thrown (agrees), 6 thrown (elsewhere)
    Answer({0x01, 0x80, 0x00, 0x03, 0x00, 0x01, 0x00});  // module 1 input 1, module 3 input 16
    Answer({0x00});
    EXPECT_EQ(host.image->locos[3].speed, -63);  // speed byte 64 is the program's step 63
    EXPECT_EQ(host.image->locos[3].functions, 0x01u | 0x02u | 0x08u);
    EXPECT_EQ(host.image->turnouts[5], 3);
    EXPECT_EQ(host.image->turnouts[6], 1);
    EXPECT_EQ(host.image->sensorGroups[1], 0x80);
    EXPECT_EQ(host.image->sensorGroups[6], 0x01);
    EXPECT_EQ(host.image->state, TAMO_STATE_STOPPED);
    EXPECT_EQ(host.garbage, 0u);
}

TEST_F(P50xDriverTest, SensorReadFillsBothGroups) {
    OpenReady();
    Send(SensorGroup(3));
    Answer({0x00, 0x40, 0x01});
    EXPECT_EQ(host.image->sensorGroups[3], 0x40);
    EXPECT_EQ(host.image->sensorGroups[4], 0x01);
}

// A module whose read went unanswered is read again when its group is asked for once more,
// not taken as read already.
TEST_F(P50xDriverTest, AModuleWhoseReadWasLostIsReadAgain) {
    OpenReady();
    EXPECT_EQ(Send(SensorGroup(3)), (Bytes{0x98, 0x02}));
    Pass(options.exchange.answerTimeout);
    ASSERT_EQ(host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
    Pass(options.quietBeforeResync);
    EXPECT_EQ(TakeCommands(), Bytes{0xC4});
    Answer({0x12, 0x34});  // in step again
    Pass(options.probeSettle);
    EXPECT_EQ(TakeCommands(), (Bytes{0xA2, 0xC8}));
    Answer({0x08, 0x00});
    EXPECT_EQ(Send(SensorGroup(3)), (Bytes{0x98, 0x02}));
    Answer({0x00, 0x40, 0x01});
    EXPECT_EQ(host.image->sensorGroups[3], 0x40);
    EXPECT_EQ(host.image->sensorGroups[4], 0x01);
}

TEST_F(P50xDriverTest, GarbageIsDroppedAndCounted) {
    OpenReady();
    Answer({0x55, 0x66});  // nothing was asked: out of step, so the line is checked
    EXPECT_EQ(host.garbage, 2u);
    EXPECT_FALSE(driver.CanAccept());
    Pass(options.quietBeforeResync);
    EXPECT_EQ(TakeCommands(), Bytes{0xC4});
    Answer({0x12, 0x34});  // P50's module read: the mixed mode, in step
    Pass(options.probeSettle);
    EXPECT_EQ(TakeCommands(), (Bytes{0xA2, 0xC8}));  // back in step: a fresh look first
    Answer({0x08, 0x00});
    EXPECT_TRUE(driver.CanAccept());
    Send(SensorGroup(1));
    Answer({0x77, 0x00, 0x80, 0x00});  // a stray byte, then the answer
    EXPECT_EQ(host.garbage, 3u);
    EXPECT_EQ(host.image->sensorGroups[1], 0x80);
    EXPECT_TRUE(host.failures.empty());
}

TEST_F(P50xDriverTest, AMissingAnswerIsReportedAndTheDriverFindsItsWayBack) {
    OpenReady();
    Send(Turnout(1, true));
    Send(Speed(3, 30));  // its state read goes first
    Pass(options.exchange.answerTimeout);
    ASSERT_EQ(host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
    EXPECT_FALSE(driver.CanAccept());
    Answer({0x00});  // a late answer: dropped as garbage
    EXPECT_EQ(host.garbage, 1u);
    Pass(options.quietBeforeResync);
    EXPECT_EQ(TakeCommands(), Bytes{0xC4});
    Answer({0x12, 0x34});
    Pass(options.probeSettle);
    // The request that was behind the lost one goes again, the lost turnout's off in case the
    // station took its on, then a fresh look at the state.
    EXPECT_EQ(TakeCommands(), (Bytes{0x84, 0x03, 0x00, 0x90, 0x01, 0x00, 0xA2, 0xC8}));
    Answer({0x0A, 0x00, 0x08, 0x00});
    EXPECT_EQ(TakeCommands(), (Bytes{0x80, 0x03, 0x00, 0x1F, 0x60}));
    Answer({0x00});
    EXPECT_TRUE(driver.CanAccept());
    EXPECT_EQ(host.failures.size(), 1u);
}

TEST_F(P50xDriverTest, ARestartedStationIsReportedAndNothingMoreIsSent) {
    OpenReady();
    Send(Turnout(4, true));
    Pass(options.exchange.answerTimeout);  // the station restarted and lost it
    EXPECT_EQ(host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
    Pass(options.quietBeforeResync);
    EXPECT_EQ(TakeCommands(), Bytes{0xC4});
    Answer({0x00});  // P50X-only mode, or a late answer the station still owed
    Pass(options.probeSettle);
    EXPECT_EQ(host.restarts, 0u);
    Pass(options.exchange.answerTimeout);  // quiet long enough for anything the station still owed
    EXPECT_EQ(TakeCommands(), Bytes{0xC4});
    Answer({0x00});  // P50X only again: the power-on mode it restarted into
    Pass(options.probeSettle);
    EXPECT_EQ(host.restarts, 1u);
    // The channel runs the open again on a fresh driver; this one sends no byte more.
    Pass(1000);
    EXPECT_TRUE(TakeCommands().empty());
    EXPECT_FALSE(driver.CanAccept());
}

// The station resets (its keys, or a software reset) and sends its break, a lone 00 nobody
// asked for: it restarted, and the open runs again on a fresh driver.
TEST_F(P50xDriverTest, TheBreakOfAStationThatResetsIsARestart) {
    OpenReady();
    Pass(1);
    TakeCommands();
    Answer({0x00});
    EXPECT_EQ(host.restarts, 0u);  // noise too may begin so: the line must stay quiet
    Pass(5);
    EXPECT_EQ(host.restarts, 1u);
    Pass(1000);
    EXPECT_TRUE(TakeCommands().empty());
    EXPECT_FALSE(driver.CanAccept());
}

// A station that hung right after the open catches up on what waited for it: the answers to
// the open's settings and to the way back's probes come in one run. Two bytes after a
// probe are then no restart: the next probe, after the quiet, finds the line in step.
TEST_F(P50xDriverTest, LateAnswersAfterAHangAreNotTakenForARestart) {
    driver.Start(host, now);
    TakeCommands();
    Answer({0x12, 0x34});
    TakeCommands();
    Answer({0x0D, ']'});
    TakeCommands();
    Answer({0x08});  // ready; the settings go out next, and nothing answers them
    Pass(700);       // the way back's probes go out into the silence
    Bytes owed = TakeCommands();
    ASSERT_GE(std::count(owed.begin(), owed.end(), uint8_t{0xC4}), 1);
    for (int i = 0; i < 1000 && host.stream.empty(); ++i) Pass(1);
    ASSERT_EQ(TakeCommands(), Bytes{0xC4});  // the next probe is out when the station wakes
    // The station serves it all at last, a byte or two at a time: the answers to the
    // settings, then P50's two bytes for each probe.
    Bytes late{'R', 'T', 0x0D, ']', 0x00, 0x10, 0x00, 0x12, 0x34, 0x12, 0x34};
    for (size_t i = 0; i < late.size(); i += 2) {
        const size_t end = std::min(i + 2, late.size());  // an odd count: one byte last
        Answer(Bytes(late.begin() + static_cast<long>(i), late.begin() + static_cast<long>(end)));
        Pass(1);
    }
    EXPECT_EQ(host.restarts, 0u);
    Pass(options.exchange.answerTimeout);
    EXPECT_EQ(TakeCommands(), Bytes{0xC4});
    Answer({0x12, 0x34});
    Pass(options.probeSettle);
    EXPECT_EQ(host.restarts, 0u);
    EXPECT_EQ(driver.LastHeard(), now);
    EXPECT_EQ(TakeCommands(), (Bytes{0x99, 0xA2, 0xC8}));  // XSensOff again, then a fresh look
}

TEST_F(P50xDriverTest, ACommandNotAnsweredBeforeALongSilenceIsNotSentLate) {
    OpenReady();
    Send(Speed(3, 40));
    Send(Turnout(4, true));
    Pass(options.exchange.answerTimeout);  // no answer: back to step first
    host.failures.clear();
    Pass(options.exchange.staleBound);  // the station stays silent meanwhile
    TakeCommands();
    Answer({0x12, 0x34});  // it answers the way back's XNOP at last
    Pass(options.probeSettle);
    // The speed is not sent late; the turnout's off goes instead of its on.
    EXPECT_EQ(TakeCommands(), (Bytes{0x90, 0x04, 0x00, 0xA2, 0xC8}));
    EXPECT_EQ(host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
}

TEST_F(P50xDriverTest, ASilentLineKeepsProbingWithoutSpinning) {
    OpenReady();
    Send(Go());
    Pass(options.exchange.answerTimeout);
    TakeCommands();
    uint32_t probes = 0;
    for (int i = 0; i < 20; ++i) {
        Millis next = driver.Tick(host, now);
        ASSERT_GT(next, now);
        now = next;
        for (uint8_t b : TakeCommands()) probes += b == 0xC4;
    }
    EXPECT_GE(probes, 1u);
    EXPECT_LE(probes, 20u);
    EXPECT_EQ(host.failures, std::vector<uint32_t>{TAMO_E_NO_RESPONSE});
}

TEST_F(P50xDriverTest, AnswersWaitInOrderWithinTheStationBuffer) {
    OpenReady();
    // Five sensor reads, three bytes each with the lead-in, fill the 16-byte window; then
    // nothing more is taken until an answer.
    size_t written = 0;
    for (uint32_t module = 1; module <= 5; ++module) {
        ASSERT_TRUE(driver.CanAccept()) << module;
        EXPECT_EQ(driver.Validate(SensorGroup(2 * module - 1)), 0u);
        driver.Execute(host, SensorGroup(2 * module - 1), now);
        for (const Bytes& w : host.TakeWrites()) written += w.size();
    }
    EXPECT_EQ(written, 15u);
    // A sixth is taken but waits: its three bytes do not fit until an answer has come.
    driver.Execute(host, SensorGroup(11), now);
    EXPECT_TRUE(host.TakeWrites().empty());
    EXPECT_FALSE(driver.CanAccept());
    Answer({0x00, 0x80, 0x00});
    EXPECT_EQ(host.image->sensorGroups[1], 0x80);
    EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{0x58, 0x98, 0x06}}));
    EXPECT_TRUE(driver.CanAccept());
}

// Turnout commands go no faster than the station's FIFO puts them on the rails: two at once,
// then one a spacing; a few take their turn in the driver, the rest waits in the channel.
TEST_F(P50xDriverTest, TurnoutsGoAtTheStationsPace) {
    OpenReady();
    EXPECT_EQ(Send(Turnout(1, false)), (Bytes{0x90, 0x01, 0xC0}));
    EXPECT_EQ(Send(Turnout(2, false)), (Bytes{0x90, 0x02, 0xC0}));
    EXPECT_TRUE(Send(Turnout(3, false)).empty());
    EXPECT_TRUE(Send(Turnout(4, false)).empty());
    EXPECT_FALSE(driver.CanAccept());
    Answer({0x00, 0x00});
    Pass(options.pulses.spacing - 1);
    EXPECT_TRUE(TakeCommands().empty());
    Pass(1);
    EXPECT_EQ(TakeCommands(), (Bytes{0x90, 0x03, 0xC0}));
    EXPECT_TRUE(driver.CanAccept());
    Answer({0x00});
    Pass(options.pulses.spacing);
    EXPECT_EQ(TakeCommands(), (Bytes{0x90, 0x04, 0xC0}));
}

// The station's "FIFO 75 % full" (40): the command was taken, later ones wait until its FIFO
// has drained; "full" (09): the same command goes again after the pause.
TEST_F(P50xDriverTest, AFillingFifoSlowsTheTurnoutsDown) {
    OpenReady();
    Send(Turnout(1, false, 2000));
    Answer({0x40});
    Send(Turnout(2, false));
    Pass(10 * options.pulses.spacing);
    EXPECT_TRUE(TakeCommands().empty());
    Pass(5 * options.pulses.spacing);
    EXPECT_EQ(TakeCommands(), (Bytes{0x90, 0x02, 0xC0}));
    Answer({0x09});
    Pass(options.exchange.busyPause);
    EXPECT_EQ(TakeCommands(), (Bytes{0x90, 0x02, 0xC0}));
    Answer({0x00});
    EXPECT_TRUE(host.failures.empty());
}

// Offs and the next ons take turns: the sweep keeps the line busy and each off comes about
// its on-time after its on, never before.
TEST_F(P50xDriverTest, ASweepInterleavesOffsWithTheNextOns) {
    OpenReady();
    constexpr uint32_t kSwitches = 40;
    std::vector<Millis> onAt(kSwitches + 1, 0);
    uint32_t next = 1, offs = 0, onsBeforeFirstOff = 0;
    size_t on = 0, most = 0;
    for (int step = 0; step < 20000 && offs < kSwitches; ++step) {
        Bytes out;
        while (next <= kSwitches && driver.CanAccept()) {
            Bytes b = Send(Turnout(next++, false));
            out.insert(out.end(), b.begin(), b.end());
        }
        Bytes more = TakeCommands();
        out.insert(out.end(), more.begin(), more.end());
        for (size_t i = 0; i + 2 < out.size(); i += 3) {
            ASSERT_EQ(out[i], 0x90);
            uint32_t n = out[i + 1];
            if (out[i + 2] & 0x40) {
                onAt[n] = now;
                most = std::max(most, ++on);
                if (offs == 0) ++onsBeforeFirstOff;
            } else {
                Millis lasted = now - onAt[n];
                EXPECT_GE(lasted, options.pulses.defaultOnTime) << n;
                EXPECT_LE(lasted, options.pulses.defaultOnTime * 3 / 2) << n;
                --on;
                ++offs;
            }
            Answer({0x00});
        }
        Pass(1);
    }
    EXPECT_EQ(offs, kSwitches);
    EXPECT_GT(onsBeforeFirstOff, 2u);  // pipelined, not one switch after another
    EXPECT_LE(most, options.pulses.maxOn);
}

// A function change for a locomotive driven elsewhere keeps its speed and direction: its
// state is read first, and the light goes out with the speed the station has.
TEST_F(P50xDriverTest, AFunctionOnALocoDrivenElsewhereKeepsItsSpeed) {
    OpenReady();
    EXPECT_EQ(Send(Functions(12, 0x01)), (Bytes{0x84, 0x0C, 0x00}));
    Answer({0x00, 0x41, 0x20 | 0x02, 0x10});  // speed byte 65 forward, F2 on
    // F1..F4 as the program set them (F2 off), then the light with the station's speed.
    EXPECT_EQ(TakeCommands(), (Bytes{0x88, 0x0C, 0x00, 0x00, 0x80, 0x0C, 0x00, 0x41, 0x70}));
    EXPECT_EQ(host.image->locos[12].speed, 64);
    EXPECT_EQ(host.image->locos[12].functions, 0x01u);
    Answer({0x00, 0x00});
    // Known from now on: no second read.
    EXPECT_EQ(Send(Speed(12, -3)), (Bytes{0x80, 0x0C, 0x00, 0x04, 0x50}));
}

TEST_F(P50xDriverTest, CloseSendsPendingOffsAndLetsTheTurnoutsGo) {
    OpenReady();
    Send(Turnout(3, false, 2000));
    Answer({0x00});
    driver.BeginClose(host, now);
    EXPECT_FALSE(driver.Closed());
    Pass(100);
    EXPECT_EQ(TakeCommands(), (Bytes{0x90, 0x03, 0x80}));
    Answer({0x00});
    Pass(1);
    EXPECT_EQ(TakeCommands(), Bytes{0x93});  // XTrntFree: the reserved turnouts are let go
    Answer({0x00});
    // The station stays in its mode, P50 and P50X: nothing more to send.
    EXPECT_TRUE(TakeCommands().empty());
    EXPECT_TRUE(driver.Closed());
}

TEST_F(P50xDriverTest, CloseEndsWithoutAnAnswerToo) {
    OpenReady();
    driver.BeginClose(host, now);
    EXPECT_EQ(TakeCommands(), Bytes{0x93});
    Pass(options.exchange.answerTimeout);
    EXPECT_TRUE(TakeCommands().empty());
    EXPECT_TRUE(driver.Closed());
}

TEST_F(P50xDriverTest, ARefreshReadsTheLocoFromTheStationAndMovesNothing) {
    OpenReady();
    host.image->locos[3].speed = 50;  // what the image held before a restart
    driver.RefreshLoco(host, 3, now);
    EXPECT_EQ(TakeCommands(), (Bytes{0x84, 0x03, 0x00}));
    Answer({0x00, 0x21, 0x30, 0x21});  // speed 0x21, forward, light
    EXPECT_EQ(host.image->locos[3].speed, p50x::ProgramSpeed(0x21, true));
    EXPECT_EQ(host.image->locos[3].functions, 1u);
    host.image->locos[4].speed = -20;
    host.image->locos[4].functions = 3;
    driver.RefreshLoco(host, 4, now);
    EXPECT_EQ(TakeCommands(), (Bytes{0x84, 0x04, 0x00}));
    Answer({0x0A});  // it does not know the loco: it does not drive it
    EXPECT_EQ(host.image->locos[4].speed, 0);
    EXPECT_EQ(host.image->locos[4].functions, 0u);
    EXPECT_TRUE(host.failures.empty());
    EXPECT_TRUE(TakeCommands().empty());
    EXPECT_TRUE(TakeCommands().empty());
    EXPECT_EQ(host.image->locoRead[3], 1);
    EXPECT_EQ(host.image->locoRead[4], 1);
}

// The switches shown are read one by one (XTrntSts), bit 2 of the answer green (straight),
// and a command of the program goes before the reads still to come.
TEST_F(P50xDriverTest, TheSwitchesShownAreReadFromTheStation) {
    OpenReady();
    driver.WatchTurnouts(host, 7, 9, now);
    EXPECT_EQ(TakeCommands(), (Bytes{0x94, 0x07, 0x00}));
    Answer({0x00, 0x01});  // red: thrown
    EXPECT_EQ(TakeCommands(), (Bytes{0x94, 0x08, 0x00}));
    Answer({0x00, 0x05});  // green: straight
    EXPECT_EQ(host.image->turnouts[7], 1);
    EXPECT_EQ(host.image->turnouts[8], 0);
    Bytes read9 = TakeCommands();
    EXPECT_EQ(read9, (Bytes{0x94, 0x09, 0x00}));
    // The command does not wait for the reads: it goes out at once.
    Bytes command = Send(Turnout(40, true));
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(command[0], 0x90);  // XTrnt
    Answer({0x00, 0x01});
    EXPECT_EQ(host.image->turnouts[9], 1);
    EXPECT_EQ(host.monitoring, 3u);
    EXPECT_TRUE(host.failures.empty());
}

}  // namespace
}  // namespace tamo::test
