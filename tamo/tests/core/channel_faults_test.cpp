// The channel on a faulty line, with the test driver over socket pairs: a silent station, a
// device that goes and comes back, a station that restarts; the counts add up throughout.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "core/channel.h"
#include "tamo.h"
#include "test_driver.h"
#include "test_support.h"

namespace tamo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A channel whose device the test can pull and plug in again: each reopen hands the channel
// a fresh socket pair and the test its station end.
struct FaultyLine {
    explicit FaultyLine(ChannelLimits limits = {}, Millis silence = 0) {
        SocketPair pair;
        peer = std::make_unique<Peer>(pair.theirs);
        ChannelFactories factories;
        factories.driver = [silence] {
            auto d = std::make_unique<TestDriver>();
            d->silenceBound = silence;
            return d;
        };
        factories.reopen = [this]() -> std::unique_ptr<Transport> {
            std::lock_guard guard(lock);
            if (!pluggedIn) return nullptr;
            pluggedIn = false;
            SocketPair fresh;
            next = std::make_unique<Peer>(fresh.theirs);
            return std::make_unique<Transport>(fresh.ours, false);
        };
        std::unique_ptr<Driver> first = factories.driver();
        channel =
            std::make_unique<Channel>(std::make_unique<Transport>(pair.ours, false),
                                      std::move(first), published, limits, std::move(factories));
        channel->Start();
    }
    ~FaultyLine() {
        peer->Close();
        channel.reset();
    }
    bool Handshake() {
        if (peer->Read(1) != Bytes{'H'}) return false;
        peer->Send({'h'});
        std::string why;
        return channel->WaitOpen(why) == 0;
    }
    void PlugIn() {
        std::lock_guard guard(lock);
        pluggedIn = true;
    }
    // The station's end of the line the channel opened again.
    bool TakeNewLine() {
        bool got = WaitFor([&] {
            std::lock_guard guard(lock);
            return next != nullptr;
        });
        if (!got) return false;
        std::lock_guard guard(lock);
        peer = std::move(next);
        return true;
    }
    uint32_t State() const { return published.state.load(); }
    uint32_t Stat(uint32_t index) const { return published.Statistic(index); }
    bool CountsAddUp() const {
        ChannelCounts c = channel->Counts();
        return c.accepted == c.sent + c.purged + c.queued;
    }
    // One command as the station sees it, answered.
    Bytes Serve() {
        Bytes got = peer->Read(4);
        if (got.size() == 4) peer->Send({'!'});
        return got;
    }

    PublishedImage published;
    std::unique_ptr<Peer> peer;
    std::mutex lock;
    bool pluggedIn = false;
    std::unique_ptr<Peer> next;
    std::unique_ptr<Channel> channel;
};

Command Speed(uint32_t address, int32_t speed) {
    return {Command::Kind::LocSpeed, address, speed, 0};
}
Command Turnout(uint32_t number, bool thrown) {
    return {Command::Kind::Turnout, number, thrown ? 3 : 2, 0};
}
const Command kGo{Command::Kind::Go, 0, 0, 0};
const Command kStop{Command::Kind::Stop, 0, 0, 0};

TEST(ChannelFaults, ASilentStationShowsAndItsStaleCommandsArePurged) {
    ChannelLimits limits;
    limits.staleBound = 150;
    FaultyLine line(limits, 100);
    ASSERT_TRUE(line.Handshake());
    EXPECT_EQ(line.State() & (TAMO_STATE_SILENT | TAMO_STATE_LOST), 0u);
    // The station says nothing more.
    ASSERT_TRUE(WaitFor([&] { return (line.State() & TAMO_STATE_SILENT) != 0; }));
    EXPECT_EQ(line.State() & TAMO_STATE_LOST, 0u);

    ASSERT_EQ(line.channel->Submit(Speed(3, 50)), 0u);
    ASSERT_EQ(line.channel->Submit(kStop), 0u);
    ASSERT_EQ(line.channel->Submit(kGo), 0u);  // the user's last word on power
    EXPECT_EQ(line.published.speeds[3].load(), 50);
    EXPECT_TRUE(line.CountsAddUp());
    // The speed could not go out in time: dropped, the image as the station has it.
    ASSERT_TRUE(WaitFor([&] { return line.Stat(kPurged) == 2u; }));  // the Stop and the speed
    EXPECT_TRUE(WaitFor([&] { return line.published.speeds[3].load() == 0; }));
    EXPECT_TRUE(line.CountsAddUp());
    EXPECT_EQ(line.channel->Counts().queued, 1u);
    EXPECT_TRUE(line.peer->Read(1, 0).empty());
    // Its failure is told when it is dropped; the next control is taken and answers for itself.
    EXPECT_EQ(NewestRefusal(line.published), TAMO_E_NO_RESPONSE);
    EXPECT_EQ(line.channel->Submit(Turnout(7, true)), 0u);

    // The station speaks again: the line is up (nothing goes out before), the Go goes out,
    // then the turnout; nothing else.
    line.peer->Send({'!'});
    EXPECT_EQ(line.Serve(), (Bytes{'G', 0, 0, 0}));
    EXPECT_EQ(line.Serve(), (Bytes{'T', 7, 0, 3}));
    EXPECT_TRUE(WaitFor([&] { return line.channel->Counts().queued == 0; }));
    EXPECT_TRUE(line.CountsAddUp());
}

TEST(ChannelFaults, ADeviceThatComesBackIsOpenedAgainAndNothingMovesByItself) {
    FaultyLine line;
    ASSERT_TRUE(line.Handshake());
    ASSERT_EQ(line.channel->Submit({Command::Kind::EnableSensorGroup, 5, 0, 0}), 0u);
    EXPECT_EQ(line.Serve(), (Bytes{'E', 5, 0, 0}));
    ASSERT_EQ(line.channel->Submit(Speed(3, 40)), 0u);
    EXPECT_EQ(line.Serve(), (Bytes{'S', 3, 0, 40}));

    line.peer->Close();  // the adapter is pulled
    ASSERT_TRUE(WaitFor([&] { return (line.State() & TAMO_STATE_LOST) != 0; }));
    EXPECT_EQ(line.channel->Submit(Speed(3, 60)), TAMO_E_LINE_LOST);
    EXPECT_EQ(line.channel->Submit(kStop), 0u);  // kept for when it is back
    EXPECT_EQ(line.Stat(kDiscarded), 1u);
    EXPECT_TRUE(line.CountsAddUp());

    line.PlugIn();
    ASSERT_TRUE(line.TakeNewLine());
    // The whole open again, then the Stop, then the sensor group asked again: no speed.
    EXPECT_EQ(line.peer->Read(1), Bytes{'H'});
    // The state is published just after the open's first byte goes out: no longer lost, and
    // silent, as the open has no answer yet.
    EXPECT_TRUE(WaitFor([&] {
        return (line.State() & (TAMO_STATE_LOST | TAMO_STATE_SILENT)) == TAMO_STATE_SILENT;
    })) << line.State();
    line.peer->Send({'h'});
    EXPECT_EQ(line.Serve(), (Bytes{'P', 0, 0, 0}));
    EXPECT_EQ(line.Serve(), (Bytes{'E', 5, 0, 0}));
    EXPECT_TRUE(line.peer->Read(1, 50).empty());
    EXPECT_EQ(line.State() & (TAMO_STATE_SILENT | TAMO_STATE_LOST), 0u);
    EXPECT_EQ(line.channel->Reopens(), 1u);
    EXPECT_EQ(line.published.speeds[3].load(), 40);

    ASSERT_EQ(line.channel->Submit(Speed(3, 0)), 0u);
    EXPECT_EQ(line.Serve(), (Bytes{'S', 3, 0, 0}));
    EXPECT_TRUE(WaitFor([&] { return line.channel->Counts().queued == 0; }));
    EXPECT_TRUE(line.CountsAddUp());
}

// A Stop pressed while the device was away: the station, back, says its power is on (it
// never got the Stop), yet the state shows Stop from the open on, as that Stop goes out next.
TEST(ChannelFaults, AStopKeptWhileLostIsTheStateFromTheReturnOn) {
    FaultyLine line;
    ASSERT_TRUE(line.Handshake());
    EXPECT_EQ(line.State() & TAMO_STATE_STOPPED, 0u);
    line.peer->Close();
    ASSERT_TRUE(WaitFor([&] { return (line.State() & TAMO_STATE_LOST) != 0; }));
    EXPECT_EQ(line.channel->Submit(kStop), 0u);
    EXPECT_NE(line.State() & TAMO_STATE_STOPPED, 0u);

    line.PlugIn();
    ASSERT_TRUE(line.TakeNewLine());
    EXPECT_EQ(line.peer->Read(1), Bytes{'H'});
    line.peer->Send({'g'});
    // Up again, and the Stop not yet answered: the state is the Stop.
    ASSERT_TRUE(
        WaitFor([&] { return (line.State() & (TAMO_STATE_LOST | TAMO_STATE_SILENT)) == 0; }));
    EXPECT_NE(line.State() & TAMO_STATE_STOPPED, 0u) << line.State();
    EXPECT_EQ(line.Serve(), (Bytes{'P', 0, 0, 0}));
    EXPECT_NE(line.State() & TAMO_STATE_STOPPED, 0u);
}

// Without a Go or Stop waiting, the station's own word at the open is the state.
TEST(ChannelFaults, WithNothingKeptTheStationsStateAtTheReturnIsShown) {
    FaultyLine line;
    ASSERT_TRUE(line.Handshake());
    ASSERT_EQ(line.channel->Submit(kStop), 0u);
    EXPECT_EQ(line.Serve(), (Bytes{'P', 0, 0, 0}));
    line.peer->Close();
    ASSERT_TRUE(WaitFor([&] { return (line.State() & TAMO_STATE_LOST) != 0; }));
    line.PlugIn();
    ASSERT_TRUE(line.TakeNewLine());
    EXPECT_EQ(line.peer->Read(1), Bytes{'H'});
    line.peer->Send({'g'});  // switched on at the station meanwhile
    ASSERT_TRUE(
        WaitFor([&] { return (line.State() & (TAMO_STATE_LOST | TAMO_STATE_SILENT)) == 0; }));
    EXPECT_EQ(line.State() & TAMO_STATE_STOPPED, 0u) << line.State();
}

TEST(ChannelFaults, ARestartedStationGetsTheWholeOpenBeforeAnyCommand) {
    FaultyLine line;
    ASSERT_TRUE(line.Handshake());
    line.peer->Send({'Z'});  // the station restarted; the driver finds out
    EXPECT_EQ(line.peer->Read(1), Bytes{'H'});
    ASSERT_EQ(line.channel->Submit(Turnout(9, false)), 0u);
    EXPECT_NE(line.State() & TAMO_STATE_SILENT, 0u);
    EXPECT_TRUE(line.peer->Read(1, 50).empty());  // held until the open is through
    EXPECT_TRUE(line.CountsAddUp());
    line.peer->Send({'h'});
    EXPECT_EQ(line.Serve(), (Bytes{'T', 9, 0, 2}));
    EXPECT_EQ(line.channel->Reopens(), 1u);
    EXPECT_TRUE(WaitFor([&] { return line.State() == 0u; }));
    EXPECT_TRUE(WaitFor([&] { return line.channel->Counts().queued == 0; }));
    EXPECT_TRUE(line.CountsAddUp());
}

TEST(ChannelFaults, ALineLostForGoodPurgesAtCloseAndTheCountsAddUp) {
    ChannelLimits limits;
    limits.staleBound = 100;
    FaultyLine line(limits);
    ASSERT_TRUE(line.Handshake());
    ASSERT_EQ(line.channel->Submit(Turnout(1, true)), 0u);  // out, no answer yet
    EXPECT_EQ(line.peer->Read(4).size(), 4u);
    ASSERT_EQ(line.channel->Submit(Turnout(2, true)), 0u);
    ASSERT_EQ(line.channel->Submit(Speed(4, 9)), 0u);
    line.peer->Close();
    ASSERT_TRUE(WaitFor([&] { return line.Stat(kPurged) == 2u; }));
    EXPECT_EQ(line.published.turnouts[2].load(), 0u);
    EXPECT_EQ(line.published.speeds[4].load(), 0);
    EXPECT_EQ(line.published.turnouts[1].load(), 3u);  // it went out
    EXPECT_EQ(NewestRefusal(line.published), TAMO_E_LINE_LOST);
    ASSERT_EQ(line.channel->Submit(kGo), TAMO_E_LINE_LOST);  // never kept while it is gone
    ASSERT_EQ(line.channel->Submit(kStop), 0u);              // kept
    EXPECT_TRUE(line.CountsAddUp());
    EXPECT_EQ(line.channel->Close(), 0u);
    ChannelCounts c = line.channel->Counts();
    EXPECT_EQ(c.queued, 0u);
    EXPECT_EQ(c.accepted, c.sent + c.purged);
    EXPECT_EQ(c.purged, 3u);  // the Stop as well
}

}  // namespace
}  // namespace tamo::test
