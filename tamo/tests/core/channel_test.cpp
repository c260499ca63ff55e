// The channel behind the Tamo* calls, with the test driver over a socket pair.
#include "core/channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "core/api_internal.h"
#include "core/published_image.h"
#include "tamo.h"
#include "test_driver.h"
#include "test_support.h"

namespace tamo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Drives one channel through the public calls while the test plays the station on peer_. A command
// is four bytes on the wire: a letter, the number's low and high byte, and a value. The station's
// '!' answers it, and until then the commands behind it wait in the queue. Tests use this by
// leaving the first command unanswered to hold the rest back.
class ChannelTest : public ::testing::Test {
  protected:
    // Returns with the handshake done, so the 'H' and 'h' are already in the byte statistics that
    // tests compare later.
    void Open(ChannelLimits limits = {}) {
        SocketPair pair;
        ASSERT_GE(pair.ours, 0);
        peer_ = std::make_unique<Peer>(pair.theirs);
        // OpenChannel waits for the 'h' this thread sends below, so it runs on another one.
        // Capturing limits by reference holds even if an assertion leaves early, since the future
        // of an async launch waits for its task when destroyed.
        auto opening = std::async(std::launch::async, [&, fd = pair.ours] {
            return OpenChannel("TEST", std::make_unique<Transport>(fd, false),
                               std::make_unique<TestDriver>(), limits);
        });
        ASSERT_EQ(peer_->Read(1), Bytes{'H'});
        peer_->Send({'h'});
        handle_ = opening.get();
        ASSERT_NE(handle_, 0u) << TamoQueryErrorText(TamoErrno);
    }
    void TearDown() override {
        // The station goes first, so the close does not wait for its answer.
        if (peer_) peer_->Close();
        // Tests that close the channel themselves set handle_ to 0, so it is not closed twice.
        if (handle_ != 0) TamoClose(handle_);
    }
    uint32_t Stat(uint32_t index) { return TamoQueryStatistics(handle_, index); }
    Bytes Read(size_t n) { return peer_->Read(n); }

    std::unique_ptr<Peer> peer_;
    uint32_t handle_ = 0;
};

struct ControlCase {
    const char* name;
    // The table's lambdas capture nothing, so they convert to this plain function pointer and get
    // the handle as an argument.
    int32_t (*call)(uint32_t handle);
    Bytes wire;
};

TEST_F(ChannelTest, EachControlWritesItsCommand) {
    Open();
    // Numbers go low byte first: 300 is 1 * 256 + 44, sent as 44, 1, and 256 is sent as 0, 1. The
    // speed -5 travels as its two's complement byte, 256 - 5 = 0xfb.
    const ControlCase cases[] = {
        {"go", [](uint32_t h) { return TamoGo(h); }, {'G', 0, 0, 0}},
        {"stop", [](uint32_t h) { return TamoStop(h); }, {'P', 0, 0, 0}},
        {"speed",
         [](uint32_t h) { return TamoControlLocSpeed(h, 3, -5, 0, 0); },
         {'S', 3, 0, 0xfb}},
        {"function",
         [](uint32_t h) { return TamoControlLocFunction(h, 300, 0x11, 0); },
         {'F', 44, 1, 0x11}},
        {"turnout", [](uint32_t h) { return TamoControlTurnout(h, 256, 3, 250); }, {'T', 0, 1, 3}},
        {"sensor group", [](uint32_t h) { return TamoEnableSensorGroup(h, 9); }, {'E', 9, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(handle_), 0);
        EXPECT_EQ(Read(c.wire.size()), c.wire);
        // Without this answer the next command in the table would stay queued and its read would
        // come back short.
        peer_->Send({'!'});
    }
    // Written: the 'H' and six commands of four bytes, 25. Read: the 'h' and six answers, 7. The
    // last answer may still be on its way when the loop ends, hence the wait.
    EXPECT_TRUE(
        WaitFor([&] { return Stat(kBytesWritten) == 1 + 6 * 4 && Stat(kBytesRead) == 1 + 6; }));
    // The open's own exchange is not a command and does not count as accepted.
    EXPECT_EQ(Stat(kAccepted), 6u);
    EXPECT_EQ(Stat(kMonitoring), 0u);
    EXPECT_EQ(Stat(kDiscarded), 0u);
    EXPECT_EQ(Stat(kPurged), 0u);
}

// Only the first command can leave, as nothing is answered, so the later values are read back
// while their commands still wait in the queue.
TEST_F(ChannelTest, ControlsShowInTheImageAtOnce) {
    Open();
    // No answer from the station: the queries still see the new values.
    EXPECT_EQ(TamoControlTurnout(handle_, 12, 3, 0), 0);
    EXPECT_EQ(TamoQueryTurnout(handle_, 12), 3u);
    EXPECT_EQ(TamoControlLocSpeed(handle_, 7, -42, 0, 0), 0);
    EXPECT_EQ(TamoQueryLocSpeed(handle_, 7), -42);
    EXPECT_EQ(TamoControlLocFunction(handle_, 7, 0x1f, 0), 0);
    EXPECT_EQ(TamoQueryLocFunction(handle_, 7), 0x1fu);
    EXPECT_EQ(TamoStop(handle_), 0);
    EXPECT_EQ(TamoQueryState(handle_), TAMO_STATE_STOPPED);
    EXPECT_EQ(TamoGo(handle_), 0);
    EXPECT_EQ(TamoQueryState(handle_), 0u);
}

TEST_F(ChannelTest, StationReportsReachTheImage) {
    Open();
    // 'R' reports a turnout and 'I' a sensor, each with a number and a state. Sensors 9 and 16 are
    // the first and last of group 2: 0x80 + 0x01 = 0x81. The turnout report comes first in the
    // stream, so the wait for the sensors covers it as well.
    peer_->Send({'R', 5, 1, 'I', 9, 1, 'I', 16, 1});
    EXPECT_TRUE(WaitFor([&] { return TamoQuerySensorGroup(handle_, 2) == 0x81u; }));
    EXPECT_EQ(TamoQueryTurnout(handle_, 5), 1u);  // set elsewhere: no bit 1
    // A report that agrees with what this program sent keeps bit 1.
    EXPECT_EQ(TamoControlTurnout(handle_, 6, 3, 0), 0);
    // The command must have reached the station before the '!' below can count as its answer.
    EXPECT_EQ(Read(4), (Bytes{'T', 6, 0, 3}));
    // The report for turnout 5 comes last, so once its new state shows, the one for turnout 6 has
    // been handled too and the check on bit 1 is not made too early.
    peer_->Send({'!', 'R', 6, 1, 'R', 5, 0});
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnout(handle_, 5) == 0u; }));
    EXPECT_EQ(TamoQueryTurnout(handle_, 6), 3u);
}

// Locomotives go before the turnouts queued ahead of them; within a lane the order holds, and
// a newer command for the same target takes the older one's place.
TEST_F(ChannelTest, NewerSpeedOrTurnoutReplacesAQueuedOneAndLocomotivesGoFirst) {
    Open();
    ASSERT_EQ(TamoControlTurnout(handle_, 1, 2, 0), 0);  // goes out, waits for its answer
    ASSERT_EQ(Read(4), (Bytes{'T', 1, 0, 2}));
    EXPECT_EQ(TamoControlLocSpeed(handle_, 3, 10, 0, 0), 0);
    EXPECT_EQ(TamoControlTurnout(handle_, 2, 3, 0), 0);
    EXPECT_EQ(TamoControlLocSpeed(handle_, 3, 20, 0, 0), 0);  // replaces speed 10
    EXPECT_EQ(TamoControlTurnout(handle_, 2, 2, 0), 0);       // replaces state 3
    EXPECT_EQ(TamoControlLocSpeed(handle_, 4, 30, 0, 0), 0);  // another locomotive: queued
    EXPECT_EQ(Stat(kAccepted), 6u);
    EXPECT_EQ(Stat(kPurged), 2u);
    EXPECT_EQ(Stat(kHighWater), 3u);
    for (const Bytes& expected :
         {Bytes{'S', 3, 0, 20}, Bytes{'S', 4, 0, 30}, Bytes{'T', 2, 0, 2}}) {
        peer_->Send({'!'});
        EXPECT_EQ(Read(4), expected);
    }
    EXPECT_EQ(TamoQueryLocSpeed(handle_, 3), 20);
    EXPECT_EQ(TamoQueryTurnout(handle_, 2), 2u);
}

TEST_F(ChannelTest, StopGoesOutFirstAndTheTurnoutsNotYetOutAreDropped) {
    ChannelLimits limits;
    limits.queueLength = 4;
    Open(limits);
    ASSERT_EQ(TamoControlTurnout(handle_, 1, 2, 0), 0);  // in flight
    ASSERT_EQ(Read(4).size(), 4u);
    EXPECT_EQ(TamoControlTurnout(handle_, 2, 3, 0), 0);
    EXPECT_EQ(TamoGo(handle_), 0);
    EXPECT_EQ(TamoControlLocSpeed(handle_, 5, 9, 0, 0), 0);
    EXPECT_EQ(TamoControlTurnout(handle_, 3, 3, 0), 0);
    EXPECT_EQ(TamoQueryTurnoutsPending(handle_), 2u);
    // The queue is full, yet the stop is taken, ahead of the rest; the older Go is purged, and
    // so are the turnouts that had not gone out: their switches show again what they showed.
    EXPECT_EQ(TamoStop(handle_), 0);
    EXPECT_EQ(TamoQueryState(handle_), TAMO_STATE_STOPPED);
    EXPECT_EQ(Stat(kPurged), 3u);
    EXPECT_EQ(TamoQueryTurnout(handle_, 2), 0u);
    EXPECT_EQ(TamoQueryTurnout(handle_, 3), 0u);
    EXPECT_EQ(TamoQueryTurnout(handle_, 1), 2u);  // it is on the wire
    EXPECT_EQ(TamoQueryTurnoutsPending(handle_), 0u);
    for (const Bytes& expected : {Bytes{'P', 0, 0, 0}, Bytes{'S', 5, 0, 9}}) {
        peer_->Send({'!'});
        EXPECT_EQ(Read(4), expected);
    }
    peer_->Send({'!'});
    EXPECT_EQ(peer_->Read(1, 50), Bytes{});
    ChannelCounts c = CountsOf(handle_);
    EXPECT_EQ(c.accepted, c.sent + c.purged + c.queued);
}

// A driver whose turnout pipeline is full still takes a locomotive command: it never waits
// behind a sweep. What the sweep still waits for counts the driver's own.
TEST(ChannelLanes, ALocomotiveNeverWaitsBehindTurnoutsTheDriverHolds) {
    SocketPair pair;
    ASSERT_GE(pair.ours, 0);
    Peer peer(pair.theirs);
    PublishedImage published;
    auto driver = std::make_unique<TestDriver>();
    driver->turnoutHold = 2;
    Channel channel(std::make_unique<Transport>(pair.ours, false), std::move(driver), published);
    channel.Start();
    ASSERT_EQ(peer.Read(1), Bytes{'H'});
    peer.Send({'h'});
    std::string why;
    ASSERT_EQ(channel.WaitOpen(why), 0u);
    for (uint32_t n = 1; n <= 5; ++n)
        ASSERT_EQ(channel.Submit({Command::Kind::Turnout, n, 3, 0}), 0u);
    EXPECT_EQ(published.turnoutsPending.load(), 5u);
    ASSERT_TRUE(WaitFor([&] { return channel.Counts().queued == 3; }));  // two in the driver
    ASSERT_EQ(channel.Submit({Command::Kind::LocSpeed, 3, 7, 0}), 0u);
    EXPECT_EQ(peer.Read(4), (Bytes{'S', 3, 0, 7}));
    peer.Send({'!'});
    EXPECT_EQ(published.turnoutsPending.load(), 5u);
    // A Stop drops the three still queued; the two the driver holds are its own to drop.
    ASSERT_EQ(channel.Submit({Command::Kind::Stop, 0, 0, 0}), 0u);
    EXPECT_EQ(published.turnoutsPending.load(), 2u);
    for (uint32_t n = 3; n <= 5; ++n) EXPECT_EQ(published.turnouts[n].load(), 0u) << n;
    EXPECT_EQ(published.turnouts[1].load(), 3u);
    EXPECT_EQ(peer.Read(4), (Bytes{'P', 0, 0, 0}));
    ChannelCounts c = channel.Counts();
    EXPECT_EQ(c.accepted, c.sent + c.purged + c.queued);
    EXPECT_EQ(c.purged, 3u);
    peer.Close();
}

TEST_F(ChannelTest, FullQueueDiscardsTheCommand) {
    ChannelLimits limits;
    limits.queueLength = 4;
    Open(limits);
    ASSERT_EQ(TamoControlTurnout(handle_, 1, 2, 0), 0);
    ASSERT_EQ(Read(4).size(), 4u);
    // Turnouts 2 to 5 fill the four places; turnout 1 is in flight and takes none.
    for (uint32_t n = 2; n <= 5; ++n) EXPECT_EQ(TamoControlTurnout(handle_, n, 3, 0), 0);
    EXPECT_EQ(TamoControlTurnout(handle_, 6, 3, 0), static_cast<int32_t>(TAMO_E_QUEUE_FULL));
    EXPECT_EQ(TamoErrno, TAMO_E_QUEUE_FULL);
    // The discarded command leaves the image alone.
    EXPECT_EQ(TamoQueryTurnout(handle_, 6), 0u);
    // A replacement still fits a full queue.
    EXPECT_EQ(TamoControlTurnout(handle_, 5, 2, 0), 0);
    // The one in flight, four queued and the replacement make 6; the refused turnout 6 is counted
    // as discarded only.
    EXPECT_EQ(Stat(kAccepted), 6u);
    EXPECT_EQ(Stat(kDiscarded), 1u);
    // The replacement for turnout 5 purges the older state instead of adding an entry, so the peak
    // stays at the limit.
    EXPECT_EQ(Stat(kHighWater), 4u);
    EXPECT_EQ(Stat(kPurged), 1u);
}

TEST_F(ChannelTest, InAFullQueueTheWordOnPowerIsTakenAndTheNewestTakesTheOlderOnesPlace) {
    ChannelLimits limits;
    limits.queueLength = 4;
    Open(limits);
    ASSERT_EQ(TamoControlLocSpeed(handle_, 3, 1, 0, 0), 0);
    ASSERT_EQ(Read(4).size(), 4u);  // in flight: the rest waits
    for (uint32_t n = 4; n <= 7; ++n) ASSERT_EQ(TamoControlLocSpeed(handle_, n, 1, 0, 0), 0);
    EXPECT_EQ(TamoControlLocSpeed(handle_, 8, 1, 0, 0), static_cast<int32_t>(TAMO_E_QUEUE_FULL));
    // Power has its own place: a Go gets in, a Stop takes its place, a Go the Stop's.
    EXPECT_EQ(TamoGo(handle_), 0);
    EXPECT_EQ(TamoStop(handle_), 0);
    EXPECT_EQ(TamoGo(handle_), 0);
    EXPECT_EQ(Stat(kPurged), 2u);
    EXPECT_EQ(Stat(kDiscarded), 1u);
    ChannelCounts c = CountsOf(handle_);
    EXPECT_EQ(c.queued, 5u);
    EXPECT_EQ(c.accepted, c.sent + c.purged + c.queued);
    peer_->Send({'!'});
    EXPECT_EQ(Read(4), (Bytes{'G', 0, 0, 0}));
}

TEST_F(ChannelTest, FinishSendsOrPurgesEverythingAndKeepsTheFiguresReadable) {
    ChannelLimits limits;
    // The station stays silent here, so this bound is what ends the wait in TamoFinish.
    limits.closeBound = 200;
    Open(limits);
    ASSERT_EQ(TamoControlTurnout(handle_, 1, 2, 0), 0);  // in flight, never answered
    for (uint32_t n = 2; n <= 4; ++n) ASSERT_EQ(TamoControlTurnout(handle_, n, 3, 0), 0);
    // Finish ends the channel but not the handle: controls are refused from here on, while the
    // statistics can be read until TamoClose.
    EXPECT_EQ(TamoFinish(handle_), TAMO_E_NO_RESPONSE);  // the station never answers
    ChannelCounts c = CountsOf(handle_);
    EXPECT_EQ(c.queued, 0u);
    // The unanswered turnout 1 counts as sent, since its bytes went out: 4 accepted = 1 sent + 3
    // purged.
    EXPECT_EQ(c.accepted, c.sent + c.purged);
    EXPECT_EQ(Stat(kPurged), 3u);
    EXPECT_EQ(Stat(kAccepted), 4u);  // still readable
    EXPECT_EQ(TamoGo(handle_), static_cast<int32_t>(TAMO_E_BAD_HANDLE));
    // Close gives the status of the finish again, not a new one for a channel that has already
    // ended.
    EXPECT_EQ(TamoClose(handle_), TAMO_E_NO_RESPONSE);
    handle_ = 0;
}

struct BadCall {
    const char* name;
    int32_t (*call)(uint32_t handle);
    uint32_t status;
};

TEST_F(ChannelTest, OutOfRangeArgumentsAreRefusedAndCounted) {
    Open();
    // Two checks are covered: the image's own bounds, as with switch 5000, and the driver's, as
    // with switch 1025 or locomotive 0. Function bits stop at 0x1f, so 0x20 is the first value
    // past them.
    const BadCall cases[] = {
        {"switch 0", [](uint32_t h) { return TamoControlTurnout(h, 0, 2, 0); }, TAMO_E_RANGE},
        {"switch past the image", [](uint32_t h) { return TamoControlTurnout(h, 5000, 2, 0); },
         TAMO_E_RANGE},
        {"switch past the protocol", [](uint32_t h) { return TamoControlTurnout(h, 1025, 2, 0); },
         TAMO_E_RANGE},
        {"turnout state 4", [](uint32_t h) { return TamoControlTurnout(h, 1, 4, 0); },
         TAMO_E_RANGE},
        {"speed 128", [](uint32_t h) { return TamoControlLocSpeed(h, 3, 128, 0, 0); },
         TAMO_E_RANGE},
        {"speed -128", [](uint32_t h) { return TamoControlLocSpeed(h, 3, -128, 0, 0); },
         TAMO_E_RANGE},
        {"address past the image",
         [](uint32_t h) { return TamoControlLocSpeed(h, 10240, 1, 0, 0); }, TAMO_E_RANGE},
        {"address the driver refuses",
         [](uint32_t h) { return TamoControlLocSpeed(h, 0, 1, 0, 0); }, TAMO_E_RANGE},
        {"function bits", [](uint32_t h) { return TamoControlLocFunction(h, 3, 0x20, 0); },
         TAMO_E_RANGE},
        {"huge function bits",
         [](uint32_t h) { return TamoControlLocFunction(h, 3, 0x80000000u, 0); }, TAMO_E_RANGE},
        {"sensor group 0", [](uint32_t h) { return TamoEnableSensorGroup(h, 0); }, TAMO_E_RANGE},
        {"sensor group past the image", [](uint32_t h) { return TamoEnableSensorGroup(h, 513); },
         TAMO_E_RANGE},
    };
    uint32_t discarded = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(handle_), static_cast<int32_t>(c.status));
        EXPECT_EQ(TamoErrno, c.status);
        // Raised inside the comparison, so each refused call must add exactly one.
        EXPECT_EQ(Stat(kDiscarded), ++discarded);
    }
    EXPECT_EQ(Stat(kAccepted), 0u);
    // A refused command must not reach the station either, so the line stays silent for this short
    // wait.
    EXPECT_EQ(peer_->Read(1, 20), Bytes{});
}

TEST_F(ChannelTest, QueriesOutOfRangeAnswerZero) {
    Open();
    EXPECT_EQ(TamoQueryTurnout(handle_, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_RANGE);
    // Zero is also a valid answer, so only TamoErrno tells a refusal apart. It is cleared first,
    // or the status left by the query before would satisfy the next check.
    TamoErrno = 0;
    EXPECT_EQ(TamoQueryTurnout(handle_, 2049), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_RANGE);
    EXPECT_EQ(TamoQuerySensorGroup(handle_, 513), 0u);
    EXPECT_EQ(TamoQueryLocSpeed(handle_, 10240), 0);
    EXPECT_EQ(TamoQueryLocFunction(handle_, 10240), 0u);
    TamoErrno = 0;
    EXPECT_EQ(TamoQueryStatistics(handle_, kAccepted - 1), 0u);  // below the first statistic
    EXPECT_EQ(TamoErrno, TAMO_E_RANGE);
    TamoErrno = 0;
    EXPECT_EQ(TamoQueryStatistics(handle_, kBytesRead + 1), 0u);  // past the last
    EXPECT_EQ(TamoErrno, TAMO_E_RANGE);
}

// A refusal that comes after the call returned is told when it comes, with what it concerns;
// the image shows again what the station has, and the next control's status is its own.
TEST_F(ChannelTest, ARefusalAfterSendingIsToldAtOnceAndPutsTheImageBack) {
    Open();
    uint32_t object = 99, number = 0, status = 0;
    EXPECT_EQ(TamoQueryRefusal(handle_, &object, &number, &status), 0u);
    ASSERT_EQ(TamoControlTurnout(handle_, 6, 2, 0), 0);
    ASSERT_EQ(Read(4).size(), 4u);
    peer_->Send({'!'});
    ASSERT_EQ(TamoControlTurnout(handle_, 6, 3, 0), 0);
    ASSERT_EQ(Read(4), (Bytes{'T', 6, 0, 3}));
    // A newer command for it waits behind the one the station is about to refuse.
    ASSERT_EQ(TamoControlLocSpeed(handle_, 3, 10, 0, 0), 0);
    int changes = TamoQueryChangeDescriptor();
    ASSERT_GE(changes, 0);
    uint64_t drained;
    while (::read(changes, &drained, sizeof drained) > 0) {
    }
    peer_->Send({'r', 9});  // the station refuses the throw with its own code 9
    ASSERT_TRUE(WaitFor([&] { return TamoQueryRefusal(handle_, nullptr, nullptr, nullptr) == 1; }));
    EXPECT_EQ(TamoQueryRefusal(handle_, &object, &number, &status), 1u);
    EXPECT_EQ(object, TAMO_OBJECT_TURNOUT);
    EXPECT_EQ(number, 6u);
    EXPECT_EQ(status, TAMO_E_REFUSED + 9);
    EXPECT_STREQ(TamoQueryErrorText(TAMO_E_REFUSED + 9), "refused by the station (code 9)");
    EXPECT_TRUE(WaitFor([&] { return TamoQueryTurnout(handle_, 6) == 2u; }));  // straight again
    pollfd ready{changes, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 1);
    // The call after it is carried out and answers for itself.
    EXPECT_EQ(Read(4), (Bytes{'S', 3, 0, 10}));
    peer_->Send({'!'});
    EXPECT_EQ(TamoControlLocSpeed(handle_, 3, 12, 0, 0), 0);
    EXPECT_EQ(TamoQueryRefusal(handle_, nullptr, nullptr, nullptr), 1u);
}

TEST_F(ChannelTest, ADriverThatGivesUpAfterItsOpenRefusesEveryControl) {
    Open();
    peer_->Send({'x'});
    int32_t status = 0;
    // The 'x' arrives on the channel's own thread, so the first calls may still be accepted; the
    // loop goes on until one is refused.
    ASSERT_TRUE(WaitFor([&] {
        status = TamoGo(handle_);
        return status != 0;
    }));
    EXPECT_EQ(status, static_cast<int32_t>(TAMO_E_REFUSED + 7));
    // Each later control too, not only the first after it.
    EXPECT_EQ(TamoControlTurnout(handle_, 5, 3, 0), static_cast<int32_t>(TAMO_E_REFUSED + 7));
    EXPECT_EQ(TamoControlLocSpeed(handle_, 3, 1, 0, 0), static_cast<int32_t>(TAMO_E_REFUSED + 7));
    EXPECT_EQ(TamoClose(handle_), 0u);
    handle_ = 0;
}

TEST_F(ChannelTest, MissingAnswerIsReportedNotLost) {
    Open();
    ASSERT_EQ(TamoGo(handle_), 0);
    ASSERT_EQ(Read(4).size(), 4u);
    // The driver's own bound (300 ms) passes without an answer: the Go is refused.
    ASSERT_TRUE(WaitFor([&] { return TamoQueryRefusal(handle_, nullptr, nullptr, nullptr) != 0; }));
    uint32_t object = 0, status = 0;
    TamoQueryRefusal(handle_, &object, nullptr, &status);
    EXPECT_EQ(object, TAMO_OBJECT_POWER);
    EXPECT_EQ(status, TAMO_E_NO_RESPONSE);
}

TEST_F(ChannelTest, MonitoringAndGarbageAreCounted) {
    Open();
    // Makes the driver send a request of its own, the '?', with no call from the program.
    peer_->Send({'m'});
    EXPECT_EQ(Read(1), Bytes{'?'});
    // The '!' answers the '?'; the three bytes after it mean nothing to the driver and are counted
    // as garbage.
    peer_->Send({'!', 0xAA, 0x55, 0x00});
    EXPECT_TRUE(WaitFor([&] { return GarbageCount(handle_) == 3; }));
    // The driver's own request counts as accepted and as monitoring, so the accepted figure is not
    // the number of calls made.
    EXPECT_EQ(Stat(kAccepted), 1u);
    EXPECT_EQ(Stat(kMonitoring), 1u);
    EXPECT_EQ(Stat(kBytesWritten), 2u);  // 'H' and '?'
    EXPECT_EQ(Stat(kBytesRead), 6u);     // 'h', 'm', '!' and three garbage bytes
}

TEST_F(ChannelTest, LostLineGivesItsStatusWithoutHanging) {
    ChannelLimits limits;
    limits.staleBound = 100;
    Open(limits);
    ASSERT_EQ(TamoControlTurnout(handle_, 1, 2, 0), 0);  // in flight
    ASSERT_EQ(TamoControlTurnout(handle_, 2, 2, 0), 0);  // queued
    ASSERT_EQ(Read(4).size(), 4u);
    peer_->Close();  // the adapter is pulled
    ASSERT_TRUE(WaitFor([&] { return (TamoQueryState(handle_) & TAMO_STATE_LOST) != 0; }));
    // Turnouts and locomotives are refused at once while the device is gone.
    EXPECT_EQ(TamoControlTurnout(handle_, 3, 2, 0), static_cast<int32_t>(TAMO_E_LINE_LOST));
    EXPECT_EQ(Stat(kDiscarded), 1u);
    // The queued one could never leave: stale after its bound, purged, the image back as the
    // station has it, and its failure told.
    ASSERT_TRUE(WaitFor([&] { return Stat(kPurged) == 1u; }));
    EXPECT_EQ(Stat(kAccepted), 2u);
    EXPECT_EQ(TamoQueryTurnout(handle_, 2), 0u);
    EXPECT_EQ(TamoQueryTurnout(handle_, 1), 2u);  // it went out
    uint32_t object = 0, number = 0, status = 0;
    EXPECT_NE(TamoQueryRefusal(handle_, &object, &number, &status), 0u);
    EXPECT_EQ(object, TAMO_OBJECT_TURNOUT);
    EXPECT_EQ(number, 2u);
    EXPECT_EQ(status, TAMO_E_LINE_LOST);
    // Power is never switched on by a word given while the device is gone; a Stop is kept.
    EXPECT_EQ(TamoGo(handle_), static_cast<int32_t>(TAMO_E_LINE_LOST));
    EXPECT_EQ(TamoStop(handle_), 0);
    ChannelCounts counts = CountsOf(handle_);
    EXPECT_EQ(counts.accepted, counts.sent + counts.purged + counts.queued);
    EXPECT_EQ(counts.queued, 1u);  // the Stop, kept for when the device is back
    EXPECT_EQ(TamoClose(handle_), 0u);
    handle_ = 0;
}

TEST_F(ChannelTest, CloseSendsWhatIsQueuedThenTheClosingSequence) {
    Open();
    // Three different locomotives, so that none of the speeds replaces another and all must go
    // out.
    ASSERT_EQ(TamoControlLocSpeed(handle_, 3, 1, 0, 0), 0);
    ASSERT_EQ(TamoControlLocSpeed(handle_, 4, 2, 0, 0), 0);
    ASSERT_EQ(TamoControlLocSpeed(handle_, 5, 3, 0, 0), 0);
    // The close waits for the answers given below, so it runs on another thread, with its own copy
    // of the handle.
    auto closing = std::async(std::launch::async, [h = handle_] { return TamoClose(h); });
    Bytes seen;
    for (int i = 0; i < 3; ++i) {
        Bytes b = Read(4);
        seen.insert(seen.end(), b.begin(), b.end());
        peer_->Send({'!'});
    }
    EXPECT_EQ(seen, (Bytes{'S', 3, 0, 1, 'S', 4, 0, 2, 'S', 5, 0, 3}));
    // The closing byte comes only after the last queued command is answered; the 'c' then lets the
    // close return.
    EXPECT_EQ(Read(1), Bytes{'C'});
    peer_->Send({'c'});
    EXPECT_EQ(closing.get(), 0u);
    // A closed handle reads as state 0, which is also what a running station gives; TamoErrno
    // makes the difference.
    EXPECT_EQ(TamoQueryState(handle_), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_BAD_HANDLE);
    EXPECT_EQ(TamoGo(handle_), static_cast<int32_t>(TAMO_E_BAD_HANDLE));
    handle_ = 0;
}

TEST(ChannelClose, SilentStationEndsTheCloseAtItsBoundAndPurges) {
    SocketPair pair;
    Peer peer(pair.theirs);
    // Declared before the channel, which publishes into it, so it outlives the channel and can
    // still be read after the close.
    PublishedImage published;
    ChannelLimits limits;
    limits.closeBound = 100;
    auto channel = std::make_unique<Channel>(std::make_unique<Transport>(pair.ours, false),
                                             std::make_unique<TestDriver>(), published, limits);
    channel->Start();
    ASSERT_EQ(peer.Read(1), Bytes{'H'});
    peer.Send({'h'});
    std::string why;
    ASSERT_EQ(channel->WaitOpen(why), 0u);
    // Goes out at once and is never answered, which keeps the other two in the queue.
    ASSERT_EQ(channel->Submit({Command::Kind::Turnout, 1, 2, 0}), 0u);
    ASSERT_EQ(channel->Submit({Command::Kind::Turnout, 2, 2, 0}), 0u);
    ASSERT_EQ(channel->Submit({Command::Kind::Turnout, 3, 2, 0}), 0u);
    EXPECT_EQ(channel->Close(), TAMO_E_NO_RESPONSE);
    EXPECT_EQ(published.Statistic(kAccepted), 3u);
    // Turnouts 2 and 3; turnout 1 had left and counts as sent.
    EXPECT_EQ(published.Statistic(kPurged), 2u);
    EXPECT_EQ(channel->Submit({Command::Kind::Go, 0, 0, 0}), TAMO_E_BAD_HANDLE);
    // What was queued is dropped, but the driver's closing sequence still runs.
    EXPECT_EQ(peer.Read(5), (Bytes{'T', 1, 0, 2, 'C'}));
}

// A channel on a socket pair with the test driver, driven directly.
struct DirectChannel {
    // The order of the members matters: peer is built from pair, and the channel comes last so
    // that it is destroyed first, before the image it publishes into.
    SocketPair pair;
    Peer peer{pair.theirs};
    PublishedImage published;
    TestDriver* driver = nullptr;
    std::unique_ptr<Channel> channel;

    // The driver adds padding bytes to what it writes for a command, which lets a test overfill
    // the line or the output limit. The channel is started here but not yet open: Handshake must
    // follow before anything is submitted.
    explicit DirectChannel(ChannelLimits limits, size_t padding = 0) {
        auto d = std::make_unique<TestDriver>();
        d->padding = padding;
        driver = d.get();
        // Small buffers: a station that stops reading holds the line at once, as CTS off does.
        int small = 4096;
        ::setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(pair.theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        channel = std::make_unique<Channel>(std::make_unique<Transport>(pair.ours, false),
                                            std::move(d), published, limits);
        channel->Start();
    }
    // Plays the station's part of the open, then waits for the channel to agree. False means the
    // first byte was wrong or the open failed.
    bool Handshake() {
        if (peer.Read(1) != Bytes{'H'}) return false;
        peer.Send({'h'});
        std::string why;
        return channel->WaitOpen(why) == 0;
    }
};

TEST(ChannelLine, HeldLineNeverBlocksTheCallsAndEndsAfterItsBound) {
    ChannelLimits limits;
    limits.writeStallBound = 50;
    limits.outputLimit = 1 << 20;
    DirectChannel c(limits, 200000);  // far more than the socket takes while nobody reads
    ASSERT_TRUE(c.Handshake());
    ASSERT_EQ(c.channel->Submit({Command::Kind::Turnout, 1, 3, 0}), 0u);
    // The calls return at once while the line is held; the held bytes are given up after the
    // bound, and that is told.
    EXPECT_EQ(c.channel->Submit({Command::Kind::LocSpeed, 3, 1, 0}), 0u);
    ASSERT_TRUE(WaitFor([&] { return NewestRefusal(c.published) != 0; }));
    EXPECT_EQ(NewestRefusal(c.published), TAMO_E_NO_RESPONSE);
    uint32_t written = c.published.Statistic(kBytesWritten);
    EXPECT_GT(written, 1u);
    EXPECT_LT(written, 1u + 4 + 200000);
}

TEST(ChannelLine, DriverOutputBeyondTheLimitIsRefused) {
    ChannelLimits limits;
    limits.outputLimit = 1000;
    DirectChannel c(limits, 5000);
    ASSERT_TRUE(c.Handshake());
    ASSERT_EQ(c.channel->Submit({Command::Kind::Turnout, 1, 3, 0}), 0u);
    EXPECT_EQ(c.peer.Read(4), (Bytes{'T', 1, 0, 3}));
    c.peer.Send({'!'});
    EXPECT_EQ(c.channel->Submit({Command::Kind::Turnout, 2, 3, 0}), 0u);
    ASSERT_TRUE(WaitFor([&] { return NewestRefusal(c.published) != 0; }));
    EXPECT_EQ(NewestRefusal(c.published), TAMO_E_NO_RESPONSE);
}

TEST(ChannelLine, DeadLineIsNotSpunOn) {
    DirectChannel c(ChannelLimits{});
    ASSERT_TRUE(c.Handshake());
    c.peer.Close();
    // The loss must be known before the passes are counted, or the work of noticing it would be
    // counted as well.
    ASSERT_TRUE(WaitFor([&] { return c.channel->Lost(); }));
    // A thread polling the dead descriptor would pass thousands of times in this window.
    uint64_t before = c.channel->Passes();
    // The wait is meant to fail: it runs its full 200 ms and turns true only if the thread passes
    // more than five times. A few passes are allowed for timers that run out.
    EXPECT_FALSE(WaitFor([&] { return c.channel->Passes() > before + 5; }, 200));
    EXPECT_EQ(c.channel->Submit({Command::Kind::LocSpeed, 3, 10, 0}), TAMO_E_LINE_LOST);
    EXPECT_EQ(c.channel->Close(), 0u);
}

// On a line that brings bytes at its pace, the rest of a message begun is read once it is
// due, in one go, however it trickles in meanwhile.
TEST(ChannelLine, RestOfAMessageBegunIsReadOnceItIsDue) {
    SocketPair pair;
    Peer peer(pair.theirs);
    PublishedImage published;
    auto d = std::make_unique<TestDriver>();
    TestDriver* driver = d.get();
    auto transport = std::make_unique<Transport>(pair.ours, false);
    transport->SetPace(10, 100);  // 100 ms a character: the rest is read 100 ms on at most
    Channel channel(std::move(transport), std::move(d), published);
    channel.Start();
    ASSERT_EQ(peer.Read(1), Bytes{'H'});
    peer.Send({'h'});
    std::string why;
    ASSERT_EQ(channel.WaitOpen(why), 0u);
    peer.Send({'R'});
    ASSERT_TRUE(WaitFor([&] { return published.Statistic(kBytesRead) == 2; }));
    const int before = driver->receives;
    // The two bytes a little apart, as from a line; a thread that read each as it came would
    // take them one by one.
    peer.Send({5});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    peer.Send({1});
    ASSERT_TRUE(WaitFor([&] { return published.turnouts[5].load() != 0; }));
    EXPECT_EQ(driver->receives - before, 1);
    EXPECT_EQ(published.Statistic(kBytesRead), 4u);
}

// The same measure on a healthy line: with nothing to send or read, the channel's thread has to
// sleep.
TEST(ChannelLine, IdleLineIsNotSpunOn) {
    DirectChannel c(ChannelLimits{});
    ASSERT_TRUE(c.Handshake());
    uint64_t before = c.channel->Passes();
    EXPECT_FALSE(WaitFor([&] { return c.channel->Passes() > before + 5; }, 200));
}

TEST(ChannelOpen, SilentStationIsNotResponding) {
    SocketPair pair;
    Peer peer(pair.theirs);
    ChannelLimits limits;
    limits.openBound = 100;
    // No second thread is needed, as nobody answers: the open returns by itself after its bound.
    EXPECT_EQ(OpenChannel("TEST", std::make_unique<Transport>(pair.ours, false),
                          std::make_unique<TestDriver>(), limits),
              0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
    // The text names the line because the open failed on this very thread.
    EXPECT_STREQ(TamoQueryErrorText(TamoErrno), "TEST: the interface does not respond");
    // The byte still lies in the socket after the failure and shows that the open did try the
    // station.
    EXPECT_EQ(peer.Read(1), Bytes{'H'});
}

TEST(ChannelOpen, StationThatRefusesGivesTheDriversReason) {
    SocketPair pair;
    Peer peer(pair.theirs);
    // The detailed text belongs to the thread whose call failed.
    auto opening = std::async(std::launch::async, [fd = pair.ours] {
        uint32_t h = OpenChannel("TEST", std::make_unique<Transport>(fd, false),
                                 std::make_unique<TestDriver>(), {});
        // The text is copied into a string on the thread that owns it, before that thread ends.
        return std::make_pair(h, std::string(TamoQueryErrorText(TamoErrno)));
    });
    ASSERT_EQ(peer.Read(1), Bytes{'H'});
    peer.Send({'x'});
    auto [handle, text] = opening.get();
    EXPECT_EQ(handle, 0u);
    // The status, unlike the text, is seen from another thread, so here it leads only to the
    // general wording for the code.
    EXPECT_EQ(TamoErrno, TAMO_E_REFUSED + 7);
    EXPECT_EQ(text, "TEST: the station refused the open");
    EXPECT_STREQ(TamoQueryErrorText(TamoErrno), "refused by the station (code 7)");
}

TEST(ChannelOpen, LineGoneDuringTheOpen) {
    SocketPair pair;
    Peer peer(pair.theirs);
    auto opening = std::async(std::launch::async, [fd = pair.ours] {
        return OpenChannel("TEST", std::make_unique<Transport>(fd, false),
                           std::make_unique<TestDriver>(), {});
    });
    ASSERT_EQ(peer.Read(1), Bytes{'H'});
    // The line closes between the 'H' and its answer. That has to give a lost line, not the
    // missing answer of a station that is merely silent.
    peer.Close();
    EXPECT_EQ(opening.get(), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_LINE_LOST);
}

TEST(ChannelOpen, CancelEndsAWaitingOpen) {
    SocketPair pair;
    Peer peer(pair.theirs);
    auto opening = std::async(std::launch::async, [fd = pair.ours] {
        return OpenChannel("TEST", std::make_unique<Transport>(fd, false),
                           std::make_unique<TestDriver>(), {});
    });
    // Having the 'H' in hand proves that the open is under way and waiting when the cancel comes.
    ASSERT_EQ(peer.Read(1), Bytes{'H'});
    // Takes no handle, because an open that is still waiting has not returned one.
    TamoCancelOpen();
    EXPECT_EQ(opening.get(), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_CANCELLED);
}

TEST(Handles, BadHandlesGetTheirStatus) {
    for (uint32_t h : {0u, 1u, 16u, 17u, 0xffffffffu}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(TamoGo(h), static_cast<int32_t>(TAMO_E_BAD_HANDLE));
        EXPECT_EQ(TamoControlTurnout(h, 1, 2, 0), static_cast<int32_t>(TAMO_E_BAD_HANDLE));
        EXPECT_EQ(TamoControlTurnout(h, 1, 9, 0), static_cast<int32_t>(TAMO_E_BAD_HANDLE));
        EXPECT_EQ(TamoControlLocSpeed(h, 3, 1, 0, 0), static_cast<int32_t>(TAMO_E_BAD_HANDLE));
        EXPECT_EQ(TamoQueryTurnout(h, 1), 0u);
        EXPECT_EQ(TamoQueryStatistics(h, kAccepted), 0u);
        EXPECT_EQ(TamoErrno, TAMO_E_BAD_HANDLE);
        EXPECT_EQ(TamoClose(h), TAMO_E_BAD_HANDLE);
        TamoErrno = 0;
        EXPECT_EQ(TamoWatchLoc(h, 0, 3), static_cast<int32_t>(TAMO_E_BAD_HANDLE));
        EXPECT_EQ(TamoErrno, TAMO_E_BAD_HANDLE);
        TamoErrno = 0;
        EXPECT_EQ(TamoWatchTurnouts(h, 1, 8), static_cast<int32_t>(TAMO_E_BAD_HANDLE));
        EXPECT_EQ(TamoErrno, TAMO_E_BAD_HANDLE);
        TamoErrno = 0;
        EXPECT_EQ(TamoFinish(h), TAMO_E_BAD_HANDLE);
        EXPECT_EQ(TamoErrno, TAMO_E_BAD_HANDLE);
    }
}

}  // namespace
}  // namespace tamo::test
