// The keys that act while the terminal is too small: Stop, the end and Ctrl+C, nothing else.
#include "console/small_terminal_keys.h"

#include <gtest/gtest.h>

#include "console/key_decoder.h"

namespace {

struct KeyCase {
    const char* name;
    uint8_t codes[2];
    uint8_t count;
    bool acts;
};

TEST(SmallTerminalKeys, OnlyStopEndAndCtrlCAct) {
    const KeyCase cases[] = {
        {"Esc", {key::kEsc, 0}, 1, true},
        {"F10", {key::kExtended, scan::kF10}, 2, true},
        {"F12", {key::kExtended, scan::kF12}, 2, true},
        {"Ctrl+C", {3, 0}, 1, true},
        {"PgUp", {key::kExtended, scan::kPgUp}, 2, false},
        {"PgDn", {key::kExtended, scan::kPgDn}, 2, false},
        {"Space", {' ', 0}, 1, false},
        {"Enter", {'\r', 0}, 1, false},
        {"G", {'G', 0}, 1, false},
        {"g", {'g', 0}, 1, false},
        {"digit", {'5', 0}, 1, false},
        {"F1", {key::kExtended, scan::kF1}, 2, false},
        {"Ctrl+Home", {key::kExtended, scan::kCtrlHome}, 2, false},
        // The scan codes of F10 and F12 as plain bytes are other keys.
        {"byte 68", {scan::kF10, 0}, 1, false},
        {"byte 134", {scan::kF12, 0}, 1, false},
        {"Esc as a scan code", {key::kExtended, key::kEsc}, 2, false},
        {"Ctrl+@", {key::kExtended, scan::kCtrlAt}, 2, false},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ActsOnSmallTerminal(c.codes, c.count), c.acts);
    }
}

}  // namespace
