// The driver against the emulated station in memory, with a made-up clock: the probe at every
// rate, and the whole session from open to close, as the channel would run it.
#include <gtest/gtest.h>

#include "memory_link.h"
#include "sim/sim_layout.h"
#include "tamo.h"
#include "xpressnet/xpressnet_station.h"
#include "xpressnet_test_support.h"

namespace tamo::xpressnet::test {
namespace {

// Joins the driver to the emulated station. A test acts through Submit, or straight on the layout
// or station as if someone else had done it, and then lets Run pass the time. What reached the
// rails is read from the layout and what the program sees from the host's image, so most tests
// check both.
struct Link : tamo::test::MemoryLink<XpressnetDriver, XpressnetStation> {
    explicit Link(StationOptions so = {}, DeviceKind device = DeviceKind::Com,
                  SimLayout::Options lo = {})
        : MemoryLink(lo, OptionsFor(device), so) {}

    // Gives the probe its full two seconds and asserts nothing about the result, because the tests
    // of a failing probe use it too. The caller checks State().
    void Open() {
        driver.Start(host, now);
        Run(2000);
    }
    // As the channel does: the image first, then the driver, as soon as it takes commands.
    void Submit(const Command& c) {
        // A fatal failure here leaves only this helper. The calling test goes on and fails at its
        // later checks.
        ASSERT_EQ(driver.Validate(c), 0u);
        ApplyToImage(*host.image, c);
        // The count only keeps a driver that stays full from hanging the test. Normally the loop
        // ends as soon as there is room, so a burst of Submit calls is slowed to the driver's own
        // pace.
        for (int i = 0; i < 100000 && !driver.CanAccept(); ++i) Step();
        driver.Execute(host, c, now);
    }
};

// The rate only matters for an LI101F: the LI100 and LI-USB cases below leave it at 19200 and are
// still expected at 9600 and 57600.
StationOptions Lenz(Variant variant, uint32_t rate = 19200) {
    StationOptions o;
    o.variant = variant;
    o.rate = rate;
    return o;
}

struct ProbeCase {
    const char* name;
    StationOptions station;
    DeviceKind device;
    uint32_t baud;
    bool prefixed;
    // On COM the order is 19200, 9600, 38400, 57600, 115200. A USB port gets one more step in
    // front, 57600 with the prefix. An LI101F at 57600 is therefore step 4 on COM and step 5 on
    // USB, where the first step has the right rate but the wrong framing.
    size_t steps;  // probe steps taken, the one that answered included
};

TEST(XpressnetProbe, FindsEveryInterfaceAtItsRate) {
    const ProbeCase cases[] = {
        {"LI101F at its factory rate", Lenz(Variant::Li101F), DeviceKind::Com, 19200, false, 1},
        {"LI100", Lenz(Variant::Li100), DeviceKind::Com, 9600, false, 2},
        {"LI101F at 38400", Lenz(Variant::Li101F, 38400), DeviceKind::Com, 38400, false, 3},
        {"LI101F at 57600", Lenz(Variant::Li101F, 57600), DeviceKind::Com, 57600, false, 4},
        {"LI101F at 115200", Lenz(Variant::Li101F, 115200), DeviceKind::Com, 115200, false, 5},
        {"LI-USB", Lenz(Variant::LiUsb), DeviceKind::Usb, 57600, true, 1},
        {"LI-USB on ACM", Lenz(Variant::LiUsb), DeviceKind::Acm, 57600, true, 1},
        {"LI101F behind a USB adapter", Lenz(Variant::Li101F), DeviceKind::Usb, 19200, false, 2},
        {"LI101F at 57600 behind a USB adapter", Lenz(Variant::Li101F, 57600), DeviceKind::Usb,
         57600, false, 5},
    };
    for (const ProbeCase& c : cases) {
        Link l(c.station, c.device);
        l.Open();
        // Found() is dereferenced further down, so this check and the next must stop the test
        // rather than let it go on.
        ASSERT_EQ(l.driver.State(), OpenState::Ready) << c.name;
        ASSERT_TRUE(l.driver.Found().has_value()) << c.name;
        EXPECT_EQ(l.driver.Found()->baud, c.baud) << c.name;
        EXPECT_EQ(l.driver.Found()->prefixed, c.prefixed) << c.name;
        EXPECT_EQ(l.driver.ProbeLog().size(), c.steps) << c.name;
        // The last rate set must be the one that answered, as the session goes on at that rate.
        EXPECT_EQ(l.host.rates.back(), c.baud) << c.name;
        // Every step that did not answer waited its time and no longer; the whole probe fits
        // the open's bound of two seconds.
        const auto& log = l.driver.ProbeLog();
        // The last entry is left out because it is the one that answered. Writing i + 1 on the
        // left keeps the unsigned size from wrapping when the log is empty.
        for (size_t i = 0; i + 1 < log.size(); ++i) {
            EXPECT_FALSE(log[i].answered) << c.name;
            EXPECT_EQ(log[i].ended - log[i].began, 250u) << c.name;
        }
        EXPECT_TRUE(log.back().answered) << c.name;
        EXPECT_LT(log.back().ended - log.front().began, 2000u) << c.name;
    }
}

TEST(XpressnetProbe, NoInterfaceNamesTheRatesTried) {
    Link l(Lenz(Variant::LiUsb), DeviceKind::Com);  // an LI-USB is not looked for on COM
    l.Open();
    ASSERT_EQ(l.driver.State(), OpenState::Failed);
    EXPECT_EQ(l.driver.FailureCode(), TAMO_E_NO_RESPONSE);
    EXPECT_EQ(l.driver.FailureText(),
              "no Lenz interface answers at 19200, 9600, 38400, 57600 or 115200 baud");
    // Every rate once, and again from the first while the open's bound has room.
    EXPECT_EQ(l.driver.ProbeLog().size(), 7u);
    // Seven silent steps of 250 ms take 1750 ms. An eighth would end at 2000 ms, which is no
    // longer inside the bound.
    EXPECT_EQ(l.host.rates,
              (std::vector<uint32_t>{19200, 9600, 38400, 57600, 115200, 19200, 9600}));

    // On USB the failure text has to list 57600 twice, once with the prefix for the LI-USB and
    // once without it.
    Link silent(Lenz(Variant::Li101F), DeviceKind::Usb);
    silent.station.SetSilent(true);
    silent.Open();
    ASSERT_EQ(silent.driver.State(), OpenState::Failed);
    EXPECT_EQ(
        silent.driver.FailureText(),
        "no Lenz interface answers at 57600 (LI-USB), 19200, 9600, 38400, 57600 or 115200 baud");
    EXPECT_LT(silent.driver.ProbeLog().back().ended - silent.driver.ProbeLog().front().began,
              2000u);
}

TEST(XpressnetProbe, AStationStillStartingIsFoundOnTheSecondRound) {
    Link l;
    l.station.SetSilent(true);
    // Open() is not used here because the silence has to end halfway through the two seconds.
    l.driver.Start(l.host, l.now);
    l.Run(1000);
    l.station.SetSilent(false);
    l.Run(1000);
    ASSERT_EQ(l.driver.State(), OpenState::Ready);
    EXPECT_EQ(l.driver.Found()->baud, 19200u);
    // The station is mute for 1000 ms, which uses up four steps. The fifth, from 1000 to 1250 ms,
    // is at 115200 and cannot be answered by a station at 19200. The sixth starts the second round
    // at 19200 and succeeds.
    EXPECT_EQ(l.driver.ProbeLog().size(), 6u);
    EXPECT_LT(l.driver.ProbeLog().back().ended - l.driver.ProbeLog().front().began, 2000u);
}

TEST(XpressnetProbe, TheStatusAnswerSetsTheFirstState) {
    Link l;
    // The power goes off before the driver starts, so the stopped state must come from what the
    // driver asks during the open, not from a change it hears later.
    l.layout.SetPower(false, kOriginKeys);
    l.Open();
    ASSERT_EQ(l.driver.State(), OpenState::Ready);
    EXPECT_EQ(l.host.image->state, TAMO_STATE_STOPPED);
}

TEST(XpressnetLink, PowerBothWaysAndTheBroadcasts) {
    Link l;
    l.Open();
    l.Submit({Command::Kind::Stop});
    l.Run(20);
    // Submit has already written the stop into the image, so only the layout proves that the
    // command got through.
    EXPECT_FALSE(l.layout.PowerOn());
    EXPECT_EQ(l.host.image->state, TAMO_STATE_STOPPED);
    // Nothing is submitted for this change, nor for the halt below, so the image can only follow
    // what the station reports.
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
    EXPECT_TRUE(l.host.failures.empty());
}

TEST(XpressnetLink, DrivesLocosAfterReadingThem) {
    Link l;
    l.Open();
    // Driven elsewhere before the program first touches it.
    l.layout.SetLocoSpeed(1234, -40, kOriginKeys);
    // F1 and F2 are on beforehand. The command carries the whole set, so 0x01 must leave F0 alone
    // on, not add it to 0x06.
    l.layout.SetLocoFunctions(1234, 0x06, kOriginKeys);
    l.Submit(Functions(1234, 0x01));
    l.Run(50);
    // The function key did not stop the train, and the screen shows its speed.
    EXPECT_EQ(l.layout.Loco(1234).speed, 40);
    EXPECT_FALSE(l.layout.Loco(1234).forward);
    EXPECT_EQ(l.layout.Loco(1234).functions, 0x01u);
    EXPECT_EQ(l.host.image->locos[1234].speed, -40);
    l.Submit(Speed(1234, -41));
    l.Submit(Speed(3, 127));
    l.Submit(Speed(5, 1));
    l.Run(50);
    EXPECT_EQ(l.layout.Loco(1234).speed, 41);
    // The program's 127 becomes step 126, the top of the 128-step mode, while the image keeps the
    // 127 that was asked for. Speed 1 must stay step 1 and not turn into a stop.
    EXPECT_EQ(l.layout.Loco(3).speed, 126);
    EXPECT_EQ(l.layout.Loco(5).speed, 1);
    EXPECT_EQ(l.host.image->locos[3].speed, 127);
    EXPECT_TRUE(l.host.failures.empty());
}

TEST(XpressnetLink, ATakeOverReachesTheImage) {
    Link l;
    l.Open();
    l.Submit(Speed(3, 20));
    l.Submit(Functions(3, 1));
    l.Run(50);
    ASSERT_EQ(l.layout.Loco(3).speed, 20);
    // A handheld takes the loco and changes it, then changes it again later.
    l.layout.SetLocoSpeed(3, -60, kOriginKeys);
    l.Run(50);
    EXPECT_EQ(l.host.image->locos[3].speed, -60);
    l.layout.SetLocoFunctions(3, 0, kOriginKeys);
    l.layout.SetLocoSpeed(3, -70, kOriginKeys);
    // The second change gets 1500 ms where the first had 50, so it need not show at once.
    l.Run(1500);
    EXPECT_EQ(l.host.image->locos[3].speed, -70);
    EXPECT_EQ(l.host.image->locos[3].functions, 0u);
    // The program takes it back with its next command.
    l.Submit(Speed(3, 10));
    l.Run(50);
    EXPECT_EQ(l.layout.Loco(3).speed, 10);
    EXPECT_TRUE(l.layout.Loco(3).forward);
    EXPECT_TRUE(l.host.failures.empty());
}

TEST(XpressnetLink, ALocoInAnotherModeIsShownInTheProgramsScale) {
    Link l;
    l.Open();
    l.station.SetStepMode(7, Steps::S28);
    l.layout.SetLocoSpeed(7, 127, kOriginKeys);
    l.layout.SetLocoSpeed(8, 0, kOriginKeys);
    // A function command is enough to make the driver read the loco. Full speed is step 28 of 28
    // and must come back as 127, not as 28.
    l.Submit(Functions(7, 1));
    l.Run(50);
    EXPECT_EQ(l.host.image->locos[7].speed, 127);
    l.station.SetStepMode(9, Steps::S14);
    l.layout.SetLocoSpeed(9, -64, kOriginKeys);
    l.Submit(Functions(9, 0));
    l.Run(50);
    // 64 of 127 is step 7 of 14, shown as 64 again.
    EXPECT_EQ(l.host.image->locos[9].speed, -64);
}

// In each speed step mode a loco can have (14, 28, 128 steps) every key reaches the station
// (a key within the same step sends that step again) and the station drives the key's step.
TEST(XpressnetLink, EverySpeedKeySendsItsStepInTheLocosMode) {
    for (Steps mode : {Steps::S14, Steps::S28, Steps::S128}) {
        Link l;
        l.Open();
        l.station.SetStepMode(3, mode);
        uint64_t cursor = l.layout.Cursor();
        uint32_t sent = 0;
        for (int32_t v : {5, 6, 10, 30, 31, 64, 65, 120, 127, -127, -3, -2, 0}) {
            l.Submit(Speed(3, v));
            l.Run(50);
            std::vector<SimLayout::Change> changes;
            l.layout.ReadChanges(cursor, changes);
            for (const SimLayout::Change& c : changes)
                if (c.item == SimLayout::Item::Loco && c.number == 3 && c.origin != kOriginLayout)
                    ++sent;
            const int32_t m = v < 0 ? -v : v;
            EXPECT_EQ(l.layout.Loco(3).speed, SpeedOfStep(mode, StepOfSpeed(mode, m)))
                << "mode " << int(mode) << " speed " << v;
            if (v != 0) {
                EXPECT_EQ(l.layout.Loco(3).forward, v > 0) << v;
            }
        }
        EXPECT_EQ(sent, 13u) << "mode " << int(mode);
        EXPECT_TRUE(l.host.failures.empty());
    }
}

TEST(XpressnetLink, TurnoutsAndTheirBroadcasts) {
    Link l;
    l.Open();
    // On a decoder's address (the loop's modules hold the first two).
    l.Submit(Turnout(19, 3));
    l.Submit(Turnout(20, 2));
    l.Submit(Turnout(256, 3, 250));
    l.Run(1000);
    EXPECT_TRUE(l.layout.TurnoutThrown(19));
    EXPECT_FALSE(l.layout.TurnoutThrown(20));
    EXPECT_TRUE(l.layout.TurnoutThrown(256));
    EXPECT_EQ(l.host.image->turnouts[19], 3);
    EXPECT_EQ(l.host.image->turnouts[256], 3);
    EXPECT_EQ(l.station.OutputsOn(), 0u);
    EXPECT_EQ(l.station.AccessoryPackets(), 6u);
    EXPECT_TRUE(l.host.failures.empty());
    // Changed at the station: shown without the mark of this program.
    l.layout.SetTurnout(19, false, kOriginKeys);
    l.Run(10);
    EXPECT_EQ(l.host.image->turnouts[19], 0);
    EXPECT_EQ(l.host.image->turnouts[20], 2);
}

TEST(XpressnetLink, BusyAnswersAreResentAfterAPause) {
    Link l;
    l.Open();
    l.station.AnswerBusy(3);
    l.Submit(Turnout(9, 3));
    l.Run(500);
    EXPECT_TRUE(l.layout.TurnoutThrown(9));
    // All three refusals were used up, so the turnout moved on a resend and not on the first try.
    EXPECT_EQ(l.station.BusyAnswers(), 3u);
    EXPECT_EQ(l.station.OutputsOn(), 0u);
    l.station.AnswerOverflow(2);
    l.Submit(Speed(3, 30));
    l.Run(500);
    EXPECT_EQ(l.layout.Loco(3).speed, 30);
    EXPECT_TRUE(l.host.failures.empty());
}

TEST(XpressnetLink, EnabledGroupsAreReadAndTrainsShowOnTheSensors) {
    SimLayout::Options lo;
    // The loop takes inputs 9 to 16, which is exactly sensor group 2.
    lo.loopFirstInput = 9;
    lo.loopInputs = 8;
    lo.fullSpeedMillisPerInput = 200;
    Link l({}, DeviceKind::Com, lo);
    l.layout.SetInput(5, true, kOriginKeys);
    l.layout.SetInput(12, true, kOriginKeys);
    l.Open();
    l.Submit(SensorGroup(1));
    l.Submit(SensorGroup(2));
    l.Run(100);
    // The first input of a group is the highest bit. Input 5 is the fifth of group 1, 0x80 >> 4 =
    // 0x08, and input 12 is the fourth of group 2, 0x80 >> 3 = 0x10.
    EXPECT_EQ(l.host.image->sensorGroups[1], 0x08);
    EXPECT_EQ(l.host.image->sensorGroups[2], 0x10);
    // Input 12 lies on the loop, so it is cleared before the train starts to run over it.
    l.layout.SetInput(12, false, kOriginKeys);
    l.Submit(Speed(3, 127));
    EXPECT_GE(l.FollowSensorGroup(2, 300), 8u);
}

TEST(XpressnetLink, ASweepOfTwoHundredFiftySixLosesNothing) {
    Link l;
    l.Open();
    for (uint32_t n = 1; n <= 256; ++n)
        l.Submit(Turnout(n, 2 | (n % 3 == 0 ? 1u : 0u), n == 256 ? 250 : 0));
    l.Run(3000);
    for (uint32_t n = 1; n <= 256; ++n) EXPECT_EQ(l.layout.TurnoutThrown(n), n % 3 == 0) << n;
    EXPECT_EQ(l.station.OutputsOn(), 0u);
    EXPECT_EQ(l.station.AccessoryPackets(), 512u);
    EXPECT_EQ(l.station.BusyAnswers(), 0u);
    // Paced to the rails, no coil stays on much longer than asked.
    ASSERT_EQ(l.layout.Outputs().History().size(), 256u);
    // A length of 0 in the command stands for 100 ms. With half as much again allowed, the limits
    // are 150 ms, and 375 ms for turnout 256.
    for (const auto& pulse : l.layout.Outputs().History())
        EXPECT_LE(pulse.Length(), (pulse.number == 256 ? 250u : 100u) * 3 / 2) << pulse.number;
    EXPECT_TRUE(l.host.failures.empty());
    EXPECT_TRUE(l.driver.CanAccept());
}

TEST(XpressnetLink, ClosingSwitchesEveryOutputOff) {
    Link l;
    l.Open();
    l.Submit(Turnout(1, 3, 500));
    l.Run(30);
    // After 30 ms the 500 ms pulse is still running, so the close begins with an output on.
    ASSERT_EQ(l.station.OutputsOn(), 1u);
    l.driver.BeginClose(l.host, l.now);
    l.Run(1000);
    EXPECT_TRUE(l.driver.Closed());
    EXPECT_EQ(l.station.OutputsOn(), 0u);
}

TEST(XpressnetLink, ASilentStationIsBoundedAndReported) {
    Link l;
    l.Open();
    l.station.SetSilent(true);
    l.Submit(Speed(3, 30));
    l.Submit(Turnout(4, 3));
    l.Run(3000);
    // Without this check the loop below would pass on an empty list.
    EXPECT_FALSE(l.host.failures.empty());
    for (uint32_t f : l.host.failures) EXPECT_EQ(f, TAMO_E_NO_RESPONSE);
    // Long enough unheard for the channel to show the line as silent.
    EXPECT_GT(l.now, l.driver.LastHeard() + l.driver.SilenceBound());
    // A pulse whose packets get no answer must still be given up, or it would keep its place in
    // the driver after the line has returned.
    EXPECT_EQ(l.driver.PulsesOn(), 0u);
    EXPECT_TRUE(l.driver.CanAccept());
    // It comes back: heard again.
    l.station.SetSilent(false);
    l.Submit(Speed(3, 31));
    l.Run(100);
    EXPECT_EQ(l.layout.Loco(3).speed, 31);
    EXPECT_LT(l.now, l.driver.LastHeard() + l.driver.SilenceBound());
}

}  // namespace
}  // namespace tamo::xpressnet::test
