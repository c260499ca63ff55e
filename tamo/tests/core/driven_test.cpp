// TamoQueryDriven: the library's own answer to which protocols it can drive.
#include <gtest/gtest.h>

#include "core/driver.h"
#include "tamo.h"

namespace tamo {
namespace {

TEST(Driven, AgreesWithTheDriverLookupForEveryNumber) {
    for (uint32_t protocol = 0; protocol < 120; ++protocol) {
        SCOPED_TRACE(protocol);
        const bool driven = MakeDriver(protocol, DeviceKind::Com).driver != nullptr;
        EXPECT_EQ(TamoQueryDriven(protocol), driven ? 1 : 0);
    }
}

TEST(Driven, IntelliboxAndLocoNetAreDrivenNoneAndUnknownNumbersAreNot) {
    EXPECT_EQ(TamoQueryDriven(18), 1);
    EXPECT_EQ(TamoQueryDriven(16), 1);
    EXPECT_EQ(TamoQueryDriven(0), 0);
    EXPECT_EQ(TamoQueryDriven(UINT32_MAX), 0);
}

}  // namespace
}  // namespace tamo
