// The whole screen and the three fields of the status line.
#include "screen/screen_layout.h"

#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console.h"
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

constexpr uint16_t kStateColumn = 74;
constexpr uint16_t kClockColumn = 57;
// An error number stays in the state field this long, unless a key comes first.
constexpr uint32_t kErrorHoldMs = 2000;

bool errorHeld = false;
int32_t errorHeldValue = 0;
uint32_t errorShownAt = 0;

// The six characters of the state field, and whether they are an alert. The line comes
// first: a lost or silent line says nothing of what the layout does.
struct StateText {
    const char* text;
    bool alert;
};

StateText StateTextOf(uint32_t state) {
    if (state & TAMO_STATE_LOST) return {" Lost ", true};
    if (state & TAMO_STATE_SILENT) return {" Mute ", true};
    if (state & TAMO_STATE_STOPPED) return {" Stop ", true};
    if (state & TAMO_STATE_HALTED) return {" Halt ", true};
    return {"  Go  ", false};
}

// A feedback channel of its own shows its line at the right end of the feedback panel's
// title row, under the state field: " Lost " or " Mute " in the alert colours, else blanks.
void ShowFeedbackLine() {
    if (feedbackChannel == commandChannel || settings.lastSensorGroup == 0) return;
    const uint32_t state = TamoQueryState(feedbackChannel);
    const char* text = (state & TAMO_STATE_LOST)     ? " Lost "
                       : (state & TAMO_STATE_SILENT) ? " Mute "
                                                     : nullptr;
    if (text != nullptr) {
        VioWrtCharStrAtt(text, 6, feedbackTitleRow, kStateColumn, &stateAlertAttr);
    } else {
        VioWrtNCell(titleRowCell, 6, feedbackTitleRow, kStateColumn);
    }
}

uint16_t Length(const char* text) {
    return static_cast<uint16_t>(std::strlen(text));
}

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
    const int formatted =
        std::snprintf(title, sizeof title, " %s %s.%s by %s  -  %s:%-28.28s  State:", kProgramName,
                      kMajorVersion, kMinorVersion, kAuthorCredit, settings.commandDevice,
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
    std::snprintf(
        text, sizeof text, " %.2lu:%.02lu:%02lu", static_cast<unsigned long>(seconds / 3600),
        static_cast<unsigned long>((seconds / 60) % 60), static_cast<unsigned long>(seconds % 60));
    VioWrtCharStrAtt(text, 9, 0, kClockColumn, &titleAttr);
}

void ShowState() {
    const uint32_t state = TamoQueryState(commandChannel);
    ShowFeedbackLine();
    if (errorHeld) {
        if (TamoQueryTime() - errorShownAt < kErrorHoldMs) return;
        errorHeld = false;
    }
    const StateText shown = StateTextOf(state);
    VioWrtCharStrAtt(shown.text, 6, 0, kStateColumn,
                     shown.alert ? &stateAlertAttr : &stateNormalAttr);
}

void ShowError(int32_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%5ld ", static_cast<long>(value));
    VioWrtCharStrAtt(text, 6, 0, kStateColumn, &stateNormalAttr);
    // 0 and 1 only acknowledge a Go and a Stop (and 0 the start-up): the state follows at once.
    // Every other value is a failure the user must get to see.
    errorHeld = value != 0 && value != 1;
    errorHeldValue = errorHeld ? value : 0;
    if (errorHeld) errorShownAt = TamoQueryTime();
}

int32_t HeldError() {
    return errorHeld ? errorHeldValue : 0;
}

void EndErrorHold() {
    errorHeld = false;
}

uint32_t ErrorHoldLeft(uint32_t now) {
    if (!errorHeld) return UINT32_MAX;
    const uint32_t shownFor = now - errorShownAt;
    return shownFor < kErrorHoldMs ? kErrorHoldMs - shownFor : 0;
}
