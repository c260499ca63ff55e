// The feedback panel: each sensor group alone, or two groups as one 16-input module.
#include "screen/feedback_panel.h"

#include <cstdio>

#include "config/settings.h"
#include "config/supported_protocols.h"
#include "console/console.h"
#include "screen/panel_state.h"
#include "screen/screen_constants.h"

namespace {

// A number beyond the array reads as eight inputs off. The pair display relies on this, as the
// second group of its module may lie past the end.
uint8_t GroupState(uint32_t g) {
    return g <= kMaxSensorGroupNumber ? sensorGroupState[g] : 0;
}

// Eight input cells: input 1 is bit 7.
void FillInputs(uint8_t* cells, uint8_t state) {
    // Each input takes two bytes, character then attribute. State 0x81 shows digits 1 and 8, with
    // the off cell for the six between.
    for (size_t j = 0; j < 8; ++j) {
        const bool on = state & (0x80 >> j);
        cells[2 * j] = on ? static_cast<uint8_t>('1' + j) : inputOffCell[0];
        cells[2 * j + 1] = on ? inputOnAttr : inputOffCell[1];
    }
}

// The first two characters of the label formatted "%02d".
void FillLabel(uint8_t* cells, uint32_t value) {
    // Only two characters fit the label: 7 gives "07", while 123 gives "12".
    char text[16];
    std::snprintf(text, sizeof text, "%02lu", static_cast<unsigned long>(value));
    cells[0] = static_cast<uint8_t>(text[0]);
    cells[1] = numberAttr;
    cells[2] = static_cast<uint8_t>(text[1]);
    cells[3] = numberAttr;
}

// Where group g starts; false when it lies before the panel or the item would leave its row.
bool PositionOf(uint32_t g, uint16_t width, uint16_t& row, uint16_t& column) {
    if (g < settings.firstSensorGroup) return false;
    const uint32_t k = g - settings.firstSensorGroup;
    // Row and column wrap at the same group only while kGroupsPerRow groups of kGroupWidth cells
    // fill kScreenColumns exactly, so these constants must change together.
    const uint32_t r = feedbackTitleRow + 1 + k / kGroupsPerRow;
    const uint32_t c = (k * kGroupWidth) % kScreenColumns;
    if (r >= kScreenRows || c + width > kScreenColumns) return false;
    row = static_cast<uint16_t>(r);
    column = static_cast<uint16_t>(c);
    return true;
}

}  // namespace

void ShowFeedback(uint32_t group) {
    if (group < settings.firstSensorGroup) return;
    VioModeInfo mode = {};
    mode.cb = sizeof mode;
    VioGetMode(&mode);
    // The panel stops above the key line.
    if (feedbackTitleRow + 1 + static_cast<uint64_t>(group - settings.firstSensorGroup) / 8 + 2 >
        mode.row) {
        return;
    }
    const SupportedProtocol* protocol = SupportedProtocolOf(settings.feedbackProtocol);
    if (protocol == nullptr) return;
    switch (protocol->sensorLabel) {
        case SensorLabel::module:
            ShowSensorGroupPair(group);
            break;
        case SensorLabel::groupFromOne:
            ShowSensorGroup(group, 1);
            break;
        case SensorLabel::groupFromZero:
            ShowSensorGroup(group, 0);
            break;
    }
}

void ShowSensorGroup(uint32_t group, uint32_t base) {
    uint16_t row = 0;
    uint16_t column = 0;
    if (!PositionOf(group, 10, row, column)) return;
    uint8_t cells[20];
    // Base 1 labels group 5 as 05, base 0 as 04. The remainder keeps the label to two digits, so
    // group 100 with base 1 shows 00.
    FillLabel(cells, (group - 1 + base) % 100);
    FillInputs(cells + 4, GroupState(group));
    VioWrtCellStr(cells, sizeof cells, row, column);
}

void ShowSensorGroupPair(uint32_t group) {
    if (group == 0) return;
    // Both groups of a module lead to its odd one: 5 and 6 each give 5, so a change in either
    // redraws the whole module. Group 0 is turned away above because group - 1 would wrap.
    const uint32_t odd = ((group - 1) & ~1u) + 1;
    uint16_t row = 0;
    uint16_t column = 0;
    if (!PositionOf(odd, 20, row, column)) return;
    uint8_t cells[40];
    // Modules count from 1: odd group 5 is module 3.
    FillLabel(cells, (odd - 1) / 2 + 1);
    FillInputs(cells + 4, GroupState(odd));
    // The 20 cells are two for the label, eight inputs, a blank, eight inputs and a closing blank;
    // the byte offsets are twice the cell numbers.
    cells[20] = plainBlankCell[0];
    cells[21] = plainBlankCell[1];
    FillInputs(cells + 22, GroupState(odd + 1));
    cells[38] = plainBlankCell[0];
    cells[39] = plainBlankCell[1];
    VioWrtCellStr(cells, sizeof cells, row, column);
}
