// The library on a faulty line, through the Tamo* calls, for every protocol that has a station
// emulator: the station on a real pseudo-terminal restarts, goes silent, sends noise, or its
// side is closed and opened again; the state bits, refused and dropped commands, control
// after the station is back, and the counts (accepted = sent + purged + queued).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/api_internal.h"
#include "core/driver.h"
#include "core/published_image.h"
#include "core/station_runner.h"
#include "sim/sim_layout.h"
#include "sim/station.h"
#include "table/protocol_table.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo {
namespace {

constexpr uint32_t kLineBits = TAMO_STATE_SILENT | TAMO_STATE_LOST;

using test::WaitFor;

// Opens a pseudo-terminal; the slave raw, then closed (the library opens it by its name).
int OpenMaster(std::string& path) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return -1;
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    path = ::ttyname(slave);
    ::close(slave);
    return master;
}

// The station of a protocol on the master side of a pseudo-terminal.
class PtyStation {
  public:
    explicit PtyStation(uint32_t protocol) : protocol_(protocol) {
        const ProtocolRow* row = FindProtocol(protocol);
        if (!row || !row->station || !row->driver) return;
        station_ = row->station(layout_);
        master_ = OpenMaster(path_);
        if (!station_ || master_ < 0) return;
        StationRunner::Options o;
        o.keepRunningOnHangup = true;  // until the library opens the slave
        o.hangupRetry = 5;
        runner_ = std::make_unique<StationRunner>(master_, *station_,
                                                  row->driver(DeviceKind::Pts).line, o);
        layout_.SetPower(true, kOriginKeys);  // before the runner's thread shares the layout
        runner_->Start();
    }
    ~PtyStation() {
        if (runner_) runner_->Stop();
        if (master_ >= 0) ::close(master_);
        if (hold_ >= 0) ::close(hold_);
    }
    bool Ready() const { return runner_ != nullptr; }
    std::string Device() const { return "PTS" + path_.substr(path_.rfind('/') + 1); }
    StationRunner& Runner() { return *runner_; }

    // The station's own reset: back to its power-on state.
    void Restart() {
        bool done = false;
        runner_->WithStation([&](Station& s) { done = s.Restart(); });
        EXPECT_TRUE(done) << "the station of protocol " << protocol_ << " cannot restart";
    }
    // The station stops reading and answering (busy, or holding the line); once resumed it
    // serves, in order, what waited for it meanwhile.
    void Hang() { runner_->Stop(); }
    bool Resume() { return runner_->Start(); }
    // Whether the station's layout has the loco moving.
    bool Moving(uint32_t address) {
        bool moving = false;
        runner_->WithStation([&](Station&) { moving = layout_.Loco(address).speed != 0; });
        return moving;
    }
    bool PowerOn() {
        bool on = false;
        runner_->WithStation([&](Station&) { on = layout_.PowerOn(); });
        return on;
    }
    // The line goes away: the master is closed, as a USB adapter pulled. A slave descriptor
    // held until the device comes back keeps the number taken, so that no test running beside
    // this one gets it meanwhile (nor the library that test's line).
    void HangUp() {
        runner_->Stop();
        hold_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ::close(master_);
        master_ = -1;
    }
    // The same device is back: a pseudo-terminal with the same number (it is free again once
    // the library has closed its end too). Numbers below ours are held until it comes; a number
    // above it means ours is not free yet, so it is asked for again.
    bool ComeBack() {
        if (hold_ >= 0) ::close(hold_);
        hold_ = -1;
        if (!WaitFor([&] { return TakeOwnNumber(); }, 10000)) return false;
        runner_->SetDescriptor(master_);
        return runner_->Start();
    }

  private:
    static long Number(const std::string& path) {
        return std::atol(path.c_str() + path.rfind('/') + 1);
    }

    bool TakeOwnNumber() {
        std::vector<int> below;
        bool found = false;
        for (int i = 0; i < 64 && !found; ++i) {
            std::string path;
            int master = OpenMaster(path);
            if (master < 0) break;
            if (path == path_) {
                master_ = master;
                found = true;
            } else if (Number(path) < Number(path_)) {
                below.push_back(master);
            } else {
                ::close(master);
                break;
            }
        }
        for (int fd : below) ::close(fd);
        return found;
    }

    uint32_t protocol_;
    SimLayout layout_;
    std::unique_ptr<Station> station_;
    int master_ = -1;
    int hold_ = -1;  // the slave, while the line is away
    std::string path_;
    std::unique_ptr<StationRunner> runner_;
};

bool CountsAddUp(uint32_t h) {
    ChannelCounts c = CountsOf(h);
    return c.accepted == c.sent + c.purged + c.queued;
}

class LineFaults : public ::testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        station_ = std::make_unique<PtyStation>(GetParam());
        ASSERT_TRUE(station_->Ready());
        handle_ = TamoOpen(station_->Device().c_str(), GetParam(), 0);
        ASSERT_NE(handle_, 0u) << TamoErrno << " " << TamoQueryErrorText(TamoErrno);
        ASSERT_EQ(TamoGo(handle_), 0);
    }
    void TearDown() override {
        if (handle_ != 0) TamoClose(handle_);
    }
    uint32_t Stat(uint32_t index) const { return TamoQueryStatistics(handle_, index); }
    bool Up() const { return (TamoQueryState(handle_) & kLineBits) == 0; }
    bool PowerOnAtStation() { return station_->PowerOn(); }
    // A speed that reaches the station's layout.
    bool Drives(uint32_t address, int32_t speed) {
        if (TamoControlLocSpeed(handle_, address, speed, 0, 0) != 0) return false;
        return WaitFor([&] { return station_->Moving(address); });
    }

    std::unique_ptr<PtyStation> station_;
    uint32_t handle_ = 0;
};

TEST_P(LineFaults, ARestartedStationIsOpenedAgainAndControlResumes) {
    ASSERT_TRUE(Drives(3, 40));
    station_->Restart();
    ASSERT_TRUE(WaitFor([&] { return ReopensOf(handle_) >= 1 && Up(); }));
    EXPECT_TRUE(CountsAddUp(handle_));
    ASSERT_TRUE(Drives(5, 30));
    // The image shows what the station has for the first loco, read back after the open.
    EXPECT_TRUE(
        WaitFor([&] { return (TamoQueryLocSpeed(handle_, 3) != 0) == station_->Moving(3); }));
    // No command reached the station in a mode where it would read another: no stray loco.
    for (uint32_t stray : {0u, 64u, 96u}) EXPECT_FALSE(station_->Moving(stray)) << stray;
    EXPECT_TRUE(WaitFor([&] { return CountsOf(handle_).queued == 0; }));
    EXPECT_TRUE(CountsAddUp(handle_));
}

TEST_P(LineFaults, ADeviceThatGoesAndComesBackIsUsedAgain) {
    ASSERT_EQ(TamoEnableSensorGroup(handle_, 1), 0);
    ASSERT_TRUE(Drives(3, 40));
    station_->HangUp();
    ASSERT_TRUE(WaitFor([&] { return (TamoQueryState(handle_) & TAMO_STATE_LOST) != 0; }));
    EXPECT_EQ(TamoControlLocSpeed(handle_, 4, 20, 0, 0), static_cast<int32_t>(TAMO_E_LINE_LOST));
    EXPECT_EQ(TamoControlTurnout(handle_, 4, 3, 0), static_cast<int32_t>(TAMO_E_LINE_LOST));
    EXPECT_EQ(Stat(kDiscarded), 2u);
    EXPECT_EQ(TamoQueryTurnout(handle_, 4), 0u);
    EXPECT_TRUE(CountsAddUp(handle_));

    ASSERT_TRUE(station_->ComeBack()) << "the pseudo-terminal's number was taken meanwhile";
    ASSERT_TRUE(WaitFor([&] { return Up(); }));
    EXPECT_EQ(ReopensOf(handle_), 1u);
    ASSERT_TRUE(Drives(5, 30));
    EXPECT_FALSE(station_->Moving(4));
    EXPECT_TRUE(WaitFor([&] { return CountsOf(handle_).queued == 0; }));
    EXPECT_TRUE(CountsAddUp(handle_));
}

// A Stop pressed while the device was away goes out when it is back, and from the moment the
// line is up the state shows it, not what the station said at its open.
TEST_P(LineFaults, AStopWhileLostIsTheStateFromTheReturnOn) {
    ASSERT_TRUE(WaitFor([&] { return Up() && PowerOnAtStation(); }));
    station_->HangUp();
    ASSERT_TRUE(WaitFor([&] { return (TamoQueryState(handle_) & TAMO_STATE_LOST) != 0; }));
    ASSERT_EQ(TamoStop(handle_), 0);
    ASSERT_TRUE(station_->ComeBack()) << "the pseudo-terminal's number was taken meanwhile";
    ASSERT_TRUE(WaitFor([&] { return Up(); }));
    EXPECT_NE(TamoQueryState(handle_) & TAMO_STATE_STOPPED, 0u) << TamoQueryState(handle_);
    EXPECT_TRUE(WaitFor([&] { return !PowerOnAtStation(); }));
    EXPECT_NE(TamoQueryState(handle_) & TAMO_STATE_STOPPED, 0u) << TamoQueryState(handle_);
}

TEST_P(LineFaults, ASilentStationIsShownAndAStaleSpeedNeverGoesOut) {
    station_->Runner().SetMuted(true);
    ASSERT_TRUE(WaitFor([&] { return (TamoQueryState(handle_) & TAMO_STATE_SILENT) != 0; }));
    // Kept for when the station answers again.
    EXPECT_EQ(TamoGo(handle_), 0);
    uint32_t purged = Stat(kPurged);
    ASSERT_EQ(TamoControlLocSpeed(handle_, 7, 60, 0, 0), 0);
    EXPECT_EQ(TamoQueryLocSpeed(handle_, 7), 60);
    // The kept Go, older, may go stale a pass before the speed does.
    ASSERT_TRUE(
        WaitFor([&] { return Stat(kPurged) > purged && TamoQueryLocSpeed(handle_, 7) == 0; }));
    EXPECT_TRUE(CountsAddUp(handle_));
    // Its failure is told when it is dropped.
    uint32_t object = 0, number = 0, status = 0;
    EXPECT_NE(TamoQueryRefusal(handle_, &object, &number, &status), 0u);
    EXPECT_EQ(object, TAMO_OBJECT_LOC_SPEED);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(status, TAMO_E_NO_RESPONSE);
    station_->Runner().SetMuted(false);
    ASSERT_TRUE(WaitFor([&] { return Up(); }));
    EXPECT_EQ(TamoControlLocSpeed(handle_, 8, 30, 0, 0), 0);
    EXPECT_TRUE(WaitFor([&] { return station_->Moving(8); }));
    EXPECT_FALSE(station_->Moving(7));
    EXPECT_TRUE(WaitFor([&] { return CountsOf(handle_).queued == 0; }));
    EXPECT_TRUE(CountsAddUp(handle_));
}

// A station that holds the line (CTS off: it reads nothing) leaves what was written in the
// kernel's buffer. Once the line shows silent that is given up, so a key pressed before never
// reaches the station when it reads again seconds later.
TEST_P(LineFaults, AKeyWrittenBeforeTheLineFellSilentNeverReachesTheStationLater) {
    ASSERT_TRUE(WaitFor([&] { return CountsOf(handle_).queued == 0; }));
    station_->Runner().SetHeld(true);
    ASSERT_EQ(TamoControlLocSpeed(handle_, 5, 60, 0, 0), 0);
    auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] { return (TamoQueryState(handle_) & TAMO_STATE_SILENT) != 0; }, 10000));
    // Past the bound after which the driver would not send the key again by itself.
    std::this_thread::sleep_until(pressed + std::chrono::milliseconds(3000));
    station_->Runner().SetHeld(false);
    ASSERT_TRUE(WaitFor([&] { return Up(); }, 10000)) << TamoQueryState(handle_);
    // The key's failure (or the Go's, dropped the same way) may come with this control.
    int32_t next = TamoControlLocSpeed(handle_, 6, 30, 0, 0);
    EXPECT_TRUE(next == 0 || next == static_cast<int32_t>(TAMO_E_NO_RESPONSE)) << next;
    ASSERT_TRUE(WaitFor([&] { return station_->Moving(6); }));
    EXPECT_FALSE(station_->Moving(5));
    EXPECT_TRUE(WaitFor([&] { return CountsOf(handle_).queued == 0; }));
    EXPECT_TRUE(CountsAddUp(handle_));
}

TEST_P(LineFaults, TheNewestWordOnPowerWaitsForASilentStation) {
    station_->Runner().SetMuted(true);
    ASSERT_TRUE(WaitFor([&] { return (TamoQueryState(handle_) & TAMO_STATE_SILENT) != 0; }));
    uint32_t purged = Stat(kPurged);
    EXPECT_EQ(TamoStop(handle_), 0);
    EXPECT_EQ(TamoGo(handle_), 0);
    EXPECT_EQ(TamoStop(handle_), 0);
    // The older two never go out (nor the set-up's Go, if it was still waiting).
    EXPECT_GE(Stat(kPurged), purged + 2);
    EXPECT_EQ(CountsOf(handle_).queued, 1u);
    EXPECT_TRUE(PowerOnAtStation());
    station_->Runner().SetMuted(false);
    EXPECT_TRUE(WaitFor([&] { return !PowerOnAtStation(); }));
    EXPECT_TRUE(WaitFor([&] { return CountsOf(handle_).queued == 0; }));
    EXPECT_TRUE(CountsAddUp(handle_));
}

TEST_P(LineFaults, NoiseOnTheLineIsSurvived) {
    // On a line in use, past the settings of the open (noise among their answers could be
    // taken for them).
    ASSERT_TRUE(Drives(3, 40));
    std::vector<uint8_t> noise(64);
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(0x5A ^ (i * 37));
    station_->Runner().InjectToPc(noise);
    EXPECT_TRUE(WaitFor([&] { return GarbageCount(handle_) > 0; }));
    ASSERT_TRUE(WaitFor([&] { return Up() && TamoControlLocSpeed(handle_, 9, 30, 0, 0) == 0; }))
        << TamoQueryState(handle_) << " reopens " << ReopensOf(handle_) << " garbage "
        << GarbageCount(handle_) << " last " << TamoControlLocSpeed(handle_, 9, 30, 0, 0);
    EXPECT_TRUE(WaitFor([&] { return station_->Moving(9); }));
    EXPECT_TRUE(CountsAddUp(handle_));
    // The power stayed on: noise (and an open run again for it) shows no Stop, also where the
    // station cannot be asked for its power (the 6050 keeps the Go it was sent).
    EXPECT_TRUE(PowerOnAtStation());
    EXPECT_TRUE(WaitFor([&] { return (TamoQueryState(handle_) & TAMO_STATE_STOPPED) == 0; }))
        << TamoQueryState(handle_);
}

TEST_P(LineFaults, AStationSilentFromTheStartIsNotResponding) {
    PtyStation mute(GetParam());
    ASSERT_TRUE(mute.Ready());
    mute.Runner().SetMuted(true);
    EXPECT_EQ(TamoOpen(mute.Device().c_str(), GetParam(), 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE) << TamoQueryErrorText(TamoErrno);
}

TEST_P(LineFaults, AStationThatAnswersOnlyAfterASecondIsOpened) {
    PtyStation slow(GetParam());
    ASSERT_TRUE(slow.Ready());
    slow.Runner().SetMuted(true);
    auto opening = std::async(std::launch::async,
                              [&] { return TamoOpen(slow.Device().c_str(), GetParam(), 0); });
    // The case itself: a station that takes a second to answer (still starting, say).
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    slow.Runner().SetMuted(false);
    uint32_t h = opening.get();
    EXPECT_NE(h, 0u) << TamoErrno << " " << TamoQueryErrorText(TamoErrno);
    if (h != 0) TamoClose(h);
}

// A station that hangs for a second right after the open, while the settings of the open and
// the Go are still on their way, then catches up on what waited: the late answers are not
// taken for a restart, so the open is not run again, and the line comes up by itself.
class StationHang : public LineFaults {};

TEST_P(StationHang, LateAnswersAfterAHangAreNotARestart) {
    station_->Hang();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the case: a second's hang
    ASSERT_TRUE(station_->Resume());
    ASSERT_TRUE(WaitFor([&] { return Up(); }))
        << TamoQueryState(handle_) << " reopens " << ReopensOf(handle_);
    ASSERT_TRUE(WaitFor([&] { return TamoControlLocSpeed(handle_, 6, 30, 0, 0) == 0; }));
    EXPECT_TRUE(WaitFor([&] { return station_->Moving(6); }));
    EXPECT_EQ(ReopensOf(handle_), 0u);
    EXPECT_TRUE(WaitFor([&] { return CountsOf(handle_).queued == 0; }));
    EXPECT_TRUE(CountsAddUp(handle_));
}

std::vector<uint32_t> EveryRow() {
    std::vector<uint32_t> numbers;
    for (const ProtocolRow& row : Protocols()) numbers.push_back(row.number);
    return numbers;
}

INSTANTIATE_TEST_SUITE_P(EveryProtocol, LineFaults, ::testing::ValuesIn(EveryRow()),
                         [](const ::testing::TestParamInfo<uint32_t>& row) {
                             return "Protocol" + std::to_string(row.param);
                         });
// Selectrix is left out: its driver takes several answers lost in a row, then one that comes,
// for a restart, and opens again by design.
std::vector<uint32_t> RestartSeenInAnswers() {
    std::vector<uint32_t> numbers = EveryRow();
    std::erase(numbers, 11u);
    return numbers;
}

INSTANTIATE_TEST_SUITE_P(EveryProtocol, StationHang, ::testing::ValuesIn(RestartSeenInAnswers()),
                         [](const ::testing::TestParamInfo<uint32_t>& row) {
                             return "Protocol" + std::to_string(row.param);
                         });

}  // namespace
}  // namespace tamo
