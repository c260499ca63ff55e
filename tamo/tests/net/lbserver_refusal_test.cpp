// SENT ERROR is the station's refusal: the station tool's LbServer (in this process, its
// LocoNet station muted so that no echo comes) answers a SEND it could not see on the net with
// SENT ERROR, and the channel offers it at once through TamoQueryRefusal.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "core/station_runner.h"
#include "net_serving.h"
#include "net_test_support.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "tamo.h"

namespace tamo::test {
namespace {

constexpr uint32_t kLoconet = 16;

TEST(LbServerRefusal, ASentErrorIsOfferedAtOnceAsTheMessagesRefusal) {
    SimLayout layout;
    const ProtocolRow* row = FindProtocol(kLoconet);
    std::unique_ptr<Station> station = row->station(layout);
    korvan_station::NetServer server;
    std::string why;
    ASSERT_TRUE(server.Start({}, nullptr, why)) << why;
    StationRunner runner(server.StationFd(), *station, row->driver(DeviceKind::Pts).line);
    ASSERT_TRUE(runner.Start());
    NetFolder folder;
    folder.Write("NET1 " + server.Url() + "\n");
    const uint32_t channel = TamoOpen("NET1", kLoconet, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    runner.SetMuted(true);
    EXPECT_EQ(TamoControlTurnout(channel, 7, 3, 0), 0);
    // Every refusal offered, by its serial, until the server's for the switch request (B0).
    std::set<uint32_t> statuses;
    uint32_t seen = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            uint32_t status = 0;
            const uint32_t serial = TamoQueryRefusal(channel, nullptr, nullptr, &status);
            if (serial != seen) {
                seen = serial;
                statuses.insert(status);
            }
            return statuses.count(TAMO_E_REFUSED + (0xB0 & 0x7F)) != 0;
        },
        5000));
    runner.SetMuted(false);
    EXPECT_EQ(TamoClose(channel), 0u);
    runner.Stop();
    server.Stop();
}

}  // namespace
}  // namespace tamo::test
