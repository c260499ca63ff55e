// PC attributes to terminal colour pairs.
#include "console/console_colours.h"

namespace {

// PC black, blue, green, cyan, red, magenta, brown, light grey in ANSI numbering.
constexpr short kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Under 8 colours pair 0 is fixed to white on black; PC light grey on black (index 7) takes
// it, and black on black takes pair 7.
int SwapFixedPair(int index) {
    return index == 0 ? 7 : index == 7 ? 0 : index;
}

}  // namespace

short TerminalColour(int pcColour) {
    return kAnsiOfPc[pcColour & 7];
}

ColourScheme SchemeFor(int colours, int pairs) {
    if (colours >= 16 && pairs >= 129) return ColourScheme::kSixteen;
    if (colours >= 8 && pairs >= 64) return ColourScheme::kEight;
    return ColourScheme::kNone;
}

CellStyle StyleOf(uint8_t attribute, ColourScheme scheme) {
    const int foreground = attribute & 0x0F;
    const int background = (attribute >> 4) & 0x07;
    const bool blink = (attribute & 0x80) != 0;
    switch (scheme) {
        case ColourScheme::kSixteen:
            return CellStyle{static_cast<short>(1 + background * 16 + foreground), false, blink};
        case ColourScheme::kEight:
            return CellStyle{static_cast<short>(SwapFixedPair(background * 8 + (foreground & 7))),
                             (foreground & 8) != 0, blink};
        case ColourScheme::kNone:
            break;
    }
    return CellStyle{0, (foreground & 8) != 0, blink};
}

int PairCount(ColourScheme scheme) {
    switch (scheme) {
        case ColourScheme::kSixteen:
            return 129;
        case ColourScheme::kEight:
            return 64;
        case ColourScheme::kNone:
            break;
    }
    return 1;
}

PairColours ColoursOfPair(int pair, ColourScheme scheme) {
    if (scheme == ColourScheme::kSixteen && pair >= 1 && pair <= 128) {
        const int foreground = (pair - 1) % 16;
        const int background = (pair - 1) / 16;
        return PairColours{static_cast<short>(TerminalColour(foreground) + (foreground & 8)),
                           TerminalColour(background)};
    }
    if (scheme == ColourScheme::kEight && pair >= 0 && pair < 64) {
        const int index = SwapFixedPair(pair);
        return PairColours{TerminalColour(index % 8), TerminalColour(index / 8)};
    }
    return PairColours{7, 0};
}
