// The whole screen and the three fields of the status line.
#include "screen/screen_layout.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "link/channels.h"
#include "screen/console.h"
#include "screen/decoder_panel.h"
#include "screen/feedback_panel.h"
#include "screen/panel_state.h"
#include "screen/screen_constants.h"
#include "screen/switch_panel.h"
#include "tamo.h"

namespace {

constexpr char kDecoderTitle[] = "Loc and Function decoders";
constexpr char kSwitchTitle[] = "SwitchPoint and Signal decoders";
constexpr char kFeedbackTitle[] = "Feedback encoders";
constexpr char kKeyLine[] =
    "F1..F8=decoder PgUp/PgDn=speed  C_PgUp/PgDn=address  space=toggle       F12=end ";
static_assert(sizeof kKeyLine - 1 == 80);

constexpr uint32_t kStopped = 0x200000;
constexpr uint32_t kHalted = 0x100000;
constexpr uint16_t kStateColumn = 74;
constexpr uint16_t kClockColumn = 57;

uint16_t Length(const char* text) { return static_cast<uint16_t>(std::strlen(text)); }

// A panel title row: light cyan blanks across, the title centred over them.
void DrawTitleRow(uint16_t row, const char* title) {
    VioWrtNCell(titleRowCell, kScreenColumns, row, 0);
    const uint16_t length = Length(title);
    VioWrtCharStr(title, length, row, static_cast<uint16_t>((kScreenColumns - length) / 2));
}

// The formatted length, cut to what the buffer holds and to one row.
uint16_t Fitted(int formatted, size_t buffer) {
    if (formatted < 0) return 0;
    size_t n = static_cast<size_t>(formatted);
    if (n > buffer - 1) n = buffer - 1;
    if (n > kScreenColumns) n = kScreenColumns;
    return static_cast<uint16_t>(n);
}

}  // namespace

void BuildScreen() {
    VioScrollUp(0, 0, 255, 255, 255, clearCell);
    VioSetCurPos(0, 0);

    char title[160];
    const int formatted = std::snprintf(title, sizeof title, " %s %s.%s by %s  -  %s:%-28.28s  State:",
                                        kProgramName, kMajorVersion, kMinorVersion, kAuthorCredit,
                                        settings.commandDevice,
                                        ProtocolRowOf(settings.commandProtocol).name);
    VioWrtCharStrAtt(title, Fitted(formatted, sizeof title), 0, 0, &titleAttr);

    VioModeInfo mode = {};
    mode.cb = sizeof mode;
    VioGetMode(&mode);
    if (mode.row > 0 && mode.col > 0) {
        // The bottom right cell keeps clearCell, so the key line loses its final blank.
        uint16_t width = static_cast<uint16_t>(mode.col - 1);
        if (width > kScreenColumns) width = kScreenColumns;
        const uint16_t keyRow = static_cast<uint16_t>(mode.row - 1);
        VioWrtNCell(keyLineCell, width, keyRow, 0);
        VioWrtCharStr(kKeyLine, width, keyRow, 0);
    }

    cursorRow = decoderTitleRow + 1;
    cursorColumn = settings.decoderSlots[0].kind == 'L' ? 7 : 5;
    ShowDecoders();
    DrawTitleRow(decoderTitleRow, kDecoderTitle);

    if (settings.firstSwitch <= settings.lastSwitch) {
        for (uint32_t n = settings.lastSwitch;; --n) {
            ShowSwitch(n);
            if (n == settings.firstSwitch) break;
        }
    }
    DrawTitleRow(switchTitleRow, kSwitchTitle);

    if (settings.lastSensorGroup != 0) {
        DrawTitleRow(feedbackTitleRow, kFeedbackTitle);
        if (settings.firstSensorGroup <= settings.lastSensorGroup) {
            for (uint32_t g = settings.firstSensorGroup;; ++g) {
                ShowFeedback(g);
                if (g == settings.lastSensorGroup) break;
            }
        }
    }
}

void ShowClock(uint32_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, " %.2lu:%.02lu:%02lu", static_cast<unsigned long>(seconds / 3600),
                  static_cast<unsigned long>((seconds / 60) % 60),
                  static_cast<unsigned long>(seconds % 60));
    VioWrtCharStrAtt(text, 9, 0, kClockColumn, &titleAttr);
}

void ShowState() {
    const uint32_t state = TamoQueryState(commandChannel);
    const char* text = (state & kStopped) ? " Stop " : (state & kHalted) ? " Halt " : "  Go  ";
    const uint8_t* attribute = (state & (kStopped | kHalted)) ? &stateAlertAttr : &stateNormalAttr;
    VioWrtCharStrAtt(text, 6, 0, kStateColumn, attribute);
}

void ShowError(int32_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%5ld ", static_cast<long>(value));
    VioWrtCharStrAtt(text, 6, 0, kStateColumn, &stateNormalAttr);
}
