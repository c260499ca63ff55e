// The switches shown, read in the background: from the first shown to the last the protocol
// has, a read at a time, several switches a read where the protocol tells neighbours together.
#include "core/switch_reads.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamo::test {
namespace {

std::vector<uint32_t> AllReads(SwitchReads& reads) {
    std::vector<uint32_t> taken;
    while (reads.Pending() && taken.size() < 100) taken.push_back(reads.Take());
    return taken;
}

TEST(SwitchReads, FromTheFirstShownToTheLastThereIs) {
    struct Case {
        const char* what;
        uint32_t lastSwitch, perRead, first, last;
        std::vector<uint32_t> reads;
    };
    const Case cases[] = {
        {"one a read", 2040, 1, 3, 6, {3, 4, 5, 6}},
        {"switch 0 is none", 2040, 1, 0, 2, {1, 2}},
        {"cut at the protocol's last", 10, 1, 8, 300, {8, 9, 10}},
        {"nothing shown", 10, 1, 1, 0, {}},
        {"two a read, from the pair of the first", 1024, 2, 4, 8, {3, 5, 7}},
        {"two a read, an odd first", 1024, 2, 5, 6, {5}},
    };
    for (const Case& c : cases) {
        SwitchReads reads(c.lastSwitch, c.perRead);
        reads.Watch(c.first, c.last);
        EXPECT_EQ(AllReads(reads), c.reads) << c.what;
    }
}

TEST(SwitchReads, AFreshRangeStartsAgainAndStopEndsThem) {
    SwitchReads reads(256);
    reads.Watch(1, 256);
    EXPECT_EQ(reads.Take(), 1u);
    EXPECT_EQ(reads.Take(), 2u);
    reads.Watch(10, 11);
    EXPECT_EQ(AllReads(reads), (std::vector<uint32_t>{10, 11}));
    reads.Watch(1, 256);
    reads.Take();
    reads.Stop();
    EXPECT_FALSE(reads.Pending());
}

}  // namespace
}  // namespace tamo::test
