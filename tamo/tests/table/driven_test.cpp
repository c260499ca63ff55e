// TamoQueryDriven: the library's own answer to which protocols it can drive.
#include <gtest/gtest.h>

#include "table/protocol_table.h"
#include "tamo.h"

namespace tamo {
namespace {

TEST(Driven, AgreesWithTheProtocolTableForEveryNumber) {
    // The range also covers numbers without a row, where the answer must be 0.
    for (uint32_t protocol = 0; protocol < 120; ++protocol) {
        SCOPED_TRACE(protocol);
        const ProtocolRow* row = FindProtocol(protocol);
        // One kind of device is enough here, since the protocol contract test demands a driver
        // from every row for each kind.
        const bool driven = row != nullptr && row->driver(DeviceKind::Com).driver != nullptr;
        EXPECT_EQ(TamoQueryDriven(protocol), driven ? 1 : 0);
    }
}

TEST(Driven, IntelliboxAndLocoNetAreDrivenNoneAndUnknownNumbersAreNot) {
    EXPECT_EQ(TamoQueryDriven(18), 1);
    EXPECT_EQ(TamoQueryDriven(16), 1);
    EXPECT_EQ(TamoQueryDriven(0), 0);
    // The largest number must simply not be found.
    EXPECT_EQ(TamoQueryDriven(UINT32_MAX), 0);
}

}  // namespace
}  // namespace tamo
