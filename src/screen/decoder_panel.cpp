// The row of eight decoder slots, read from the library on every call.
#include "screen/decoder_panel.h"

#include <cstddef>

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console.h"
#include "screen/panel_state.h"
#include "screen/screen_constants.h"
#include "tamo.h"

namespace {

constexpr uint8_t kBlinking = 0x80;
constexpr uint8_t kSlotEndAttr = 0x00;  // black on black

struct Cell {
    uint8_t character;
    uint8_t attribute;
};

// The first two digits of the address written with at least two digits ("05", "12" of 123).
// By hand: the row is drawn on every idle pass, and a printf per slot was most of its cost.
void FirstTwoDigits(uint16_t value, char* out) {
    unsigned v = value;
    while (v >= 100) v /= 10;
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

void FillSlot(Cell* slot, int index, const DecoderSlot& decoder, int32_t speed,
              uint32_t functions) {
    char address[2];
    FirstTwoDigits(decoder.address, address);
    slot[0] = {static_cast<uint8_t>('1' + index), numberAttr};
    slot[1] = {static_cast<uint8_t>(decoder.kind), decoderBlankCell[1]};
    slot[2] = {static_cast<uint8_t>(address[0]), addressAttr};
    slot[3] = {static_cast<uint8_t>(address[1]), addressAttr};
    slot[4] = {decoderBlankCell[0], decoderBlankCell[1]};
    slot[9] = {' ', kSlotEndAttr};
    if (decoder.kind == 'L') {
        const int64_t magnitude = speed < 0 ? -static_cast<int64_t>(speed) : speed;
        int64_t percent = magnitude * 100 / 127;
        if (percent > 99) percent = 99;
        const uint8_t attribute = speed < 0 ? reverseSpeedAttr : forwardSpeedAttr;
        slot[5] = {static_cast<uint8_t>(speed < 0 ? '-' : '+'), attribute};
        slot[6] = {static_cast<uint8_t>('0' + percent / 10), attribute};
        slot[7] = {static_cast<uint8_t>('0' + percent % 10), attribute};
        slot[8] = {static_cast<uint8_t>((functions & 1) ? 'f' : ' '), decoderBlankCell[1]};
    } else {
        // Functions 1 to 4 are the bit values 2, 4, 8 and 16.
        for (int f = 1; f <= 4; ++f) {
            const bool on = (functions >> f) & 1;
            slot[4 + f] = {static_cast<uint8_t>(on ? '0' + f : functionOffCell[0]),
                           functionOffCell[1]};
        }
    }
}

}  // namespace

void ShowDecoders() {
    Cell row[kDecoderSlotCount * kSlotWidth];
    for (int i = 0; i < kDecoderSlotCount; ++i) {
        const DecoderSlot& decoder = settings.decoderSlots[i];
        const int32_t speed = TamoQueryLocSpeed(commandChannel, decoder.address);
        const uint32_t functions = TamoQueryLocFunction(commandChannel, decoder.address);
        FillSlot(row + std::ptrdiff_t{kSlotWidth} * i, i, decoder, speed, functions);
    }
    if (cursorRow == decoderTitleRow + 1 && cursorColumn < kDecoderSlotCount * kSlotWidth) {
        const int slot = cursorColumn / kSlotWidth;
        if (settings.decoderSlots[slot].kind == 'L') {
            // The speed field: three cells ending at the speed offset.
            for (int c = kSpeedOffset - 2; c <= kSpeedOffset; ++c)
                row[kSlotWidth * slot + c].attribute |= kBlinking;
        } else if (cursorColumn % kSlotWidth != kSlotWidth - 1) {
            // The slot's last cell is its black separator and never blinks.
            row[cursorColumn].attribute |= kBlinking;
        }
    }
    VioWrtCellStr(&row[0].character, sizeof row, decoderTitleRow + 1, 0);
}
