// The driver base on made-up protocols: commands checked against a limits row, the open's
// failure kept once, give-up after Ready reported, dropped bytes counted once each.
#include "core/driver_base.h"

#include <gtest/gtest.h>

#include <vector>

#include "driver_commands.h"
#include "tamo.h"

namespace tamo::test {
namespace {

// Addresses 0..99, light and F1 only, 64 switches with on-times to 500 ms, 4 sensor groups.
constexpr DriverLimits kSmall{.locoZero = true,
                              .lastLoco = 99,
                              .functions = 0x3,
                              .lastTurnout = 64,
                              .lastSensorGroup = 4,
                              .longestOnTime = 500};
// Locomotives 1..255 with every function, no turnouts and no sensors.
constexpr DriverLimits kLocosOnly{.lastLoco = 255};

// CheckLimits judges a command by the row alone, without a driver or its state. It returns 0 for a
// command the row allows, TAMO_E_RANGE for a value out of bounds, and TAMO_E_NOT_SUPPORTED for
// something the row cannot do at all.
TEST(DriverLimits, CommandsAreCheckedAgainstTheRow) {
    struct Case {
        const char* what;
        const DriverLimits& row;
        Command command;
        uint32_t status;
    };
    // The order of the checks shows in the status. Function bits run from 0x1 (light) to 0x10
    // (F4), so 0x20 is out of range even on kSmall, whose mask 0x3 lacks it too, while 0x4 (F2) is
    // valid but not supported there. A row with no turnouts or sensor groups answers not
    // supported, although number 1 is also past its last number, 0. Speeds are symmetric, so -128
    // is refused although 128 values would fit on that side of a signed byte.
    const Case cases[] = {
        {"power needs nothing", kLocosOnly, {Command::Kind::Stop}, 0},
        {"address 0 where it is a locomotive", kSmall, Speed(0, 5), 0},
        {"address 0 where it is not", kLocosOnly, Speed(0, 5), TAMO_E_RANGE},
        {"the last address", kSmall, Speed(99, -127), 0},
        {"one past the last address", kSmall, Speed(100, 1), TAMO_E_RANGE},
        {"speed beyond full", kLocosOnly, Speed(3, 128), TAMO_E_RANGE},
        {"speed beyond full backwards", kLocosOnly, Speed(3, -128), TAMO_E_RANGE},
        {"functions the row sends", kSmall, Functions(3, 0x3), 0},
        {"F2, which the row cannot send", kSmall, Functions(3, 0x4), TAMO_E_NOT_SUPPORTED},
        {"a bit beyond F4", kSmall, Functions(3, 0x20), TAMO_E_RANGE},
        {"a bit beyond F4 on a full row", kLocosOnly, Functions(3, 0x20), TAMO_E_RANGE},
        {"negative function bits", kLocosOnly, Functions(3, 0x80000000u), TAMO_E_RANGE},
        {"every function on a full row", kLocosOnly, Functions(255, 0x1F), 0},
        {"functions of address 256", kLocosOnly, Functions(256, 1), TAMO_E_RANGE},
        {"the last switch", kSmall, Turnout(64, 3), 0},
        {"switch 0", kSmall, Turnout(0, 3), TAMO_E_RANGE},
        {"one past the last switch", kSmall, Turnout(65, 3), TAMO_E_RANGE},
        {"the longest on-time", kSmall, Turnout(5, 3, 500), 0},
        {"an on-time too long", kSmall, Turnout(5, 3, 501), TAMO_E_RANGE},
        {"a row without turnouts", kLocosOnly, Turnout(1, 3), TAMO_E_NOT_SUPPORTED},
        {"the last sensor group", kSmall, SensorGroup(4), 0},
        {"sensor group 0", kSmall, SensorGroup(0), TAMO_E_RANGE},
        {"one past the last group", kSmall, SensorGroup(5), TAMO_E_RANGE},
        {"a row without sensors", kLocosOnly, SensorGroup(1), TAMO_E_NOT_SUPPORTED},
        {"a kind nobody knows",
         kSmall,
         {static_cast<Command::Kind>(99), 1, 0, 0},
         TAMO_E_NOT_SUPPORTED},
    };
    for (const Case& c : cases) EXPECT_EQ(CheckLimits(c.row, c.command), c.status) << c.what;
}

// Sensors are limited by group in the row but by input in the image: 4 groups of 8 inputs make 32.
TEST(DriverLimits, TheImageTakesTheSameRanges) {
    ImageLimits image = kSmall.Image();
    EXPECT_EQ(image.turnouts, 64u);
    EXPECT_EQ(image.sensorInputs, 32u);
    EXPECT_EQ(image.locoAddress, 99u);
}

// Keeps each garbage report as its own entry instead of a sum, so a test can tell one report of 10
// from reports of 3 and 7.
struct Host : DriverHost {
    void Write(std::span<const uint8_t>) override {}
    StateImage& Image() override { return image; }
    void CountMonitoring() override {}
    void CountGarbage(uint32_t bytes) override { garbage.push_back(bytes); }
    void ReportFailure(uint32_t status) override { failures.push_back(status); }
    StateImage image;
    std::vector<uint32_t> garbage;
    std::vector<uint32_t> failures;
};

// A driver that writes nothing of its own: what the base does shows alone.
class BareDriver final : public DriverBase {
  public:
    BareDriver() : DriverBase(kSmall) {}
    void Start(DriverHost&, Millis) override {}
    void Receive(DriverHost&, std::span<const uint8_t>, Millis) override {}
    Millis Tick(DriverHost&, Millis) override { return kNever; }
    bool CanAccept() const override { return Ready(); }
    void Execute(DriverHost&, const Command&, Millis) override {}
    void BeginClose(DriverHost&, Millis) override {}
    bool Closed() const override { return true; }

    bool busy = false;  // the driver's own state forbids turnouts now
    // Counts the OnFailed calls, which must come once per failure however many Fail or GiveUp
    // calls follow.
    int cleanUps = 0;
    using DriverBase::CountDropped;
    using DriverBase::Fail;
    using DriverBase::GiveUp;
    using DriverBase::Heard;
    using DriverBase::MarkReady;

  protected:
    // Validate asks this after the limits row has passed the command; while busy is set it refuses
    // turnouts and lets other kinds through.
    uint32_t CheckState(const Command& c) const override {
        return busy && c.kind == Command::Kind::Turnout ? TAMO_E_REFUSED : 0;
    }
    void OnFailed() override { ++cleanUps; }
};

TEST(DriverBase, TheRowGoesFirstThenTheDriversOwnCheck) {
    BareDriver d;
    // With busy set, switch 65 breaks both rules, so its status tells which check ran first.
    d.busy = true;
    EXPECT_EQ(d.Validate(Turnout(65, 3)), TAMO_E_RANGE);  // out of range whatever the state
    EXPECT_EQ(d.Validate(Turnout(5, 3)), TAMO_E_REFUSED);
    EXPECT_EQ(d.Validate(Speed(5, 3)), 0u);
    d.busy = false;
    EXPECT_EQ(d.Validate(Turnout(5, 3)), 0u);
}

TEST(DriverBase, TheFirstFailureStays) {
    BareDriver d;
    EXPECT_EQ(d.State(), OpenState::Pending);
    // Fail acts while the open is pending. It sets state, code and text together, so the second
    // call must change none of them and must not run OnFailed again.
    d.Fail(TAMO_E_NO_RESPONSE, "nothing answers");
    d.Fail(TAMO_E_NOT_SUPPORTED, "a later reason");
    d.MarkReady();  // too late: a failed open stays failed
    EXPECT_EQ(d.State(), OpenState::Failed);
    EXPECT_EQ(d.FailureCode(), TAMO_E_NO_RESPONSE);
    EXPECT_EQ(d.FailureText(), "nothing answers");
    EXPECT_EQ(d.cleanUps, 1);
}

TEST(DriverBase, GivingUpAfterReadyIsReportedOnce) {
    BareDriver d;
    Host host;
    // GiveUp is the counterpart of Fail: it acts once the driver is ready, so here it leaves the
    // state pending and reports nothing to the host.
    d.GiveUp(host, TAMO_E_NOT_SUPPORTED, "not yet ready");  // the open's own failure is Fail
    EXPECT_EQ(d.State(), OpenState::Pending);
    d.MarkReady();
    d.Fail(TAMO_E_NO_RESPONSE, "the open is over");
    EXPECT_EQ(d.State(), OpenState::Ready);
    // From Ready this moves to Failed, stores the code, runs OnFailed and reports to the host. The
    // next call finds the driver no longer ready and is ignored.
    d.GiveUp(host, TAMO_E_NOT_SUPPORTED, "the station changed its mode");
    d.GiveUp(host, TAMO_E_NO_RESPONSE, "again");
    EXPECT_EQ(d.State(), OpenState::Failed);
    EXPECT_EQ(d.FailureCode(), TAMO_E_NOT_SUPPORTED);
    EXPECT_EQ(host.failures, std::vector<uint32_t>{TAMO_E_NOT_SUPPORTED});
    EXPECT_EQ(d.cleanUps, 1);
}

TEST(DriverBase, DroppedBytesAreCountedOnceEach) {
    BareDriver d;
    Host host;
    // The argument is a running total, not an increment, and the host is told the growth since the
    // last call. Totals 0, 3, 3, 10 give reports of 3 and 7; a total that has not grown gives no
    // report, not even one of 0.
    d.CountDropped(host, 0);
    d.CountDropped(host, 3);
    d.CountDropped(host, 3);
    d.CountDropped(host, 10);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ(host.garbage, (std::vector<uint32_t>{3, 7}));
    d.Heard(1234);
    EXPECT_EQ(d.LastHeard(), 1234u);
}

}  // namespace
}  // namespace tamo::test
