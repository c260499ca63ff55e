// The protocol table's lookups, and what its rows share.
#include "table/protocol_table.h"

#include <gtest/gtest.h>

#include <set>

#include "sim/sim_layout.h"
#include "tamo.h"

namespace tamo {
namespace {

TEST(ProtocolTable, NumbersAndLettersAreUniqueAndFoundAgain) {
    // An empty table would let the loop below pass without checking anything.
    ASSERT_FALSE(Protocols().empty());
    std::set<uint32_t> numbers;
    std::set<char> letters;
    for (const ProtocolRow& row : Protocols()) {
        EXPECT_TRUE(numbers.insert(row.number).second) << row.number;
        EXPECT_TRUE(letters.insert(row.letter).second) << row.letter;
        // Compares addresses, so a lookup must return the table's own row and not an equal copy.
        EXPECT_EQ(FindProtocol(row.number), &row);
        EXPECT_EQ(FindProtocolByLetter(row.letter), &row);
        // Lookup by letter ignores case: for 'M' this passes 77 - 65 + 97 = 109, 'm'. The sum
        // holds only for rows whose letter is upper case.
        EXPECT_EQ(FindProtocolByLetter(static_cast<char>(row.letter - 'A' + 'a')), &row);
    }
}

// Every row the library has, by the number and letter the program gives it, each with a driver
// for every kind of device and an emulated station.
TEST(ProtocolTable, TheLibrarysProtocols) {
    struct Case {
        uint32_t number;
        char letter;
        const char* name;
    };
    // The names are compared byte for byte; the escape \x84 ends before the r, which is no hex
    // digit.
    const Case cases[] = {
        {1, 'M', "M\x84rklin"},      {2, 'L', "Lenz Digital Plus"}, {4, 'I', "M\x84rklin_6023"},
        {11, 'T', "Trix Selectrix"}, {16, 'D', "DigiTrax LocoNet"}, {18, 'U', "Intellibox"},
    };
    // With six distinct numbers each found below, equal sizes mean the table has no further row.
    EXPECT_EQ(Protocols().size(), std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const ProtocolRow* row = FindProtocol(c.number);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->letter, c.letter);
        EXPECT_STREQ(row->name, c.name);
        for (DeviceKind kind : {DeviceKind::Com, DeviceKind::Usb, DeviceKind::Acm, DeviceKind::Ama,
                                DeviceKind::Pts, DeviceKind::Sim})
            EXPECT_NE(row->driver(kind).driver, nullptr) << static_cast<int>(kind);
        // A new layout for each row, declared first so that it outlives the station built on it.
        SimLayout layout;
        EXPECT_NE(row->station(layout), nullptr);
    }
}

TEST(ProtocolTable, UnknownNumbersAndLetters) {
    EXPECT_EQ(FindProtocol(0), nullptr);
    EXPECT_EQ(FindProtocol(33), nullptr);
    EXPECT_EQ(FindProtocolByLetter('?'), nullptr);
    EXPECT_EQ(FindProtocolByLetter('\0'), nullptr);
}

TEST(ProtocolTable, OpenOfAProtocolOutsideTheTable) {
    // Number 33 has no row, so the open returns channel 0 and leaves its reason in TamoErrno.
    EXPECT_EQ(TamoOpen("SIM", 33, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NOT_AVAILABLE);
    EXPECT_STREQ(TamoQueryErrorText(TamoErrno), "SIM: protocol 33 is not supported by the library");
}

}  // namespace
}  // namespace tamo
