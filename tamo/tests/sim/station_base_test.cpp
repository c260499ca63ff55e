// What every emulated station gets from StationBase: its output, origin, journal catch-up,
// switch queue and fault hooks.
#include "sim/station_base.h"

#include <gtest/gtest.h>

namespace tamo {
namespace {

// A station that answers each byte with that byte plus one, and puts a switch command
// (turnout = the byte) on its queue.
class EchoStation final : public StationBase {
  public:
    // Room for 4 switch commands and 10 ms between two of them; the times expected from Tick below
    // follow from the 10.
    explicit EchoStation(SimLayout& layout) : StationBase(layout, {4, 10}) {}
    void Receive(std::span<const uint8_t> bytes, Millis now) override {
        AdvanceTo(now);
        for (uint8_t b : bytes) {
            const uint8_t answer[] = {static_cast<uint8_t>(b + 1)};
            Answer(answer);
            Switches().Push({b, true, true}, now);
        }
        // Runs after all bytes are queued, with the same now, so the first command is on the rails
        // when Receive returns and the rest wait for their turns.
        Switches().Run(layout_, pc_, now);
    }
    Millis Tick(Millis now) override {
        AdvanceTo(now);
        // With nothing waiting the next call is 100 ms away (1011 gives 1111); a waiting switch
        // command brings it forward to its own turn.
        return NextTick(now, 5, 100);
    }
    bool Changes(std::vector<SimLayout::Change>& out) { return CatchUp(out); }
};

TEST(StationBase, AnswersInjectedBytesAndDroppedAnswers) {
    SimLayout layout;
    EchoStation station(layout);
    const uint8_t noise[] = {0xEE};
    station.InjectOutput(noise);
    // Only answers count as dropped: the noise is already in the output and stays, while the
    // answer to byte 1 is lost.
    station.DropAnswers(1);
    station.Receive(std::vector<uint8_t>{1, 2}, 0);
    EXPECT_EQ(station.TakeOutput(), (std::vector<uint8_t>{0xEE, 3}));  // 2 lost, noise before 3
    EXPECT_TRUE(station.TakeOutput().empty());
    station.SetSilent(true);
    station.Receive(std::vector<uint8_t>{5}, 0);
    EXPECT_TRUE(station.TakeOutput().empty());
}

TEST(StationBase, ItsSwitchesReachTheRailsAtItsPaceAndTickComesAtTheirTurn) {
    SimLayout layout;
    EchoStation station(layout);
    station.Receive(std::vector<uint8_t>{1, 2}, 1000);
    EXPECT_TRUE(layout.TurnoutThrown(1));
    EXPECT_FALSE(layout.TurnoutThrown(2));
    EXPECT_EQ(station.Tick(1000), 1010u);
    // This station's Tick never calls Run itself, so the base has to bring the due command to the
    // layout.
    station.Tick(1010);
    EXPECT_TRUE(layout.TurnoutThrown(2));
    EXPECT_EQ(station.Tick(1011), 1111u);  // nothing waits, no train moves
}

TEST(StationBase, CatchesUpWithChangesMadeElsewhereAndKnowsItsOwn) {
    SimLayout layout;
    EchoStation station(layout);
    layout.SetPower(false, kOriginKeys);
    // Byte 9 becomes a command for turnout 9, carried out inside Receive, so it is the second
    // change after the power.
    station.Receive(std::vector<uint8_t>{9}, 0);
    std::vector<SimLayout::Change> changes;
    EXPECT_TRUE(station.Changes(changes));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].origin, kOriginKeys);
    EXPECT_EQ(changes[1].item, SimLayout::Item::Turnout);
    EXPECT_EQ(changes[1].origin, station.PcOrigin());
    // A second station on the same layout gets an origin of its own, which lets each tell its
    // changes from the other's.
    EXPECT_NE(station.PcOrigin(), EchoStation(layout).PcOrigin());
}

TEST(StationBase, FallingBehindTheJournalIsSaid) {
    SimLayout::Options options;
    options.journalLimit = 16;
    SimLayout layout(options);
    EchoStation station(layout);
    // 40 changes against a journal of 16: the oldest are gone before the station first reads, so
    // catching up must fail.
    for (uint32_t n = 1; n <= 40; ++n) layout.SetTurnout(n, true, kOriginKeys);
    std::vector<SimLayout::Change> changes;
    EXPECT_FALSE(station.Changes(changes));
    changes.clear();
    // The failed call also moved the station to the journal's end; otherwise this one would fail
    // again or return old changes.
    EXPECT_TRUE(station.Changes(changes));
    EXPECT_TRUE(changes.empty());
}

}  // namespace
}  // namespace tamo
