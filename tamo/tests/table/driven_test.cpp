// TamoQueryDriven: the library's own answer to which protocols it can drive.
#include <gtest/gtest.h>

#include <set>

#include "tamo.h"

namespace tamo {
namespace {

// The six protocols the library speaks are driven; every other number of the program's table
// (0 to 32), and any number past it, is not.
TEST(Driven, TheSixProtocolsAndNoOtherNumber) {
    const std::set<uint32_t> driven = {1, 2, 4, 11, 16, 18};
    for (uint32_t protocol = 0; protocol < 120; ++protocol)
        EXPECT_EQ(TamoQueryDriven(protocol), driven.count(protocol) != 0 ? 1 : 0) << protocol;
    EXPECT_EQ(TamoQueryDriven(UINT32_MAX), 0);
}

}  // namespace
}  // namespace tamo
