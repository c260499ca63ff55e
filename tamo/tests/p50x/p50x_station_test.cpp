// The emulated Intellibox on its own: bytes in, bytes out.
#include "p50x/p50x_station.h"

#include <gtest/gtest.h>

#include "p50x/p50x_messages.h"
#include "p50x/p50x_protocol.h"

namespace tamo {
namespace {

using p50x::P50xStation;

using p50x::Bytes;

// GoogleTest builds a new fixture for each test, so every test starts in mixed mode on a fresh
// layout. The layout is declared before the station, which is constructed on it and must be
// destroyed first.
class P50xStationTest : public ::testing::Test {
  protected:
    // Delivers the bytes at the current value of now and takes out all pending output, so one call
    // sees only answers not yet fetched. It does not move the clock; tests that need time to pass
    // change now or call Tick.
    Bytes Ask(const Bytes& in) {
        station.Receive(in, now);
        return station.TakeOutput();
    }
    // After this command opcodes are taken without the 0x58 lead-in, which the tests below rely
    // on. The closing bracket ends the station's ASCII answer.
    void OnlyMode() { ASSERT_EQ(Ask({0x58, 'Z', 'z', 'A', '1', 0x0D}).back(), ']'); }

    SimLayout layout;
    P50xStation station{layout};
    Millis now = 100;
};

TEST_F(P50xStationTest, DetectionAnswersByMode) {
    // Mixed: a bare C4 is the P50 module read, two bytes.
    EXPECT_EQ(Ask({0xC4}).size(), 2u);
    EXPECT_EQ(Ask({0x58, 0x0D}).back(), ']');
    EXPECT_EQ(Ask({0x58, 0xC4}), Bytes{0x00});  // with the lead-in it is XNOP
    EXPECT_EQ(Ask({0x78, 0xC4}), Bytes{0x00});
    OnlyMode();
    EXPECT_EQ(Ask({0xC4}), Bytes{0x00});
    // In P50X-only mode the ASCII command also goes without 0x58. Once it has been carried out, a
    // bare C4 is a P50 module read again, which the last line checks.
    EXPECT_EQ(Ask({'Z', 'z', 'A', '0', 0x0D}).back(), ']');
    EXPECT_EQ(station.CurrentMode(), P50xStation::Mode::Mixed);
    EXPECT_EQ(Ask({0xC4}).size(), 2u);
}

TEST_F(P50xStationTest, SixtyFiftyOnlyHasNoP50xAnswer) {
    P50xStation::Options o;
    o.mode = P50xStation::Mode::P50Only;
    P50xStation old(layout, o);
    old.Receive(Bytes{0xC4}, now);
    EXPECT_EQ(old.TakeOutput().size(), 2u);
    old.Receive(Bytes{0x58, 0x0D}, now);
    Bytes out = old.TakeOutput();
    // A station without P50X must never send the closing bracket, since that is the sign by which
    // P50X is recognised.
    EXPECT_EQ(std::find(out.begin(), out.end(), ']'), out.end());
}

TEST_F(P50xStationTest, DownloadModeSaysD) {
    P50xStation::Options o;
    o.downloadMode = true;
    P50xStation loader(layout, o);
    loader.Receive(Bytes{0xC4}, now);
    EXPECT_EQ(loader.TakeOutput(), Bytes{'D'});
}

TEST_F(P50xStationTest, CommandsReachTheLayout) {
    OnlyMode();
    EXPECT_EQ(Ask({0x80, 0x03, 0x00, 0x40, 0x71}), Bytes{0x00});
    EXPECT_EQ(layout.Loco(3).speed, 64);
    EXPECT_TRUE(layout.Loco(3).forward);
    EXPECT_EQ(layout.Loco(3).functions, 0x01u);  // light; F1..F4 not applied without ChgF
    // The command numbers F1 from bit 0, but the layout keeps the light there. F1 and F3, sent as
    // 0x05, therefore land on 0x02 and 0x08.
    EXPECT_EQ(Ask({0x88, 0x03, 0x00, 0x05}), Bytes{0x00});
    EXPECT_EQ(layout.Loco(3).functions, 0x01u | 0x02u | 0x08u);
    // After the status come speed 0x40 and then 0x35: forward 0x20, light 0x10 and F1 and F3 as
    // 0x05.
    EXPECT_EQ(Ask({0x84, 0x03, 0x00}), (Bytes{0x00, 0x40, 0x35, 0x40}));
    EXPECT_EQ(Ask({0x84, 0x04, 0x00}), Bytes{0x0A});              // never driven
    EXPECT_EQ(Ask({0x80, 0x03, 0x00, 0x01, 0x20}), Bytes{0x00});  // emergency stop
    EXPECT_EQ(layout.Loco(3).speed, 0);
    EXPECT_EQ(Ask({0x90, 0x05, 0x40}), Bytes{0x00});
    EXPECT_TRUE(layout.TurnoutThrown(5));
    EXPECT_EQ(Ask({0x90, 0x05, 0x00}), Bytes{0x00});  // the off leaves the position
    EXPECT_TRUE(layout.TurnoutThrown(5));
    EXPECT_EQ(Ask({0x94, 0x05, 0x00}), (Bytes{0x00, 0x01}));
    EXPECT_EQ(Ask({0xA6}), Bytes{0x00});
    EXPECT_FALSE(layout.PowerOn());
    // No bit is set while the power is off. After power on and halt the answer is 0x18: halt keeps
    // the power bit 0x08 and adds 0x10.
    EXPECT_EQ(Ask({0xA2}), Bytes{0x00});
    EXPECT_EQ(Ask({0xA7}), Bytes{0x00});
    EXPECT_EQ(Ask({0xA5}), Bytes{0x00});
    EXPECT_TRUE(layout.Halted());
    EXPECT_EQ(Ask({0xA2}), Bytes{0x18});
}

// XLokSts has data for a locomotive commanded since the station started, by its PC or by a
// handset, whatever it does now; one never commanded has none (0A).
TEST(P50xStationLocoData, OnlyForLocomotivesCommandedSinceTheStart) {
    SimLayout layout;
    layout.SetLocoSpeed(7, 40, kOriginKeys);  // driven at the station before its PC came
    P50xStation station(layout);
    auto ask = [&](const Bytes& in) {
        station.Receive(in, 100);
        return station.TakeOutput();
    };
    layout.SetLocoSpeed(8, 0, kOriginKeys);  // a handset's stop: commanded, speed 0
    EXPECT_EQ(ask({0x58, 0x84, 0x07, 0x00}), (Bytes{0x00, 40, 0x20, 40}));
    EXPECT_EQ(ask({0x58, 0x84, 0x08, 0x00}), (Bytes{0x00, 0x00, 0x20, 0x00}));
    EXPECT_EQ(ask({0x58, 0x84, 0x09, 0x00}), Bytes{0x0A});
    EXPECT_EQ(ask({0x58, 0x80, 0x07, 0x00, 0x00, 0x20}), Bytes{0x00});
}

TEST_F(P50xStationTest, ErrorsAsTheStationGivesThem) {
    OnlyMode();
    struct Case {
        const char* what;
        Bytes in;
        Bytes out;
    };
    layout.SetPower(false, kOriginKeys);
    for (const Case& c : {
             Case{"turnout while power is off", {0x90, 0x05, 0xC0}, {0x06}},
             Case{"loco while power is off", {0x80, 0x03, 0x00, 0x10, 0x20}, {0x42}},
             Case{"turnout 0", {0x90, 0x00, 0xC0}, {0x02}},
             Case{"loco 10000", {0x80, 0x10, 0x27, 0x10, 0x20}, {0x02}},
             Case{"speed with bit 7", {0x80, 0x03, 0x00, 0x80, 0x20}, {0x02}},
             Case{"module 0", {0x98, 0x00}, {0x02}},
             Case{"module 129", {0x98, 0x81}, {0x02}},
             Case{"special option set", {0xA3, 0x01, 0x00, 0x03}, {0x01}},
             Case{"unknown opcode: no answer", {0xF3}, {}},
         }) {
        EXPECT_EQ(Ask(c.in), c.out) << c.what;
    }
    layout.SetPower(true, kOriginKeys);
    // Beyond every format's range (DCC ends at 2040): a parameter out of range.
    EXPECT_EQ(Ask({0x90, 0xFF, 0xC7}), Bytes{0x02}) << "turnout 2047";
    EXPECT_EQ(Ask({0x90, 0xF9, 0xC7}), Bytes{0x02}) << "turnout 2041";
    EXPECT_EQ(Ask({0x94, 0xF9, 0x07}), Bytes{0x02}) << "status of turnout 2041";
    EXPECT_EQ(Ask({0x90, 0xF8, 0xC7}), Bytes{0x00}) << "turnout 2040";
    station.SetOverheated(true);
    EXPECT_EQ(Ask({0xA7}), Bytes{0x06});
    EXPECT_EQ(Ask({0xA2}), Bytes{0x0C});
}

// The status tells the decoder's format; a Motorola turnout beyond 320 is not valid for its
// format (0E).
TEST_F(P50xStationTest, TurnoutStatusTellsTheFormatOfTheAddress) {
    P50xStation::Options o;
    o.motorolaTurnouts = 400;
    P50xStation mixed(layout, o);
    auto ask = [&](const Bytes& in) {
        mixed.Receive(in, now);
        return mixed.TakeOutput();
    };
    ASSERT_EQ(ask({0x58, 'Z', 'z', 'A', '1', 0x0D}).back(), ']');
    EXPECT_EQ(ask({0x90, 0x05, 0x40}), Bytes{0x00});
    EXPECT_EQ(ask({0x94, 0x05, 0x00}), (Bytes{0x00, 0x00}));  // Motorola, thrown
    EXPECT_EQ(ask({0x94, 0x06, 0x00}), (Bytes{0x00, 0x04}));  // Motorola, green
    EXPECT_EQ(ask({0x90, 0x41, 0xC1}), Bytes{0x0E}) << "Motorola turnout 321";
    EXPECT_EQ(ask({0x94, 0x41, 0x01}), Bytes{0x0E}) << "status of Motorola turnout 321";
    EXPECT_EQ(ask({0x94, 0x91, 0x01}), (Bytes{0x00, 0x05})) << "DCC turnout 401, green";
}

TEST_F(P50xStationTest, TurnoutFifoFillsAndDrains) {
    P50xStation::Options o;
    o.turnoutDrainMillis = 100;
    P50xStation slow(layout, o);
    slow.Receive(Bytes{0x58, 'Z', 'z', 'A', '1', 0x0D}, now);
    slow.TakeOutput();
    Bytes answers;
    // All seventeen commands arrive at the same moment, so no drain interval passes between them
    // and the answers depend only on how full the FIFO is.
    for (uint32_t n = 1; n <= 17; ++n) {
        slow.Receive(Bytes{0x90, static_cast<uint8_t>(n), 0xC0}, now);
        Bytes a = slow.TakeOutput();
        answers.insert(answers.end(), a.begin(), a.end());
    }
    ASSERT_EQ(answers.size(), 17u);
    EXPECT_EQ(answers[11], 0x00);
    EXPECT_EQ(answers[12], 0x40);  // the 13th: accepted, slow down
    EXPECT_EQ(answers[15], 0x40);
    EXPECT_EQ(answers[16], 0x09);  // the 17th: full, send again later
    // One interval of 100 ms later a place is free. The same seventeenth command is taken now, but
    // the FIFO is still nearly full, so the answer is the warning 0x40.
    slow.Receive(Bytes{0x90, 0x11, 0xC0}, now + 100);
    EXPECT_EQ(slow.TakeOutput(), Bytes{0x40});
}

TEST_F(P50xStationTest, TurnoutOutputsReachTheRailsAtTheFifosPace) {
    OnlyMode();
    // Eight ons back to back, then the first one's off 100 ms later: the off waits behind
    // the other seven, one command every 25 ms.
    for (uint8_t n = 1; n <= 8; ++n) EXPECT_EQ(Ask({0x90, n, 0x40}), Bytes{0x00});
    EXPECT_TRUE(layout.TurnoutThrown(1));
    // Only the first command has gone to the rails. A turnout moves when its command leaves the
    // FIFO, not when the command is answered.
    EXPECT_FALSE(layout.TurnoutThrown(2));
    now += 100;
    EXPECT_EQ(Ask({0x90, 0x01, 0x00}), Bytes{0x00});
    // Tick's result is taken as the next moment to run, cut off at the end time. It must lie after
    // now or the loop would not end. Going from moment to moment keeps pulse lengths exact.
    for (Millis to = now + 300; now < to;) now = std::min(to, station.Tick(now));
    EXPECT_TRUE(layout.TurnoutThrown(8));
    EXPECT_EQ(layout.Outputs().Totals().pulses, 1u);
    // The ons leave at 100, 125 and so on up to 275, and the off at 300. Output 1 was on from 100
    // to 300, which is 200 ms. Only finished pulses are counted, so the other seven show up in
    // OnNow.
    EXPECT_EQ(layout.Outputs().Totals().longestOn, 8u * 25u);
    EXPECT_EQ(layout.Outputs().OnNow(), 7u);
}

TEST_F(P50xStationTest, AnOutputThePcLeavesOnGoesOffAfterFiveSeconds) {
    OnlyMode();
    EXPECT_EQ(Ask({0x90, 0x03, 0xC0}), Bytes{0x00});
    // No off is sent. The extra second past the limit shows that the station switched the output
    // off at 5000 ms and not merely at the end of the loop.
    for (Millis to = now + 6000; now < to;) now = std::min(to, station.Tick(now));
    EXPECT_EQ(layout.Outputs().OnNow(), 0u);
    EXPECT_EQ(layout.Outputs().Totals().longestOn, 5000u);
}

// SIM runs the station from the protocol table's factory, at the Intellibox's own pace.
TEST(P50xSimStation, TheFifoPutsOneCommandOnTheRailsEvery25Ms) {
    SimLayout layout;
    // No options are passed, so this checks the pace that the factory itself sets.
    std::unique_ptr<Station> station = p50x::MakeP50xStation(layout);
    station->Receive(Bytes{0x58, 'Z', 'z', 'A', '1', 0x0D}, 0);
    for (uint8_t n = 1; n <= 3; ++n) station->Receive(Bytes{0x90, n, 0x40}, 0);
    Millis now = 0;
    for (Millis to = 60; now < to;) now = std::min(to, station->Tick(now));
    EXPECT_TRUE(layout.TurnoutThrown(3));  // at 50 ms
    EXPECT_EQ(layout.Outputs().OnNow(), 3u);
    station->Receive(Bytes{0x90, 0x01, 0x00}, now);  // at 60 ms, behind the third
    // The FIFO is empty at 60, since the third on left at 50, yet the off waits for the next 25 ms
    // step. The pace holds from the last command on the rails, not just between queued ones.
    for (Millis to = 100; now < to;) now = std::min(to, station->Tick(now));
    EXPECT_EQ(layout.Outputs().Totals().longestOn, 75u);  // its turn on the rails came at 75
}

TEST_F(P50xStationTest, ALocoHeldByAnotherControllerNeedsForce) {
    OnlyMode();
    layout.SetLocoSpeed(3, 20, kOriginKeys);  // a hand controller drives it
    // The last byte 0x20 is forward without the force bit 0x40. The refusal must leave the speed
    // at 20. A forced command then makes the PC the holder, so the later one passes without force.
    EXPECT_EQ(Ask({0x80, 0x03, 0x00, 0x40, 0x20}), Bytes{0x0D});
    EXPECT_EQ(layout.Loco(3).speed, 20);
    EXPECT_EQ(Ask({0x88, 0x03, 0x00, 0x01}), Bytes{0x00});        // functions always go through
    EXPECT_EQ(Ask({0x80, 0x03, 0x00, 0x40, 0x60}), Bytes{0x00});  // Force
    EXPECT_EQ(layout.Loco(3).speed, 64);
    EXPECT_EQ(Ask({0x80, 0x03, 0x00, 0x30, 0x20}), Bytes{0x00});  // the PC has it now
    EXPECT_EQ(layout.Loco(3).speed, 48);
}

TEST_F(P50xStationTest, EventsOnlyForChangesMadeElsewhere) {
    OnlyMode();
    Ask({0x90, 0x07, 0x40});  // the PC's own turnout: no event
    EXPECT_EQ(Ask({0xC8}), Bytes{0x00});
    // The C8 answer only says which kinds of event wait; CB, CA and C9 fetch sensors, turnouts and
    // locos and clear them. The power change needs no fetch: the second C8 is empty although the
    // status was never asked for.
    layout.SetTurnout(5, false, kOriginKeys);
    layout.SetLocoSpeed(3, -64, kOriginKeys);
    layout.SetLocoFunctions(3, 0x03, kOriginKeys);
    layout.SetPower(false, kOriginKeys);
    // Loco 3 now stands on input 4 of the loop: a sensor event as well.
    EXPECT_EQ(Ask({0xC8}), (Bytes{0x80 | 0x01 | 0x04 | 0x08 | 0x20, 0x40}));
    EXPECT_EQ(Ask({0xCB}), (Bytes{0x01, 0x10, 0x00, 0x00}));
    EXPECT_EQ(Ask({0xCA}), (Bytes{0x01, 0x05, 0x80}));
    // Speed 0x40, functions 0x01 for F1, address 3, then 0x40 in the high address byte for light.
    // Forward would add 0x80 there, and the speed of -64 leaves it out. The final 0x80 ends the
    // list.
    EXPECT_EQ(Ask({0xC9}), (Bytes{0x40, 0x01, 0x03, 0x40, 0x40, 0x80}));
    EXPECT_EQ(Ask({0xC8}), Bytes{0x00});  // all read
    EXPECT_EQ(Ask({0xCA}), Bytes{0x00});
    EXPECT_EQ(Ask({0xC9}), Bytes{0x80});
}

TEST_F(P50xStationTest, SensorEventsWithinTheScanRange) {
    OnlyMode();
    layout.SetInput(1, true, kOriginKeys);
    layout.SetInput(48, true, kOriginKeys);          // module 3, input 16
    layout.SetInput(16 * 8 + 1, true, kOriginKeys);  // module 9: not scanned by default
    EXPECT_EQ(Ask({0xC8}), Bytes{0x04});
    EXPECT_EQ(Ask({0xCB}), (Bytes{0x01, 0x80, 0x00, 0x03, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Ask({0xC8}), Bytes{0x00});
    EXPECT_EQ(Ask({0x98, 0x09}), (Bytes{0x00, 0x80, 0x00}));  // read directly it is there
    // 0x12 is 18 half modules, which brings modules 1 to 9 into the scan.
    EXPECT_EQ(Ask({0x9D, 0x00, 0x12}), Bytes{0x00});
    EXPECT_EQ(Ask({0x9C, 0x00}), (Bytes{0x00, 0x12}));
    layout.SetInput(16 * 8 + 2, true, kOriginKeys);
    // An entry holds the module's full state, not just the change: 0xC0 is input 129, set before
    // the range grew, together with the new 130.
    EXPECT_EQ(Ask({0xCB}), (Bytes{0x09, 0xC0, 0x00, 0x00}));
    layout.SetInput(16 * 40 + 16, true, kOriginKeys);  // module 41: a LocoNet sensor
    // The scan range ends at module 9, yet module 41 is reported, because LocoNet sensors do not
    // depend on it. Switching the input off gives an entry too, with both bytes zero.
    EXPECT_EQ(Ask({0xCB}), (Bytes{41, 0x00, 0x01, 0x00}));
    layout.SetInput(16 * 40 + 16, false, kOriginKeys);
    EXPECT_EQ(Ask({0xCB}), (Bytes{41, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Ask({0x99}), Bytes{0x00});  // every input that is on, reported again
    // Module 41 is absent because its input is off again.
    EXPECT_EQ(Ask({0xCB}), (Bytes{0x01, 0x80, 0x00, 0x03, 0x00, 0x01, 0x09, 0xC0, 0x00, 0x00}));
}

TEST_F(P50xStationTest, MovingTrainsRaiseSensorEvents) {
    OnlyMode();
    station.Tick(0);
    Ask({0x80, 0x10, 0x00, 0x7F, 0x20});  // loco 16 full speed: starts on input 1
    EXPECT_EQ(Ask({0xCB}), (Bytes{0x01, 0x80, 0x00, 0x00}));
    station.Tick(600);
    EXPECT_EQ(Ask({0xCB}), (Bytes{0x01, 0x40, 0x00, 0x00}));
    Ask({0xA6});  // power off: it stands
    // At full speed the train would cross several inputs in these 4.4 seconds, so an empty answer
    // shows that the power cut really holds it.
    station.Tick(5000);
    EXPECT_EQ(Ask({0xCB}), Bytes{0x00});
}

TEST_F(P50xStationTest, P50CommandsInMixedMode) {
    EXPECT_TRUE(Ask({0x22, 0x09}).empty());
    EXPECT_TRUE(layout.TurnoutThrown(9));
    EXPECT_TRUE(Ask({0x20}).empty());
    // 0x1E is light 0x10 plus step 14, the top P50 step, which the layout keeps as speed 127.
    EXPECT_TRUE(Ask({0x1E, 0x05}).empty());  // loco 5 step 14, light
    EXPECT_EQ(layout.Loco(5).speed, 127);
    EXPECT_EQ(layout.Loco(5).functions & 1, 1u);
    EXPECT_TRUE(Ask({0x61}).empty());
    EXPECT_FALSE(layout.PowerOn());
    layout.SetInput(17, true, kOriginKeys);
    // 0x82 reads modules 1 to 2 in one answer, two bytes each: input 6 is 0x04 in the first byte
    // and input 17 is 0x80 in the third. 0xC2 reads module 2 alone.
    EXPECT_EQ(Ask({0x82}), (Bytes{0x04, 0x00, 0x80, 0x00}));  // loco 5 stands on input 6
    EXPECT_EQ(Ask({0xC2}), (Bytes{0x80, 0x00}));
}

TEST_F(P50xStationTest, CommandsCutAcrossReads) {
    OnlyMode();
    EXPECT_TRUE(Ask({0x80, 0x03}).empty());
    // The station must keep the first two bytes until the other three arrive. The XNOP in the same
    // delivery is then answered as well, so there are two answers in order.
    EXPECT_EQ(Ask({0x00, 0x40, 0x20, 0xC4}), (Bytes{0x00, 0x00}));
}

TEST_F(P50xStationTest, LogsEveryCommand) {
    std::vector<std::string> lines;
    std::vector<Bytes> raw;
    station.SetCommandLog([&](std::span<const uint8_t> c, const std::string& l) {
        raw.emplace_back(c.begin(), c.end());
        lines.push_back(l);
    });
    // Beside P50 the lead-in belongs to the command it leads, binary or text.
    Ask({0x58, 0x90, 0x05, 0xC0});
    Ask({0x78, 0xC4});
    OnlyMode();
    Ask({0x90, 0x05, 0xC0});
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "XTrnt 5 green on -> 00");
    EXPECT_EQ(lines[1], "XNOP -> 00");
    EXPECT_EQ(lines[2], "ASCII \"ZzA1\" -> \"P50X only\"");
    EXPECT_EQ(lines[3], "XTrnt 5 green on -> 00");
    EXPECT_EQ(raw[0], (Bytes{0x58, 0x90, 0x05, 0xC0}));
    EXPECT_EQ(raw[1], (Bytes{0x78, 0xC4}));
    EXPECT_EQ(raw[2], (Bytes{0x58, 'Z', 'z', 'A', '1', 0x0D}));
    EXPECT_EQ(raw[3], (Bytes{0x90, 0x05, 0xC0}));
}

TEST_F(P50xStationTest, VersionBlocks) {
    OnlyMode();
    Bytes v = Ask({0xA0});
    EXPECT_EQ(p50x::FrameReply(p50x::ReplyKind::Version, v).scan, p50x::Scan::Complete);
    // Each version block starts with its length, here 2, and a zero length ends the list.
    EXPECT_EQ(v[0], 0x02);
}

}  // namespace
}  // namespace tamo
