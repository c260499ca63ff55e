// korvan-station serving its emulated stations as a raw TCP port and as an RFC 2217 port,
// with nothing else between it and Korvan's library: the open, a control out, a report back.
#include <gtest/gtest.h>

#include <string>

#include "net_test_support.h"
#include "tamo.h"

namespace tamo::test {
namespace {

struct Served {
    const char* kind;
    const char* letter;
    uint32_t protocol;
};

class StationServing : public testing::TestWithParam<Served> {};

TEST_P(StationServing, ControlsGoOutAndReportsComeBack) {
    const Served& c = GetParam();
    NetStation station(c.letter, c.kind);
    ASSERT_FALSE(station.Url().empty());
    EXPECT_EQ(station.Url().rfind(std::string(c.kind) + "://127.0.0.1:", 0), 0u) << station.Url();
    NetFolder folder;
    folder.Write("NET3 " + station.Url() + "\n");
    const uint32_t channel = TamoOpen("NET3", c.protocol, 0);
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    EXPECT_FALSE(station.Process().LineWith("net: client connected").empty());
    EXPECT_EQ(TamoEnableSensorGroup(channel, 1), 0);
    station.Process().Type("s 1 on");
    EXPECT_TRUE(WaitFor([&] { return TamoQuerySensorGroup(channel, 1) != 0; }, 5000));
    // Switch 20: on Selectrix a bus address of its own, apart from the enabled inputs'.
    EXPECT_EQ(TamoControlTurnout(channel, 20, 3, 0), 0);
    EXPECT_FALSE(station.Process().LineWith("PC ").empty());
    EXPECT_EQ(TamoClose(channel), 0u);
}

std::string ServedName(const testing::TestParamInfo<Served>& info) {
    return std::string(info.param.kind) + "_" + info.param.letter;
}

INSTANTIATE_TEST_SUITE_P(Kinds, StationServing,
                         testing::Values(Served{"socket", "U", 18}, Served{"rfc2217", "U", 18},
                                         Served{"socket", "L", 2}, Served{"rfc2217", "T", 11},
                                         Served{"rfc2217", "M", 1}),
                         ServedName);

}  // namespace
}  // namespace tamo::test
