// Speed keys on every row: a key that changes the speed step on the wire reaches the station,
// one that stays within the step sends what the protocol's driver sends for it (the same
// command again, or nothing), and the station ends at the step of the last key.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/sim_transport.h"
#include "m6050/m6050_messages.h"
#include "p50x/p50x_messages.h"
#include "selectrix/selectrix_messages.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"
#include "test_support.h"
#include "xpressnet/xpressnet_messages.h"

namespace tamo::test {
namespace {

constexpr uint32_t kLoco = 3;
constexpr uint32_t kMarkerLoco = 5;

// The step each protocol puts on the wire for a program speed 0..127 (forward), and whether
// its driver sends a key within the same step again.
struct WireSteps {
    char letter;
    std::function<uint32_t(int32_t)> step;
    bool resendsSameStep;
};

// LocoNet's speed byte: 0 stop, 1 emergency stop, running speeds one up, 127 at most.
uint32_t LoconetStep(int32_t v) {
    return v == 0 ? 0 : static_cast<uint32_t>(std::min(v + 1, 127));
}

const WireSteps kRows[] = {
    // Intellibox: the speed byte 0, 2..127 (1 is its emergency stop).
    {'U', [](int32_t v) { return uint32_t{p50x::StationSpeed(v)}; }, true},
    {'D', LoconetStep, true},
    // Lenz: 128 steps, the station's default mode.
    {'L', [](int32_t v) { return uint32_t{xpressnet::StepOfSpeed(xpressnet::Steps::S128, v)}; },
     true},
    // Märklin: 14 steps.
    {'M', [](int32_t v) { return uint32_t{m6050::StepOfSpeed(static_cast<uint32_t>(v))}; }, false},
    {'I', [](int32_t v) { return uint32_t{m6050::StepOfSpeed(static_cast<uint32_t>(v))}; }, false},
    // Selectrix: 31 steps in the bus byte; the station's decoder acts only on a new byte, so a
    // write of the same byte changes nothing there.
    {'T', [](int32_t v) { return uint32_t{selectrix::StepOfSpeed(v)}; }, false},
};

const WireSteps* RowOf(char letter) {
    for (const WireSteps& r : kRows)
        if (r.letter == letter) return &r;
    return nullptr;
}

// The station's commands to a locomotive so far: the changes the layout journal holds for it.
uint32_t LocoCommands(uint64_t& cursor, uint32_t address) {
    uint32_t n = 0;
    InspectSimLayout([&](const SimLayout& l) {
        std::vector<SimLayout::Change> changes;
        l.ReadChanges(cursor, changes);
        for (const SimLayout::Change& c : changes)
            if (c.item == SimLayout::Item::Loco && c.number == address && c.origin != kOriginLayout)
                ++n;
    });
    return n;
}

class SpeedKeys : public testing::TestWithParam<ProtocolRow> {};

TEST_P(SpeedKeys, AKeyThatChangesTheWireStepSendsIt) {
    const ProtocolRow& row = GetParam();
    const WireSteps* steps = RowOf(row.letter);
    ASSERT_NE(steps, nullptr) << "no speed steps for row " << row.letter;
    auto keep = KeepSimLayout();
    const uint32_t channel = TamoOpen("SIM", row.number, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    ASSERT_EQ(TamoWatchLoc(channel, 0, kLoco), 0);
    ASSERT_TRUE(WaitFor([&] { return TamoQueryLocRead(channel, kLoco) != 0; }));
    uint64_t cursor = 0;
    InspectSimLayout([&](const SimLayout& l) { cursor = l.Cursor(); });

    // Keys up and down that step within and across each protocol's steps.
    const int32_t keys[] = {1, 2, 3, 10, 11, 20, 21, 64, 65, 100, 126, 127, 126, 64, 63, 2, 1, 0};
    int32_t previous = 0;
    uint32_t expected = 0;
    uint32_t seen = 0;
    for (int32_t v : keys) {
        const bool changes = steps->step(v) != steps->step(previous);
        previous = v;
        ASSERT_EQ(TamoControlLocSpeed(channel, kLoco, v, 0, 0), 0) << v;
        if (!changes && !steps->resendsSameStep) continue;
        ++expected;
        // Each awaited before the next key, so that none replaces another in the queue.
        EXPECT_TRUE(WaitFor([&] {
            seen += LocoCommands(cursor, kLoco);
            return seen >= expected;
        })) << "row "
            << row.letter << ": speed " << v << (changes ? " (a new step)" : "")
            << " did not reach the station";
    }
    // A locomotive after it in the same lane: once it runs, everything before it went out.
    ASSERT_EQ(TamoControlLocSpeed(channel, kMarkerLoco, 40, 0, 0), 0);
    ASSERT_TRUE(WaitFor([&] {
        bool runs = false;
        InspectSimLayout([&](const SimLayout& l) { runs = l.Loco(kMarkerLoco).speed > 0; });
        return runs;
    }));
    seen += LocoCommands(cursor, kLoco);
    EXPECT_EQ(seen, expected) << "row " << row.letter << ": commands the station took";
    InspectSimLayout([&](const SimLayout& l) { EXPECT_EQ(l.Loco(kLoco).speed, 0); });
    EXPECT_EQ(TamoClose(channel), 0u);
}

std::string RowName(const testing::TestParamInfo<ProtocolRow>& info) {
    return std::string("Protocol") + info.param.letter;
}

INSTANTIATE_TEST_SUITE_P(EveryRow, SpeedKeys,
                         testing::ValuesIn(Protocols().begin(), Protocols().end()), RowName);

}  // namespace
}  // namespace tamo::test
