// The switch panel: number and state glyph of one switch, the highlight on the one drawn last.
#include "screen/switch_panel.h"

#include <cstdio>

#include "config/settings.h"
#include "config/supported_protocols.h"
#include "console/console.h"
#include "screen/panel_state.h"
#include "screen/screen_constants.h"

namespace {

// Only the two low bits of a state are drawn: position and "sent from here".
constexpr const ScreenCell* kStateGlyphs[4] = {&switchStraightCell, &switchThrownCell,
                                               &switchStraightRedCell, &switchThrownRedCell};

bool InPanel(uint32_t n) {
    return n >= settings.firstSwitch && n <= settings.lastSwitch;
}

uint16_t RowOf(uint32_t n) {
    return static_cast<uint16_t>(switchTitleRow + 1 + (n - settings.firstSwitch) / kSwitchesPerRow);
}

uint16_t ColumnOf(uint32_t n) {
    return static_cast<uint16_t>(((n - settings.firstSwitch) * kSwitchWidth) % kScreenColumns);
}

}  // namespace

void ShowSwitch(uint32_t number) {
    if (!InPanel(number)) {
        if (number != 0) DosBeep(200, 200);
        return;
    }
    // A highlight left from before the range was set has no cell on the panel.
    if (InPanel(highlightedSwitch)) {
        VioWrtNAttr(&switchNumberAttr, 4, RowOf(highlightedSwitch), ColumnOf(highlightedSwitch));
    }
    char text[24];
    const SupportedProtocol* protocol = SupportedProtocolOf(settings.commandProtocol);
    if (protocol != nullptr && protocol->switchLabel == SwitchLabel::busAddress) {
        std::snprintf(text, sizeof text, "%02d.%1d", static_cast<int>(((number - 1) / 8) % 100),
                      static_cast<int>(((number - 1) % 8) + 1));
    } else {
        std::snprintf(text, sizeof text, "%4d", static_cast<int>(number));
    }
    const uint8_t state = number <= kMaxSwitchNumber ? switchState[number] : 0;
    const ScreenCell& glyph = *kStateGlyphs[state & 3];
    uint8_t cells[10];
    for (size_t i = 0; i < 4; ++i) {
        cells[2 * i] = static_cast<uint8_t>(text[i]);
        cells[2 * i + 1] = switchCurrentAttr;
    }
    cells[8] = glyph[0];
    cells[9] = glyph[1];
    VioWrtCellStr(cells, sizeof cells, RowOf(number), ColumnOf(number));
    highlightedSwitch = static_cast<uint16_t>(number);
}
