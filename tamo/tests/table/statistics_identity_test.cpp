// The statistics add up on every row of the protocol table: a random mix of controls (some
// out of range, some for the same target again) through SIM to the protocol's emulated
// station. At every look accepted = sent + purged + still queued; a call refused before the
// queue is discarded, never accepted; and once all is out, every command the driver took was
// either put on the wire or counted as purged, none lost on the way.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/api_internal.h"
#include "table/protocol_table.h"
#include "tamo.h"
#include "test_support.h"

namespace tamo::test {
namespace {

constexpr uint32_t kAccepted = 1;   // statistic index: controls and polls taken
constexpr uint32_t kDiscarded = 3;  // statistic index: controls refused before the queue
constexpr uint32_t kPurged = 5;     // statistic index: taken, never carried out

// One control of the mix; returns its status.
int32_t RandomControl(uint32_t channel, std::mt19937& random) {
    auto pick = [&](uint32_t low, uint32_t high) {
        return std::uniform_int_distribution<uint32_t>(low, high)(random);
    };
    switch (pick(0, 9)) {
        case 0:
            return pick(0, 1) == 0 ? TamoGo(channel) : TamoStop(channel);
        case 1:
        case 2: {
            // Now and then a speed out of range.
            int32_t speed = static_cast<int32_t>(pick(0, 270)) - 135;
            return TamoControlLocSpeed(channel, pick(1, 6), speed, 0, 0);
        }
        case 3:
            return TamoControlLocFunction(channel, pick(1, 6), pick(0, 0x23), 0);
        case 4:
            return TamoEnableSensorGroup(channel, pick(0, 20));
        default:
            // Switch 0 is out of range; the others come again and again.
            return TamoControlTurnout(channel, pick(0, 24), 2 + pick(0, 1), 0);
    }
}

class StatisticsIdentity : public testing::TestWithParam<ProtocolRow> {};

TEST_P(StatisticsIdentity, ARandomMixOfControlsAddsUp) {
    const ProtocolRow& row = GetParam();
    ASSERT_NE(row.station, nullptr) << row.name << " has no emulated station";
    const uint32_t channel = TamoOpen("SIM", row.number, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    std::mt19937 random(row.number);
    // Every call refused before the queue is counted as discarded, and no other call is.
    // Discarded changes only inside the call itself, on this thread, so each call's own
    // effect on it is seen exactly.
    uint32_t refused = 0;
    for (int i = 0; i < 400; ++i) {
        const uint32_t discardedBefore = TamoQueryStatistics(channel, kDiscarded);
        auto status = static_cast<uint32_t>(RandomControl(channel, random));
        const uint32_t discarded = TamoQueryStatistics(channel, kDiscarded) - discardedBefore;
        // Out of range, not supported here, or the queue full: refused before the queue. (An
        // accepted call may answer the failure of an earlier command, never these.)
        if (status == TAMO_E_RANGE || status == TAMO_E_NOT_SUPPORTED ||
            status == TAMO_E_QUEUE_FULL) {
            ++refused;
            EXPECT_EQ(discarded, 1u) << "call " << i << " refused with " << status;
        } else if (status == 0) {
            EXPECT_EQ(discarded, 0u) << "call " << i << " accepted";
        } else {
            // Another failure: an earlier command's, answered by an accepted call, or a channel
            // whose line or driver gave up (then refused and discarded). At most one count.
            EXPECT_LE(discarded, 1u) << "call " << i << " answered " << status;
        }
        if (i % 25 == 0) {
            ChannelCounts c = CountsOf(channel);
            ASSERT_EQ(c.accepted, c.sent + c.purged + c.queued) << i;
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GE(TamoQueryStatistics(channel, kDiscarded), refused);
    // Once everything is out: what the driver put on the wire (polls included) and what was
    // purged make up everything accepted.
    ChannelCounts c;
    bool drained = WaitFor(
        [&] {
            c = CountsOf(channel);
            return c.queued == 0 && SentCount(channel) + c.purged == c.accepted;
        },
        20000);
    EXPECT_TRUE(drained) << "accepted " << c.accepted << ", on the wire " << SentCount(channel)
                         << ", purged " << c.purged << ", queued " << c.queued;
    EXPECT_EQ(c.accepted, c.sent + c.purged + c.queued);
    EXPECT_EQ(TamoQueryStatistics(channel, kAccepted), c.accepted);
    EXPECT_EQ(TamoQueryStatistics(channel, kPurged), c.purged);
    EXPECT_GT(c.purged, 0u);  // the mix gives the same target again before the first went out
    EXPECT_EQ(TamoClose(channel), 0u);
}

std::string RowName(const testing::TestParamInfo<ProtocolRow>& info) {
    return "Protocol" + std::to_string(info.param.number);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, StatisticsIdentity,
                         testing::ValuesIn(Protocols().begin(), Protocols().end()), RowName);

}  // namespace
}  // namespace tamo::test
