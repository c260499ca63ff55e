// PC attributes to terminal colour pairs: 16 foreground and 8 background colours, bit 7
// blinking. Pure, so the mapping is tested without a terminal.
#pragma once

#include <cstdint>

// 16: bright foregrounds as colours 8 to 15. 8: bright foregrounds as bold. None: no colours.
enum class ColourScheme { kSixteen, kEight, kNone };

struct CellStyle {
    short pair;  // colour pair number
    bool bold;
    bool blink;
};

struct PairColours {
    short foreground;  // terminal (ANSI) colour numbers
    short background;
};

// The scheme a terminal of these colour and pair counts gets.
ColourScheme SchemeFor(int colours, int pairs);
CellStyle StyleOf(uint8_t attribute, ColourScheme scheme);
// The pairs to set up at start: 1 to PairCount(scheme) - 1 (pair 0 is the terminal's fixed
// white on black, which is PC light grey on black).
int PairCount(ColourScheme scheme);
PairColours ColoursOfPair(int pair, ColourScheme scheme);
// PC colour 0 to 7 as the terminal's colour: blue and red, cyan and brown trade places.
short TerminalColour(int pcColour);
