// Locomotive and turnout commands: every one goes to the command channel, failures to the
// state field.
#include "link/link_control.h"

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/key_decoder.h"
#include "link/watched_decoders.h"
#include "screen/decoder_panel.h"
#include "screen/panel_state.h"
#include "screen/screen_constants.h"
#include "screen/screen_layout.h"
#include "screen/switch_panel.h"
#include "tamo.h"

namespace {

constexpr uint32_t kHighSwitch = 256;
// Switch 256 is driven with an on-time of 250 ms; every other one with the driver's default.
constexpr uint32_t kHighSwitchOnTime = 250;
constexpr int32_t kTopSpeed = 127;

uint32_t AddressOf(unsigned slot) {
    return settings.decoderSlots[slot].address;
}

}  // namespace

void SetSwitch(uint32_t number, uint8_t position) {
    const uint32_t value = 2u + (position & 1u);
    const uint32_t extra = number == kHighSwitch ? kHighSwitchOnTime : 0;
    const int32_t status = TamoControlTurnout(commandChannel, number, value, extra);
    if (status != 0) {
        ShowError(status);
        return;
    }
    // The byte array holds every number the settings allow; anything beyond is not recorded.
    if (number <= kMaxSwitchNumber) switchState[number] = static_cast<uint8_t>(value);
    ShowSwitch(number);
}

void SendLocSpeed(unsigned slot, int32_t speed) {
    if (slot >= kDecoderSlotCount) return;
    const int32_t status = TamoControlLocSpeed(commandChannel, AddressOf(slot), speed, 0, 0);
    if (status != 0) ShowError(status);
}

void SendLocFunctions(unsigned slot, uint32_t bits) {
    if (slot >= kDecoderSlotCount) return;
    const int32_t status = TamoControlLocFunction(commandChannel, AddressOf(slot), bits, 0);
    if (status != 0) ShowError(status);
}

void ChangeLocSpeed(int key, unsigned slot) {
    if (slot >= kDecoderSlotCount) return;
    if (!SlotReadFromStation(slot)) return;
    int32_t speed = TamoQueryLocSpeed(commandChannel, AddressOf(slot));
    const uint32_t bits = TamoQueryLocFunction(commandChannel, AddressOf(slot));
    // Speed 0 is passed over: one step from +1 or -1 reverses the direction.
    if (key == scan::kPgUp) {
        speed = speed == -1 ? 1 : (speed >= kTopSpeed ? kTopSpeed : speed + 1);
    } else if (key == scan::kPgDn) {
        speed = speed == 1 ? -1 : (speed <= -kTopSpeed ? -kTopSpeed : speed - 1);
    }
    SendLocSpeed(slot, speed);
    SendLocFunctions(slot, bits);
    DosSleep(1);
    ShowDecoders();
}

void ChangeLocFunctions(int key, unsigned slot) {
    if (slot >= kDecoderSlotCount) return;
    if (!SlotReadFromStation(slot)) return;
    uint32_t mask = 1;
    if (settings.decoderSlots[slot].kind != 'L') {
        // Offsets 5 to 8 of the slot stand on F1 to F4; any other offset selects no bit.
        const int bit =
            static_cast<int>(cursorColumn) - kSlotWidth * static_cast<int>(slot) - kFunctionOffset;
        mask = bit >= 1 && bit <= 4 ? 1u << bit : 0;
    }
    uint32_t bits = TamoQueryLocFunction(commandChannel, AddressOf(slot));
    switch (key) {
        case key::kEnter:
        case key::kSpace:
            bits ^= mask;
            break;
        case scan::kPgUp:
        case scan::kIns:
            bits |= mask;
            break;
        case scan::kPgDn:
        case scan::kDel:
            bits &= ~mask;
            break;
        default:
            break;
    }
    SendLocFunctions(slot, bits);
    DosSleep(1);
    ShowDecoders();
}
