// The P50X driver through the library's calls: on the SIM device and on a real
// pseudo-terminal served by the emulator, through termios.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/published_image.h"
#include "core/station_runner.h"
#include "p50x/p50x_driver.h"
#include "p50x/p50x_station.h"
#include "sim/sim_layout.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo {
namespace {

using p50x::P50xStation;

using test::WaitFor;

// Loco 16 starts on input 1 of the simulated loop, so that bit would be set even if nothing moved.
// The wait below asks for 0x40, the bit the station uses for input 2 (0x80 being input 1), which
// appears only once the train has run on.
TEST(P50xOnSim, ATrainDrivenThroughTheLibraryMovesTheSensors) {
    uint32_t h = TamoOpen("SIM", 18, 0);
    ASSERT_NE(h, 0u) << TamoErrno << " " << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoGo(h), 0);
    EXPECT_EQ(TamoEnableSensorGroup(h, 1), 0);
    EXPECT_EQ(TamoEnableSensorGroup(h, 2), 0);
    EXPECT_EQ(TamoControlLocSpeed(h, 16, 127, 0, 0), 0);
    // The train leaves its first input and reaches the next ones: the station reports it.
    EXPECT_TRUE(WaitFor([&] { return (TamoQuerySensorGroup(h, 1) & 0x40) != 0; }));
    EXPECT_EQ(TamoControlLocSpeed(h, 16, 0, 0, 0), 0);
    EXPECT_EQ(TamoControlTurnout(h, 5, 3, 0), 0);
    // 3 is thrown (1) plus "set from here" (2); a channel that only hears of the change gets 1, as
    // the next test shows.
    EXPECT_EQ(TamoQueryTurnout(h, 5), 3u);
    // This call and the next must stay the only bad ones here, as the discard count below is
    // compared exactly.
    EXPECT_EQ(TamoControlTurnout(h, 2048, 3, 0), static_cast<int32_t>(TAMO_E_RANGE));
    EXPECT_EQ(TamoControlLocSpeed(h, 10000, 1, 0, 0), static_cast<int32_t>(TAMO_E_RANGE));
    EXPECT_TRUE(WaitFor([&] { return TamoQueryStatistics(h, kMonitoring) >= 4; }));  // polls
    EXPECT_GT(TamoQueryStatistics(h, kBytesWritten), 0u);
    EXPECT_GT(TamoQueryStatistics(h, kBytesRead), 0u);
    EXPECT_GE(TamoQueryStatistics(h, kAccepted), TamoQueryStatistics(h, kMonitoring));
    EXPECT_EQ(TamoQueryStatistics(h, kDiscarded), 2u);  // the two out of range
    EXPECT_EQ(TamoClose(h), 0u);
}

TEST(P50xOnSim, TwoChannelsOnOneLayoutSeeEachOther) {
    uint32_t a = TamoOpen("SIM", 18, 0);
    uint32_t b = TamoOpen("SIM1", 18, 0);
    ASSERT_NE(a, 0u) << TamoQueryErrorText(TamoErrno);
    ASSERT_NE(b, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_EQ(TamoControlTurnout(a, 77, 3, 0), 0);
    // For b it is a change made by another controller: thrown, without "set from here".
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnout(b, 77) == 1u; }));
    // Stop goes from b to a and Go from a to b, so both directions are covered. Each change
    // reaches the other channel some time after the call returns, hence the waits.
    EXPECT_EQ(TamoStop(b), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(a) == TAMO_STATE_STOPPED; }));
    EXPECT_EQ(TamoGo(a), 0);
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(b) == 0u; }));
    TamoClose(b);
    TamoClose(a);
}

// Until the library opens the slave, the master sees a hang-up; the runner keeps looking.
StationRunner::Options ServeThroughHangups() {
    StationRunner::Options o;
    o.keepRunningOnHangup = true;
    o.hangupRetry = 5;
    return o;
}

// Owns the master end only. When openpty fails, master stays -1, which the tests check before
// going on.
struct PseudoTerminal {
    int master = -1;
    std::string path;
    std::string device;  // PTSn
    PseudoTerminal() {
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        // The name has to be taken while the slave is still open; the library later opens the
        // slave itself by that name.
        path = ::ttyname(slave);
        ::close(slave);
        // For example "/dev/pts/4" gives "PTS4".
        device = "PTS" + path.substr(path.rfind('/') + 1);
    }
    ~PseudoTerminal() {
        if (master >= 0) ::close(master);
    }
};

TEST(P50xOnPseudoTerminal, TheWholeSerialPath) {
    // Declared first, hence destroyed last: the descriptor, layout and station all outlive the
    // runner that uses them.
    PseudoTerminal pty;
    ASSERT_GE(pty.master, 0);
    SimLayout layout;
    P50xStation station(layout);
    StationRunner runner(pty.master, station, p50x::P50xDriver::Line(), ServeThroughHangups());
    ASSERT_TRUE(runner.Start());

    // The runner must already be serving, since opening needs the station's answers. From here on,
    // station and layout are touched only inside WithStation.
    uint32_t h = TamoOpen(pty.device.c_str(), 18, 0);
    ASSERT_NE(h, 0u) << TamoErrno << " " << TamoQueryErrorText(TamoErrno);
    runner.WithStation(
        [&](Station&) { EXPECT_EQ(station.CurrentMode(), P50xStation::Mode::Mixed); });
    EXPECT_EQ(TamoControlTurnout(h, 5, 3, 0), 0);
    // The sign is the direction, and the layout keeps speed without it, so the wait below looks
    // for plus 51. Wire speed 1 is the emergency stop, which is why step 50 travels as 51.
    EXPECT_EQ(TamoControlLocSpeed(h, 3, -50, 0, 0), 0);
    // A return of 0 doesn't mean the station has acted yet, so both effects are polled for
    // together.
    bool done = WaitFor([&] {
        bool ok = false;
        runner.WithStation([&](Station&) {
            ok = layout.TurnoutThrown(5) &&
                 layout.Loco(3).speed == 51; /* the wire speed of step 50 */
        });
        return ok;
    });
    EXPECT_TRUE(done);
    // The station's own keys.
    runner.WithStation([&](Station&) { layout.SetPower(false, kOriginKeys); });
    EXPECT_TRUE(WaitFor([&] { return TamoQueryState(h) == TAMO_STATE_STOPPED; }));
    EXPECT_EQ(TamoClose(h), 0u);
    runner.WithStation(
        [&](Station&) { EXPECT_EQ(station.CurrentMode(), P50xStation::Mode::Mixed); });
    runner.Stop();
}

TEST(P50xOnPseudoTerminal, ASilentLineIsNotResponding) {
    PseudoTerminal pty;  // nobody serves the master
    ASSERT_GE(pty.master, 0);
    uint32_t h = TamoOpen(pty.device.c_str(), 18, 0);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
    // The wording may change, but the text must still name 19200.
    EXPECT_NE(std::string(TamoQueryErrorText(TamoErrno)).find("19200"), std::string::npos)
        << TamoQueryErrorText(TamoErrno);
}

TEST(P50xOnPseudoTerminal, ALostLineGivesLineLost) {
    PseudoTerminal pty;
    ASSERT_GE(pty.master, 0);
    SimLayout layout;
    P50xStation station(layout);
    StationRunner runner(pty.master, station, p50x::P50xDriver::Line(), ServeThroughHangups());
    ASSERT_TRUE(runner.Start());
    uint32_t h = TamoOpen(pty.device.c_str(), 18, 0);
    ASSERT_NE(h, 0u) << TamoQueryErrorText(TamoErrno);
    // The runner stops before its descriptor is closed under it. Closing the master then hangs up
    // the slave the library holds.
    runner.Stop();
    ::close(pty.master);
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another file.
    pty.master = -1;
    // Waiting comes first because the call below gives the line-lost code only once the loss has
    // been noticed.
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(h) & TAMO_STATE_LOST) != 0; }));
    EXPECT_EQ(TamoControlLocSpeed(h, 3, 10, 0, 0), static_cast<int32_t>(TAMO_E_LINE_LOST));
    TamoClose(h);
}

}  // namespace
}  // namespace tamo
