// A sweep of turnouts on the Intellibox emulator, with the channel's queue in lanes: a
// locomotive goes out beside it, and a Stop in the middle leaves no output on after the Go.
#include <gtest/gtest.h>

#include <set>

#include "lane_queue.h"
#include "p50x_test_support.h"

namespace tamo::test {
namespace {

struct SweepLine : MemoryLine {
    SweepLine() : MemoryLine(Options()) { Open(); }
    static P50xDriver::Options Options() {
        P50xDriver::Options o;
        o.pollInterval = 40;
        return o;
    }
    // As MemoryLine's, keeping what reached the station.
    void Carry() {
        for (int round = 0; round < 1000; ++round) {
            std::vector<uint8_t> toStation = host.TakeBytes();
            if (!toStation.empty()) station.Receive(toStation, now);
            wire.insert(wire.end(), toStation.begin(), toStation.end());
            std::vector<uint8_t> toPc = station.TakeOutput();
            if (!toPc.empty()) driver.Receive(host, toPc, now);
            if (toStation.empty() && toPc.empty()) return;
        }
    }
    void Give(const Command& c) {
        queue.Submit(*host.image, c);
        queue.Hand(driver, host, now);
        Carry();
    }
    void Pass(Millis ms) {
        Millis end = now + ms;
        while (now < end) {
            ++now;
            station.Tick(now);
            driver.Tick(host, now);
            Carry();
            queue.Hand(driver, host, now);
            Carry();
        }
    }
    void Sweep(uint32_t from, uint32_t to) {
        for (uint32_t n = from; n <= to; ++n) Give(Turnout(n, true));
    }
    // The turnout messages (XTrnt) in what reached the station since the last call, as they
    // came; other commands are told apart by their first byte only, which suffices here as no
    // other command of this test carries 0x90 first.
    std::vector<Bytes> TurnoutMessages() {
        std::vector<Bytes> out;
        for (size_t i = 0; i + 2 < wire.size(); ++i)
            if (wire[i] == p50x::kXTrnt) {
                out.push_back({wire[i], wire[i + 1], wire[i + 2]});
                i += 2;
            }
        wire.clear();
        return out;
    }
    LaneQueue queue;
    Bytes wire;
};

TEST(P50xSweep, ALocomotiveGoesOutBesideTheTurnoutsHeld) {
    SweepLine l;
    l.Sweep(1, 64);
    l.Pass(100);
    ASSERT_FALSE(l.driver.CanAcceptLane(Lane::Turnout));
    EXPECT_TRUE(l.driver.CanAcceptLane(Lane::Loco));
    l.Give(Speed(3, 60));
    Millis key = l.now;
    while (l.layout.Loco(3).speed == 0 && l.now < key + 1000) l.Pass(1);
    EXPECT_LE(l.now, key + 50);
    // The sweep is still going.
    EXPECT_GT(l.driver.TurnoutsHeld() + l.queue.Queued(Lane::Turnout), 16u);
}

TEST(P50xSweep, AStopDropsWhatIsNotOnTheWireAndTheOffsGoFirstAfterGo) {
    SweepLine l;
    l.Sweep(1, 64);
    l.Pass(150);  // a few on at the rails, more in the station's FIFO
    l.Give(Stop());
    l.Pass(500);
    // Every turnout is either at the station or dropped (by the queue or the driver) or
    // refused: none is lost between them, none is both.
    std::set<uint32_t> gone;
    for (const Command& c : l.host.dropped) gone.insert(c.target);
    for (const Command& c : l.queue.droppedHere) gone.insert(c.target);
    for (const auto& r : l.host.refusals) gone.insert(r.command.target);
    for (uint32_t n = 1; n <= 64; ++n)
        EXPECT_NE(l.layout.TurnoutThrown(n), gone.count(n) == 1) << n;
    EXPECT_GT(gone.size(), 20u);
    EXPECT_FALSE(l.host.dropped.empty());
    EXPECT_EQ(l.driver.TurnoutsHeld(), 0u);
    EXPECT_TRUE(l.host.failures.empty() ||
                std::all_of(l.host.failures.begin(), l.host.failures.end(),
                            [](uint32_t f) { return f == TAMO_E_REFUSED + p50x::kXPwOff; }));
    // The outputs on when the power went off are still on at the station, and known to be.
    std::vector<uint32_t> maybe = l.driver.OutputsMaybeOn();
    EXPECT_FALSE(maybe.empty());
    EXPECT_GE(maybe.size(), l.layout.Outputs().OnNow());

    l.TurnoutMessages();
    l.Give(Go());
    l.Give(Turnout(100, true));
    l.Pass(200);
    // After the Go, the first turnout messages are the offs of those outputs, then the rest.
    std::vector<Bytes> after = l.TurnoutMessages();
    ASSERT_GT(after.size(), maybe.size());
    for (size_t i = 0; i < maybe.size(); ++i)
        EXPECT_EQ(after[i][2] & p50x::kTrntOn, 0) << "an on before the offs, at " << i;
    EXPECT_NE(after[maybe.size()][2] & p50x::kTrntOn, 0);
    l.Pass(1000);
    EXPECT_EQ(l.layout.Outputs().OnNow(), 0u);
    EXPECT_TRUE(l.driver.OutputsMaybeOn().empty());
}

// Stop within an on-time: the station refuses the off while its power is off, so the output
// stays on there; its off goes when the power is back.
TEST(P50xSweep, AStopWithinAnOnTimeGetsTheOffAfterGo) {
    SweepLine l;
    l.Give(Turnout(5, true, 1000));
    l.Pass(100);
    ASSERT_EQ(l.layout.Outputs().OnNow(), 1u);
    l.Give(Stop());
    l.Pass(2000);
    EXPECT_EQ(l.layout.Outputs().OnNow(), 1u);
    EXPECT_EQ(l.driver.OutputsMaybeOn(), (std::vector<uint32_t>{5}));
    l.Give(Go());
    l.Pass(1000);
    EXPECT_EQ(l.layout.Outputs().OnNow(), 0u);
    EXPECT_TRUE(l.driver.OutputsMaybeOn().empty());
    EXPECT_TRUE(l.layout.TurnoutThrown(5));
}

// A turnout asked for while the power is off is refused by the station at once, with its
// command, so the screen can show it back as the station has it.
TEST(P50xSweep, ATurnoutWhileStoppedIsRefusedWithItsCommand) {
    SweepLine l;
    l.Give(Stop());
    l.Pass(50);
    l.Give(Turnout(9, true));
    l.Pass(50);
    ASSERT_EQ(l.host.refusals.size(), 1u);
    EXPECT_EQ(l.host.refusals[0].command.target, 9u);
    EXPECT_EQ(l.host.refusals[0].status, TAMO_E_REFUSED + p50x::kXPwOff);
    EXPECT_FALSE(l.layout.TurnoutThrown(9));
}

}  // namespace
}  // namespace tamo::test
