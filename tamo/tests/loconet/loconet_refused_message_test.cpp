// The LocoNet driver when its transport refuses the message in flight (an LbServer's SENT
// ERROR): the message ends at once without a resend, the command it carried is refused with
// the transport's status, and what the driver keeps of a slot stays what the net last said.
#include <gtest/gtest.h>

#include <functional>

#include "loconet_test_support.h"
#include "tamo.h"

namespace tamo::loconet::test {
namespace {

constexpr uint32_t kStatus = TAMO_E_REFUSED + 0x30;  // as a transport names a refusal

SlotData Slot(uint8_t slot, uint8_t stat1, uint32_t address, uint8_t speed = 0) {
    return SlotData{false, slot, stat1, address, speed, 0, 0x07, 0, 0, 0};
}

// Loco 3 in slot 11 at speed 5 (speed byte 6), every message echoed.
void HoldLoco3(Harness& h) {
    h.Run(Speed(3, 5));
    h.Echo();
    h.Feed(Slot(11, 0x03, 3));
    h.Echo();
    h.Feed(Slot(11, 0x33, 3));
    for (std::vector<Bytes> sent; !(sent = h.Sent()).empty();)
        for (const Bytes& b : sent) h.Feed(b);
    ASSERT_EQ(h.driver.SlotOf(3), 11);
}

struct Case {
    const char* name;
    std::function<void(Harness&)> before;
    Command control;
    Command refused;  // as reported
};

TEST(LoconetRefusedMessage, TheCommandItCarriedIsRefusedAtOnceWithoutAResend) {
    const Case kCases[] = {
        {"a switch", [](Harness&) {}, Turnout(5, 3), Turnout(5, 3)},
        {"a Go", [](Harness&) {}, {Command::Kind::Go}, {Command::Kind::Go}},
        {"a speed for a locomotive not yet in a slot", [](Harness&) {}, Speed(4, 15), Speed(4, 15)},
        {"a speed for a locomotive in its slot", HoldLoco3, Speed(3, 20), Speed(3, 20)},
        {"functions for a locomotive in its slot", HoldLoco3, Functions(3, 1), Functions(3, 1)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Harness h = OpenQuiet();
        c.before(h);
        h.host.refusals.clear();
        h.host.failures.clear();
        h.Run(c.control);
        std::vector<Bytes> sent = h.Sent();
        ASSERT_EQ(sent.size(), 1u);
        h.driver.MessageRefused(h.host, sent[0], kStatus, h.now);
        ASSERT_EQ(h.host.refusals.size(), 1u);
        EXPECT_EQ(h.host.refusals[0].command.kind, c.refused.kind);
        EXPECT_EQ(h.host.refusals[0].command.target, c.refused.target);
        EXPECT_EQ(h.host.refusals[0].command.value, c.refused.value);
        EXPECT_EQ(h.host.refusals[0].status, kStatus);
        // Not sent again when its echo would have been overdue.
        h.Advance(1000);
        for (const Bytes& b : h.Sent()) EXPECT_NE(b, sent[0]);
        EXPECT_EQ(h.host.failures, std::vector<uint32_t>{kStatus});
    }
}

// A server may echo a message to its clients before it finds it cannot send it: a switch
// still waiting for its answer after the echo is refused all the same (and switched off, as it
// may be on); a message already done concerns no command any more.
TEST(LoconetRefusedMessage, ARefusalAfterTheEchoRefusesWhatIsStillInFlight) {
    Harness h = OpenQuiet();
    h.Run(Turnout(5, 3));
    const Bytes on = h.Sent().at(0);
    h.Echo();
    h.driver.MessageRefused(h.host, on, kStatus, h.now);
    ASSERT_EQ(h.host.refusals.size(), 1u);
    EXPECT_EQ(h.host.refusals[0].command.target, 5u);
    // Echoed, it may be on at the rails: its off still goes, so that no coil stays on.
    h.Advance(200);
    const std::vector<Bytes> off = h.Sent();
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(Bytes(off[0].begin(), off[0].begin() + 2), Bytes(on.begin(), on.begin() + 2));
    EXPECT_EQ(off[0][2] & 0x10, 0) << "the output off";
    h.Feed(off[0]);
    h.Advance(200);
    h.Sent();

    h.host.refusals.clear();
    h.host.failures.clear();
    h.Run({Command::Kind::Go});
    const Bytes go = h.Sent().at(0);
    h.Echo();
    h.driver.MessageRefused(h.host, go, kStatus, h.now);
    EXPECT_TRUE(h.host.refusals.empty());
    EXPECT_EQ(h.host.failures, std::vector<uint32_t>{kStatus});
}

// A refused speed is not what the slot runs at: the keep-alive repeats the speed the net had.
TEST(LoconetRefusedMessage, TheKeepAliveSendsTheSpeedTheNetHadNotTheRefusedOne) {
    Harness h = OpenQuiet();
    HoldLoco3(h);
    h.Run(Speed(3, 20));
    const Bytes refused = h.Sent().at(0);
    ASSERT_EQ(refused, Wire(LocoSpeed{11, 21}));
    h.driver.MessageRefused(h.host, refused, kStatus, h.now);
    h.Advance(50000);
    EXPECT_EQ(h.Sent(), std::vector<Bytes>{Wire(LocoSpeed{11, 6})});
}

}  // namespace
}  // namespace tamo::loconet::test
