// The emulated command station: bytes in, bytes out, on the simulated layout.
#include "loconet/loconet_station.h"

#include <gtest/gtest.h>

#include "loconet/loconet_protocol.h"
#include "loconet_test_support.h"

namespace tamo::loconet::test {
namespace {

// A station on its own layout, taking messages and giving back the messages it sends.
struct Bench {
    // The station is built on the layout and must find it constructed, so layout has to stay
    // declared before station.
    explicit Bench(StationOptions o = {}, SimLayout::Options lo = {})
        : layout(lo), station(layout, o) {
        // Gives the station the bench's time before the first message arrives.
        station.Tick(now);
    }
    // The first message returned is the echo of what was put in; answers start at index 1.
    std::vector<Bytes> Put(const Bytes& bytes) {
        station.Receive(bytes, now);
        return Out();
    }
    std::vector<Bytes> Put(const Message& m) { return Put(Wire(m)); }
    std::vector<Bytes> Out() {
        // A new framer for each call, so a message split over two calls would be lost; the
        // station's output is expected to end on a whole message.
        std::vector<Bytes> out;
        Framer framer;
        for (uint8_t b : station.TakeOutput())
            if (auto f = framer.Push(b)) out.push_back(ToBytes(*f));
        return out;
    }
    // Jumps from one time the station asks for to the next, and not past the end. Tick is called
    // at the start of each jump, so work due exactly at the end waits for the next call. From 1 to
    // 2 there is one Tick, at 1. The loop relies on Tick returning a later time than it was given.
    std::vector<Bytes> TickTo(Millis to) {
        std::vector<Bytes> out;
        while (now < to) {
            now = std::min(to, station.Tick(now));
            for (Bytes& b : Out()) out.push_back(std::move(b));
        }
        return out;
    }
    SimLayout layout;
    LoconetStation station;
    Millis now = 1;
};

// The answer to a slot read, not a slot write, with the remaining fields zero.
Bytes SlotBytes(uint8_t slot, uint8_t stat1, uint32_t address, uint8_t speed, uint8_t dirf,
                uint8_t track) {
    return Wire(SlotData{false, slot, stat1, address, speed, dirf, track, 0, 0, 0});
}

TEST(LoconetStation, EchoesThenAnswers) {
    struct Case {
        const char* name;
        Bytes in;
        std::vector<Bytes> answers;  // after the echo
    };
    const Case cases[] = {
        {"power on", {0x83, 0x7C}, {}},
        {"read slot 1", {0xBB, 0x01, 0x00, 0x45}, {SlotBytes(1, 0, 0, 0, 0, 0x07)}},
        // The system slots a command station has answer with their data (the fast clock
        // stopped, the programmer idle, the options at their defaults), the others not
        // supported.
        {"read the fast clock slot",
         Wire(RequestSlotData{123}),
         {SlotBytes(123, 0, 0, 0, 0, 0x07)}},
        {"read the programming slot",
         Wire(RequestSlotData{124}),
         {SlotBytes(124, 0, 0, 0, 0, 0x07)}},
        {"read the options slot", Wire(RequestSlotData{127}), {SlotBytes(127, 0, 0, 0, 0, 0x07)}},
        {"read slot 120", Wire(RequestSlotData{120}), {{0xB4, 0x3B, 0x00, 0x70}}},
        {"read slot 126", Wire(RequestSlotData{126}), {{0xB4, 0x3B, 0x00, 0x70}}},
        {"request address 3", {0xBF, 0x00, 0x03, 0x43}, {SlotBytes(1, 0x03, 3, 0, 0, 0x07)}},
        {"move an empty slot", {0xBA, 0x0B, 0x0B, 0x45}, {{0xB4, 0x3A, 0x00, 0x71}}},
        {"switch with ack", Wire(SwitchRequest{1, true, true, true}), {{0xB4, 0x3D, 0x7F, 0x09}}},
        {"switch state", {0xBC, 0x00, 0x00, 0x43}, {{0xB4, 0x3C, 0x30, 0x47}}},
        {"slot write",
         Wire(SlotData{true, 5, 0x33, 77, 0, 0, 0, 0, 0, 1}),
         {{0xB4, 0x6F, 0x7F, 0x5B}}},
        {"sound functions", Wire(LocoSound{0, 0}), {}},
        {"link slots", {0xB9, 0x01, 0x02, 0x45}, {{0xB4, 0x39, 0x00, 0x72}}},
        {"immediate packet", {0xED, 0x05, 0x7F, 0x00, 0x68}, {{0xB4, 0x6D, 0x7F, 0x59}}},
    };
    for (const Case& c : cases) {
        Bench b;
        std::vector<Bytes> expected{c.in};
        expected.insert(expected.end(), c.answers.begin(), c.answers.end());
        EXPECT_EQ(b.Put(c.in), expected) << c.name;
    }
}

TEST(LoconetStation, SlotSequenceDrivesTheLayout) {
    Bench b;
    b.Put(RequestLocoAddress{8500});
    // Moving a slot onto itself takes it: the status goes from 0x03, filled but free, to 0x33, in
    // use.
    auto answer = b.Put(MoveSlots{1, 1});
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[1], SlotBytes(1, 0x33, 8500, 0, 0, 0x07));
    // The same address finds the same slot; another gets the next.
    EXPECT_EQ(b.Put(RequestLocoAddress{8500})[1], SlotBytes(1, 0x33, 8500, 0, 0, 0x07));
    EXPECT_EQ(b.Put(RequestLocoAddress{3})[1], SlotBytes(2, 0x03, 3, 0, 0, 0x07));
    // 0x31 is reverse (0x20), F0 (0x10) and F1 (0x01), which makes functions 0x03 once F0 is back
    // in bit 0.
    b.Put(LocoDirf{1, 0x31});
    // 0x41 is 65, one more than the speed because 1 is the emergency stop.
    b.Put(LocoSpeed{1, 0x41});
    const SimLoco& loco = b.layout.Loco(8500);
    EXPECT_EQ(loco.speed, 64);
    EXPECT_FALSE(loco.forward);
    EXPECT_EQ(loco.functions, 0x03u);
    // Release to common keeps the data.
    b.Put(SlotStatus{1, 0x13});
    EXPECT_EQ(b.Put(RequestSlotData{1})[1], SlotBytes(1, 0x13, 8500, 0x41, 0x31, 0x07));
}

TEST(LoconetStation, NoFreeSlot) {
    StationOptions o;
    // With two slots, loco 3 takes the first. Loco 4 fills the second but never takes it, so loco
    // 5 gets it; after its null move loco 6 finds none.
    o.slots = 2;
    Bench b(o);
    b.Put(RequestLocoAddress{3});
    b.Put(MoveSlots{1, 1});
    b.Put(RequestLocoAddress{4});
    // A slot filled but not taken may go to the next loco that asks.
    EXPECT_EQ(b.Put(RequestLocoAddress{5})[1], SlotBytes(2, 0x03, 5, 0, 0, 0x07));
    b.Put(MoveSlots{2, 2});
    EXPECT_EQ(b.Put(RequestLocoAddress{6})[1], (Bytes{0xB4, 0x3F, 0x00, 0x74}));
}

TEST(LoconetStation, PowerAndIdleShowInTheTrackStatus) {
    Bench b;
    b.Put(Bytes{0x82, 0x7D});
    EXPECT_FALSE(b.layout.PowerOn());
    // In the track status bit 0x01 is power and bit 0x02 is clear while trains are halted. Normal
    // is 07, off is 04, and the idle message after it gives 05: power back, trains halted.
    EXPECT_EQ(b.Put(RequestSlotData{1})[1], SlotBytes(1, 0, 0, 0, 0, 0x04));
    b.Put(Bytes{0x85, 0x7A});
    EXPECT_TRUE(b.layout.Halted());
    EXPECT_EQ(b.Put(RequestSlotData{1})[1], SlotBytes(1, 0, 0, 0, 0, 0x05));
    b.Put(Bytes{0x83, 0x7C});
    EXPECT_FALSE(b.layout.Halted());
    EXPECT_EQ(b.Put(RequestSlotData{1})[1], SlotBytes(1, 0, 0, 0, 0, 0x07));
}

TEST(LoconetStation, SwitchRequestsAndBusy) {
    Bench b;
    b.Put(SwitchRequest{7, false, true});
    EXPECT_TRUE(b.layout.TurnoutThrown(7));
    b.Put(SwitchRequest{7, true, false});  // an off message moves nothing
    EXPECT_TRUE(b.layout.TurnoutThrown(7));
    // The next switch message is refused: answered with a long acknowledge of 0 after its echo,
    // and the turnout stays as it was.
    b.station.RefuseSwitches(1);
    auto out = b.Put(SwitchRequest{7, true, true});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], (Bytes{0xB4, 0x30, 0x00, 0x7B}));
    EXPECT_TRUE(b.layout.TurnoutThrown(7));
    b.Put(SwitchRequest{7, true, true});
    b.TickTo(b.now + 100);  // its turn in the switch queue, behind the off
    EXPECT_FALSE(b.layout.TurnoutThrown(7));
}

TEST(LoconetStation, TheSwitchQueuePutsOneMessageOnTheRailsEvery18Ms) {
    Bench b;
    b.Put(SwitchRequest{1, false, true});
    b.Put(SwitchRequest{2, false, true});
    b.Put(SwitchRequest{1, false, false});
    EXPECT_TRUE(b.layout.TurnoutThrown(1));
    EXPECT_FALSE(b.layout.TurnoutThrown(2));  // its turn comes 18 ms later
    // The messages go out at 0, 18 and 36 ms after the first; 20 ms is past the second but short
    // of the third.
    b.TickTo(b.now + 20);
    EXPECT_TRUE(b.layout.TurnoutThrown(2));
    b.TickTo(b.now + 100);
    // Turnout 1's off went on the rails third, 36 ms after its on.
    EXPECT_EQ(b.layout.Outputs().Totals().pulses, 1u);
    EXPECT_EQ(b.layout.Outputs().Totals().longestOn, 36u);
    EXPECT_EQ(b.layout.Outputs().OnNow(), 1u);
}

// SIM runs the station from the protocol table's factory, at 18 ms a switch message.
TEST(LoconetSimStation, SwitchMessagesReachTheRailsEvery18Ms) {
    SimLayout layout;
    std::unique_ptr<Station> station = MakeLoconetStation(layout);
    for (uint32_t n = 1; n <= 3; ++n) station->Receive(Wire(SwitchRequest{n, false, true}), 0);
    Millis now = 0;
    // Steps as Bench::TickTo does, since this station comes as a plain Station from the factory
    // and not in a Bench.
    for (Millis to = 30; now < to;) now = std::min(to, station->Tick(now));
    EXPECT_TRUE(layout.TurnoutThrown(2));   // at 18 ms
    EXPECT_FALSE(layout.TurnoutThrown(3));  // at 36 ms
    for (Millis to = 40; now < to;) now = std::min(to, station->Tick(now));
    EXPECT_TRUE(layout.TurnoutThrown(3));
}

TEST(LoconetStation, AFullSwitchQueueAnswersResend) {
    StationOptions o;
    // Room for four messages, each holding its place for 18 ms.
    o.switchQueue = {4, 18};
    Bench b(o);
    // The echo alone means accepted. The first message is on the rails at once but still counts,
    // so these four fill the queue.
    for (uint32_t n = 1; n <= 4; ++n)
        EXPECT_EQ(b.Put(SwitchRequest{n, false, true}).size(), 1u) << n;
    auto out = b.Put(SwitchRequest{5, false, true});
    ASSERT_EQ(out.size(), 2u);  // the echo, then the refusal
    EXPECT_EQ(out[1], (Bytes{0xB4, 0x30, 0x00, 0x7B}));
    // Asked for with acknowledgement, the refusal names BD, as 3D, instead of B0.
    out = b.Put(SwitchRequest{5, false, true, true});  // with acknowledgement: rejected
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], (Bytes{0xB4, 0x3D, 0x00, 0x76}));
    b.TickTo(b.now + 20);  // the first has left the rails
    EXPECT_EQ(b.Put(SwitchRequest{5, false, true}).size(), 1u);
    // Long enough for turnout 5 to get its turn behind 2, 3 and 4.
    b.TickTo(b.now + 200);
    EXPECT_TRUE(b.layout.TurnoutThrown(5));
}

TEST(LoconetStation, DispatchPutAnswersWithTheSlotAndDispatchGetTakesIt) {
    Bench b;
    b.Put(RequestLocoAddress{44});
    b.Put(MoveSlots{1, 1});
    // Slot 0 as the target puts the slot up for dispatch; a move from 0 to 0 fetches it.
    auto put = b.Put(MoveSlots{1, 0});
    ASSERT_EQ(put.size(), 2u);
    EXPECT_EQ(put[1], SlotBytes(1, 0x13, 44, 0, 0, 0x07));  // common, waiting for a throttle
    auto get = b.Put(MoveSlots{0, 0});
    ASSERT_EQ(get.size(), 2u);
    EXPECT_EQ(get[1], SlotBytes(1, 0x33, 44, 0, 0, 0x07));  // in use by the throttle that took it
    EXPECT_EQ(b.Put(MoveSlots{0, 0})[1], (Bytes{0xB4, 0x3A, 0x00, 0x71}));  // nothing dispatched
    EXPECT_EQ(b.Put(MoveSlots{5, 0})[1], (Bytes{0xB4, 0x3A, 0x00, 0x71}));  // an empty slot
}

TEST(LoconetStation, ChangesElsewhereAreBroadcast) {
    Bench b;
    b.Put(RequestLocoAddress{3});
    b.Put(MoveSlots{1, 1});
    b.layout.SetPower(false, kOriginKeys);
    b.layout.SetPower(true, kOriginKeys);
    b.layout.Halt(kOriginKeys);
    b.layout.SetTurnout(9, true, kOriginKeys);
    b.layout.SetLocoSpeed(3, -20, kOriginKeys);
    b.layout.SetInput(300, true, kOriginKeys);
    b.layout.SetLocoSpeed(77, 20, kOriginKeys);  // no slot: nothing said
    auto out = b.TickTo(b.now + 1);
    // Power and idle as they stand at the end; the trains' own inputs come among the rest.
    // A turnout switched at the keys is its on and then its off, as a throttle sends them.
    std::vector<Bytes> expected = {
        {0x85, 0x7A},
        Wire(SwitchRequest{9, false, true}),
        Wire(SwitchRequest{9, false, false}),
        Wire(LocoDirf{1, 0x20}),
        Wire(LocoSpeed{1, 21}),
    };
    ASSERT_GE(out.size(), expected.size());
    EXPECT_EQ(std::vector<Bytes>(out.begin(), out.begin() + 5), expected);
    EXPECT_NE(std::find(out.begin(), out.end(), Wire(InputReport{300, true})), out.end());
    b.layout.SetPower(false, kOriginKeys);
    EXPECT_EQ(b.TickTo(b.now + 1), (std::vector<Bytes>{{0x82, 0x7D}}));
}

TEST(LoconetStation, TrainsReportTheInputsTheyPass) {
    SimLayout::Options lo;
    // Inputs 17 to 20 form the loop, so a report outside that range is wrong.
    lo.loopFirstInput = 17;
    lo.loopInputs = 4;
    lo.fullSpeedMillisPerInput = 100;
    Bench b({}, lo);
    b.Put(RequestLocoAddress{4});
    b.Put(MoveSlots{1, 1});
    b.Put(LocoSpeed{1, 127});  // magnitude 126: a little over 100 ms per input
    // At a little over 100 ms an input, one second passes some nine inputs; asking for eight
    // leaves room at the ends.
    std::vector<Bytes> reports = b.TickTo(b.now + 1000);
    std::vector<uint32_t> on;
    for (const Bytes& r : reports) {
        auto m = Decode(r);
        ASSERT_TRUE(m.has_value());
        const InputReport* in = std::get_if<InputReport>(&*m);
        // Nothing but input reports may come: the loco's own speed message is not broadcast again.
        ASSERT_NE(in, nullptr);
        EXPECT_GE(in->sensor, 17u);
        EXPECT_LE(in->sensor, 20u);
        // An input is also reported when it goes low, so just the highs count as passings.
        if (in->high) on.push_back(in->sensor);
    }
    EXPECT_GE(on.size(), 8u);
}

TEST(LoconetStation, InterrogationReportsEveryInputOnce) {
    SimLayout::Options lo;
    lo.loopFirstInput = 1;
    lo.loopInputs = 4;
    Bench b({}, lo);
    b.layout.SetInput(2, true, kOriginKeys);
    b.layout.SetInput(100, true, kOriginKeys);
    // Lets the reports of the two changes go out first, so they do not mix with the answers.
    b.TickTo(b.now + 1);
    std::vector<Bytes> all;
    for (size_t i = 0; i < kInterrogationSteps; ++i) {
        auto out = b.Put(InterrogationRequest(i));
        // Skips the echo of the request.
        all.insert(all.end(), out.begin() + 1, out.end());
    }
    // The loop's inputs are reported high or low, and input 100 because it was set; the other
    // inputs are not mentioned.
    EXPECT_EQ(all, (std::vector<Bytes>{Wire(InputReport{1, false}), Wire(InputReport{2, true}),
                                       Wire(InputReport{3, false}), Wire(InputReport{4, false}),
                                       Wire(InputReport{100, true})}));
}

TEST(LoconetStation, UnrefreshedSlotIsPurged) {
    Bench b;
    b.Put(RequestLocoAddress{3});
    b.Put(MoveSlots{1, 1});
    b.TickTo(b.now + 150000);
    // Any speed message refreshes the slot, even speed 0. It is now 150 s old, and 199 s more
    // would be far too long without this; 2 s after that the 200 s since the refresh are over.
    b.Put(LocoSpeed{1, 0});
    b.TickTo(b.now + 199000);
    EXPECT_EQ(b.station.SlotAt(1).stat1 & kStatusMask, kStatusInUse);
    b.TickTo(b.now + 2000);
    EXPECT_EQ(b.station.SlotAt(1).stat1 & kStatusMask, kStatusCommon);
}

TEST(LoconetStation, BrokenInputIsEchoedOnlyWhenWhole) {
    Bench b;
    // A stray 01, then A0 01 cut off by BB, then a slot request ending in 44 where 45 is right,
    // then a good power on.
    auto out = b.Put(Bytes{0x01, 0xA0, 0x01, 0xBB, 0x01, 0x00, 0x44, 0x83, 0x7C});
    EXPECT_EQ(out, (std::vector<Bytes>{{0x83, 0x7C}}));
    // The cut-off message and the bad checksum; the stray byte does not count as a message.
    EXPECT_EQ(b.station.BadMessages(), 2u);
}

TEST(LoconetStation, SilentStationSaysNothing) {
    Bench b;
    b.station.SetSilent(true);
    // Not even the echo comes back.
    EXPECT_TRUE(b.Put(RequestSlotData{1}).empty());
}

}  // namespace
}  // namespace tamo::loconet::test
