// The keyboard commands. Each key code maps to rows of {codes, place, action}; the first row
// whose place holds acts, a code with rows but no place that holds does nothing, and a code
// without rows gets the error beep.
#include "control/handle_key.h"

#include <cstddef>
#include <cstdio>

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/key_decoder.h"
#include "control/key_trace.h"
#include "control/sweep_message.h"
#include "link/link_control.h"
#include "link/watched_decoders.h"
#include "screen/decoder_panel.h"
#include "screen/panel_state.h"
#include "screen/screen_constants.h"
#include "screen/screen_layout.h"
#include "screen/switch_panel.h"
#include "tamo.h"

// Turns one key press into one action on the layout or the screen. HandleKey reads the key, drops
// a half-typed switch number or a pending end if the key does not continue it, and passes the code
// to Dispatch, which searches one of two tables. Place functions test the cursor row, the typed
// number or the stopped state, and action functions do the work. They share cursorRow,
// cursorColumn and selectNumber, so the position alone tells which decoder slot or switch is
// meant. The clearing must come before Dispatch, because places and actions read that state.
uint32_t selectNumber = 0;
bool endRequested = false;

namespace {

constexpr uint16_t kDecoderRow = decoderTitleRow + 1;
constexpr uint16_t kFirstSwitchRow = switchTitleRow + 1;
constexpr uint16_t kLastSwitchRow = switchTitleRow + kSwitchRows;
constexpr uint16_t kKeyLineRow = kScreenRows - 1;
constexpr uint16_t kEndHintColumn = 71;
constexpr char kEndHint[] = " F12=end";
// Slots are counted from 0, so this is also the upper bound for moves to the right.
constexpr unsigned kLastSlot = kDecoderSlotCount - 1;
// A slot's columns: its home and last column by kind.
constexpr unsigned kLocoColumn = kSpeedOffset;
constexpr unsigned kFirstFunctionColumn = kFunctionOffset + 1;
constexpr unsigned kLastFunctionColumn = kFunctionOffset + 4;

// Actions return nothing, so ConfirmEnd leaves its answer here. HandleKey clears it before each
// key and returns it afterwards.
bool endConfirmed = false;

// --- Places ---

bool Anywhere() {
    return true;
}
bool InDecoderRow() {
    return cursorRow == kDecoderRow;
}
bool InSwitchRows() {
    return cursorRow >= kFirstSwitchRow && cursorRow <= kLastSwitchRow;
}
bool InFirstSwitchRow() {
    return cursorRow == kFirstSwitchRow;
}
bool InLowerSwitchRows() {
    return cursorRow > kFirstSwitchRow && cursorRow <= kLastSwitchRow;
}
bool PromptShown() {
    return selectNumber > 0;
}
// A typed number takes precedence: while one is shown the layout counts as not stopped here, so
// Enter selects the switch and does not start the layout.
bool LayoutStopped() {
    return selectNumber == 0 && (TamoQueryState(commandChannel) & TAMO_STATE_STOPPED) != 0;
}

// --- The cursor ---

unsigned CurrentSlot() {
    return cursorColumn / kSlotWidth;
}
// The inverse of MoveToSwitch: one row below the first and two switch widths in gives firstSwitch
// + kSwitchesPerRow + 2. It holds only while the cursor is in the switch rows, so the tables pair
// its callers with a switch-row place.
uint32_t CurrentSwitch() {
    return settings.firstSwitch + (cursorRow - kFirstSwitchRow) * kSwitchesPerRow +
           cursorColumn / kSwitchWidth;
}
bool IsLoco(unsigned slot) {
    return settings.decoderSlots[slot].kind == 'L';
}
// Where the cursor lands when a slot is entered from the left or by a direct jump. A locomotive
// has a single column, a function decoder starts at its first function.
uint16_t HomeColumn(unsigned slot) {
    return static_cast<uint16_t>(kSlotWidth * slot +
                                 (IsLoco(slot) ? kLocoColumn : kFirstFunctionColumn));
}
// Where the cursor lands when a slot is entered from the right. It differs from HomeColumn only
// for a function decoder, which is entered at its fourth function.
uint16_t LastColumn(unsigned slot) {
    return static_cast<uint16_t>(kSlotWidth * slot +
                                 (IsLoco(slot) ? kLocoColumn : kLastFunctionColumn));
}

void MoveToSlot(uint16_t column) {
    cursorRow = kDecoderRow;
    cursorColumn = column;
    ShowDecoders();
}

// A number outside the configured range leaves the cursor where it was and draws nothing.
void MoveToSwitch(uint32_t number) {
    // An empty range has no place to go to.
    if (number < settings.firstSwitch || number > settings.lastSwitch) return;
    const uint32_t offset = number - settings.firstSwitch;
    cursorRow = static_cast<uint16_t>(kFirstSwitchRow + offset / kSwitchesPerRow);
    cursorColumn = static_cast<uint16_t>((offset % kSwitchesPerRow) * kSwitchWidth);
    ShowSwitch(number);
}

// --- Drawing pieces ---

void DrawEndHint(uint8_t attribute) {
    // sizeof counts the closing zero byte, so 1 is taken off: the 8 characters fill columns 71 to
    // 78.
    VioWrtCharStrAtt(kEndHint, sizeof kEndHint - 1, kKeyLineRow, kEndHintColumn, &attribute);
}

void ShowPrompt() {
    // The cells are cleared first so that a shorter number leaves no digit of a longer one. With
    // at most three digits the text takes 17 of the 20 cells.
    VioWrtNCell(promptCell, 20, promptRow, 0);
    char text[32];
    const int length = std::snprintf(text, sizeof text, "Select switch %hu",
                                     static_cast<unsigned short>(selectNumber));
    VioWrtCharStr(text, static_cast<uint16_t>(length), promptRow, 0);
}

void ErasePrompt(uint16_t width) {
    VioWrtNCell(titleRowCell, width, promptRow, 0);
}

void ErrorBeep() {
    DosBeep(800, 30);
    DosBeep(400, 30);
}

// Sets switches a to b straight, checking between switches for a signal so that the shutdown
// does not wait for the rest of the sweep. False when a signal cut it short.
bool SweepStraight(uint32_t a, uint32_t b) {
    BeginSweepMessage(a, b);
    for (uint32_t m = a; m <= b; ++m) {
        if (CaughtSignal() != 0) return false;
        SetSwitch(m, 0);
        // Without this break, a range ending at UINT32_MAX would wrap m to 0 and the loop would
        // never end.
        if (m == UINT32_MAX) break;
    }
    return true;
}

// --- Table A: normal keys ---

void Backspace(uint8_t) {
    // Integer division drops the last digit: 123 becomes 12. When nothing is left, or nothing was
    // typed, the prompt goes and the beep tells the user.
    selectNumber /= 10;
    if (selectNumber != 0) {
        ShowPrompt();
    } else {
        ErasePrompt(20);
        ErrorBeep();
    }
}

void Digit(uint8_t code) {
    // The remainder drops the oldest digit, so the number never exceeds 999: with 123 typed, a 4
    // gives 23 * 10 + 4 = 234. A leading 0 keeps the number at 0, which means no prompt.
    selectNumber = (selectNumber % 100) * 10 + (code - '0');
    if (selectNumber != 0) {
        ShowPrompt();
    } else {
        ErasePrompt(20);
    }
}

void SelectTypedSwitch(uint8_t) {
    ErasePrompt(20);
    if (selectNumber >= settings.firstSwitch && selectNumber <= settings.lastSwitch) {
        MoveToSwitch(selectNumber);
    } else {
        ErrorBeep();
    }
    // Cleared whether or not the switch was found, so the next Enter acts on the cursor's place
    // again.
    selectNumber = 0;
}

void Go(uint8_t) {
    ShowError(TamoGo(commandChannel));
}

void Stop(uint8_t) {
    const int32_t status = TamoStop(commandChannel);
    // A successful stop returns 0, and 1 is passed in its place, so ShowError never gets 0 from
    // here.
    ShowError(status != 0 ? status : 1);
}

void OperateDecoder(uint8_t code) {
    ChangeLocFunctions(code, CurrentSlot());
}

void ToggleSwitch(uint8_t) {
    const uint32_t n = CurrentSwitch();
    // The state array ends at kMaxSwitchNumber. A switch beyond it is taken as 0, so toggling such
    // a switch always sends 1.
    SetSwitch(n, static_cast<uint8_t>((n <= kMaxSwitchNumber ? switchState[n] : 0) ^ 1u));
}

void NextSlot(uint8_t) {
    const unsigned k = CurrentSlot();
    if (k + 1 <= kLastSlot) MoveToSlot(HomeColumn(k + 1));
}

void NextSwitch(uint8_t) {
    const uint32_t n = CurrentSwitch();
    if (n + 1 <= settings.lastSwitch) MoveToSwitch(n + 1);
}

void MakeFunctionDecoder(uint8_t) {
    const unsigned k = CurrentSlot();
    settings.decoderSlots[k].kind = 'F';
    // The columns depend on the kind, so the cursor is moved to one that belongs to the new kind.
    cursorColumn = static_cast<uint16_t>(kSlotWidth * k + kFirstFunctionColumn);
    ShowDecoders();
}

void MakeLocoDecoder(uint8_t) {
    const unsigned k = CurrentSlot();
    settings.decoderSlots[k].kind = 'L';
    cursorColumn = static_cast<uint16_t>(kSlotWidth * k + kLocoColumn);
    ShowDecoders();
}

// --- Table B: extended keys ---

void PreviousSlot(uint8_t) {
    const unsigned k = CurrentSlot();
    if (k >= 1) MoveToSlot(LastColumn(k - 1));
}

void PreviousSwitch(uint8_t) {
    const uint32_t n = CurrentSwitch();
    if (n > settings.firstSwitch) MoveToSwitch(n - 1);
}

// F1 to F8 have consecutive scan codes, so F3 gives 61 - 59 = slot 2. The slot is not checked
// here: the range in kExtendedKeys has to stay within the slots.
void SlotOfFunctionKey(uint8_t code) {
    const unsigned k = code - scan::kF1;
    MoveToSlot(HomeColumn(k));
}

// The first press only asks, with a beep and a highlighted hint. The second confirms, and F10 and
// F12 count alike, so F10 then F12 ends too.
void ConfirmEnd(uint8_t) {
    if (endRequested) {
        endConfirmed = true;
        return;
    }
    endRequested = true;
    DosBeep(1000, 300);
    DrawEndHint(endPendingAttr);
}

void FirstSlot(uint8_t) {
    MoveToSlot(HomeColumn(0));
}
void LastSlot(uint8_t) {
    MoveToSlot(HomeColumn(kLastSlot));
}
void FirstSwitch(uint8_t) {
    MoveToSwitch(settings.firstSwitch);
}
void LastSwitch(uint8_t) {
    MoveToSwitch(settings.lastSwitch);
}

void SlotAbove(uint8_t) {
    const unsigned k = cursorColumn / kSlotWidth;
    MoveToSlot(HomeColumn(k));
}

// The subtraction cannot fall below firstSwitch, because the table calls this only from the rows
// below the first.
void SwitchAbove(uint8_t) {
    MoveToSwitch(CurrentSwitch() - kSwitchesPerRow);
}

void SwitchBelowSlot(uint8_t) {
    const uint32_t below = settings.firstSwitch + cursorColumn / kSwitchWidth;
    MoveToSwitch(below < settings.lastSwitch ? below : settings.lastSwitch);
}

// The last row may be partly filled, so a target past the range becomes the last switch. From the
// bottom row this also moves the cursor to the last switch.
void SwitchBelow(uint8_t) {
    const uint32_t below = CurrentSwitch() + kSwitchesPerRow;
    MoveToSwitch(below < settings.lastSwitch ? below : settings.lastSwitch);
}

// PgUp and PgDn: speed on a locomotive, the function under the cursor on a function decoder.
void SpeedOrFunction(uint8_t code) {
    const unsigned k = CurrentSlot();
    if (IsLoco(k)) {
        ChangeLocSpeed(code, k);
    } else {
        ChangeLocFunctions(code, k);
    }
}

// A function decoder is walked column by column: three presses lead from its first function to its
// fourth, and the next one enters the following slot. On the last slot the cursor stays.
void StepRight(uint8_t) {
    const unsigned k = CurrentSlot();
    if (IsLoco(k) || cursorColumn == kSlotWidth * k + kLastFunctionColumn) {
        if (k + 1 <= kLastSlot) MoveToSlot(HomeColumn(k + 1));
    } else {
        ++cursorColumn;
        ShowDecoders();
    }
}

void StepLeft(uint8_t) {
    const unsigned k = CurrentSlot();
    if (IsLoco(k) || cursorColumn == kSlotWidth * k + kFirstFunctionColumn) {
        if (k >= 1) MoveToSlot(LastColumn(k - 1));
    } else {
        --cursorColumn;
        ShowDecoders();
    }
}

void ThrowSwitch(uint8_t) {
    SetSwitch(CurrentSwitch(), 1);
}
void StraightenSwitch(uint8_t) {
    SetSwitch(CurrentSwitch(), 0);
}

// Both ends are included, and function decoders between them are skipped because they have no
// speed.
void StopLocos(unsigned from, unsigned to) {
    for (unsigned j = from; j <= to; ++j) {
        if (IsLoco(j)) SendLocSpeed(j, 0);
    }
    ShowDecoders();
}

void StopLocosToLast(uint8_t) {
    StopLocos(CurrentSlot(), kLastSlot);
}
void StopLocosFromFirst(uint8_t) {
    StopLocos(0, CurrentSlot());
}

// The message stays up while the sweep's turnouts wait to go out (the idle pass counts them
// down and erases it); keys work meanwhile, Esc included.
void SweepToLast(uint8_t) {
    const uint32_t n = CurrentSwitch();
    // After a signal nothing more is drawn. The signal stays recorded, and RunMainLoop ends the
    // run on its next pass.
    if (!SweepStraight(n, settings.lastSwitch)) return;
    // The highlight goes back to the cursor's switch.
    ShowSwitch(n);
    ShowSweepProgress();
}

void SweepFromFirst(uint8_t) {
    const uint32_t n = CurrentSwitch();
    if (!SweepStraight(settings.firstSwitch, n)) return;
    ShowSweepProgress();
}

void AddressDown(uint8_t) {
    uint16_t& address = settings.decoderSlots[CurrentSlot()].address;
    // Addresses run in a ring from 1 to 99: 1 steps down to 99, and AddressUp leads from 99 back
    // to 1.
    address = address > 1 ? static_cast<uint16_t>(address - 1) : 99;
    // Called after the address is changed, so that it finds the new one in the slot.
    WatchSlot(CurrentSlot());
    ShowDecoders();
}

void AddressUp(uint8_t) {
    uint16_t& address = settings.decoderSlots[CurrentSlot()].address;
    address = address < 99 ? static_cast<uint16_t>(address + 1) : 1;
    WatchSlot(CurrentSlot());
    ShowDecoders();
}

void Redraw(uint8_t) {
    BuildScreen();
}

// --- The tables ---

struct KeyRow {
    uint8_t first;  // codes first to last
    uint8_t last;
    bool (*place)();
    void (*action)(uint8_t code);
};

// Row order decides when several places hold. Enter first takes a typed number, then starts a
// stopped layout, and only then operates what is under the cursor. Moving the cursor rows up would
// make Enter throw a switch on a stopped layout.
constexpr KeyRow kNormalKeys[] = {
    {key::kBackspace, key::kBackspace, Anywhere, Backspace},
    {key::kTab, key::kTab, InDecoderRow, NextSlot},
    {key::kTab, key::kTab, InSwitchRows, NextSwitch},
    {key::kEnter, key::kEnter, PromptShown, SelectTypedSwitch},
    {key::kEnter, key::kEnter, LayoutStopped, Go},
    {key::kEnter, key::kEnter, InDecoderRow, OperateDecoder},
    {key::kEnter, key::kEnter, InSwitchRows, ToggleSwitch},
    {key::kEsc, key::kEsc, Anywhere, Stop},
    {key::kSpace, key::kSpace, InDecoderRow, OperateDecoder},
    {key::kSpace, key::kSpace, InSwitchRows, ToggleSwitch},
    {'0', '9', Anywhere, Digit},
    {'F', 'F', InDecoderRow, MakeFunctionDecoder},
    {'f', 'f', InDecoderRow, MakeFunctionDecoder},
    {'L', 'L', InDecoderRow, MakeLocoDecoder},
    {'l', 'l', InDecoderRow, MakeLocoDecoder},
    {'G', 'G', Anywhere, Go},
    {'g', 'g', Anywhere, Go},
};

// A key listed for one place only is silent elsewhere, such as Up in the decoder row. F9, F11 and
// scan::kUnknown have no row and beep.
constexpr KeyRow kExtendedKeys[] = {
    {scan::kShiftTab, scan::kShiftTab, InDecoderRow, PreviousSlot},
    {scan::kShiftTab, scan::kShiftTab, InSwitchRows, PreviousSwitch},
    {scan::kF1, scan::kF8, Anywhere, SlotOfFunctionKey},
    {scan::kF10, scan::kF10, Anywhere, ConfirmEnd},
    {scan::kF12, scan::kF12, Anywhere, ConfirmEnd},
    {scan::kHome, scan::kHome, InDecoderRow, FirstSlot},
    {scan::kHome, scan::kHome, InSwitchRows, FirstSwitch},
    {scan::kUp, scan::kUp, InFirstSwitchRow, SlotAbove},
    {scan::kUp, scan::kUp, InLowerSwitchRows, SwitchAbove},
    {scan::kPgUp, scan::kPgUp, InDecoderRow, SpeedOrFunction},
    {scan::kLeft, scan::kLeft, InDecoderRow, StepLeft},
    {scan::kLeft, scan::kLeft, InSwitchRows, PreviousSwitch},
    {scan::kRight, scan::kRight, InDecoderRow, StepRight},
    {scan::kRight, scan::kRight, InSwitchRows, NextSwitch},
    {scan::kEnd, scan::kEnd, InDecoderRow, LastSlot},
    {scan::kEnd, scan::kEnd, InSwitchRows, LastSwitch},
    {scan::kDown, scan::kDown, InDecoderRow, SwitchBelowSlot},
    {scan::kDown, scan::kDown, InSwitchRows, SwitchBelow},
    {scan::kPgDn, scan::kPgDn, InDecoderRow, SpeedOrFunction},
    {scan::kIns, scan::kIns, InDecoderRow, OperateDecoder},
    {scan::kIns, scan::kIns, InSwitchRows, ThrowSwitch},
    {scan::kDel, scan::kDel, InDecoderRow, OperateDecoder},
    {scan::kDel, scan::kDel, InSwitchRows, StraightenSwitch},
    {scan::kCtrlEnd, scan::kCtrlEnd, InDecoderRow, StopLocosToLast},
    {scan::kCtrlEnd, scan::kCtrlEnd, InSwitchRows, SweepToLast},
    {scan::kCtrlPgDn, scan::kCtrlPgDn, InDecoderRow, AddressDown},
    {scan::kCtrlHome, scan::kCtrlHome, InDecoderRow, StopLocosFromFirst},
    {scan::kCtrlHome, scan::kCtrlHome, InSwitchRows, SweepFromFirst},
    {scan::kCtrlPgUp, scan::kCtrlPgUp, InDecoderRow, AddressUp},
    {scan::kAltPgUp, scan::kAltPgUp, Anywhere, Redraw},
    {scan::kAltPgDn, scan::kAltPgDn, Anywhere, Redraw},
};

// A matching code sets known even if its place fails, which separates a key that does nothing here
// from one that is not a command.
template <size_t N>
void Dispatch(const KeyRow (&table)[N], uint8_t code) {
    bool known = false;
    for (const KeyRow& row : table) {
        if (code < row.first || code > row.last) continue;
        known = true;
        if (row.place()) {
            row.action(code);
            return;
        }
    }
    if (!known) ErrorBeep();
}

// These keys edit or finish the typed number. After another normal key HandleKey discards it, so g
// after 12 starts the layout and forgets the 12.
bool KeepsPrompt(uint8_t code) {
    return (code >= '0' && code <= '9') || code == key::kEnter || code == key::kBackspace;
}

}  // namespace

// Blocks for no second key of its own: one call takes one byte, or two for an extended key, and
// runs at most one action.
bool HandleKey() {
    endConfirmed = false;
    const uint8_t c = KbdReadKey();
    if (c != key::kExtended && c != key::kExtendedE0) {
        if (keyTraceHook) keyTraceHook(c, 0);
        endRequested = false;
        DrawEndHint(keyLineCell[1]);
        if (selectNumber > 0 && !KeepsPrompt(c)) {
            ErasePrompt(35);
            selectNumber = 0;
        }
        Dispatch(kNormalKeys, c);
    } else {
        if (selectNumber > 0) {
            ErasePrompt(20);
            selectNumber = 0;
        }
        // The scan code must be read in this same call, or the next call would take it for a
        // normal key.
        const uint8_t x = KbdReadKey();
        if (keyTraceHook) keyTraceHook(c, x);
        // F10 and F12 are left out because clearing the request here would make every press a
        // first one, and the end could never be confirmed.
        if (x != scan::kF10 && x != scan::kF12) {
            endRequested = false;
            DrawEndHint(keyLineCell[1]);
        }
        Dispatch(kExtendedKeys, x);
    }
    return endConfirmed;
}
