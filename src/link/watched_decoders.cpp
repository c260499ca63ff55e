// What the screen shows, told to the control library.
#include "link/watched_decoders.h"

#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "config/numbering.h"
#include "config/settings.h"
#include "console/console.h"
#include "screen/screen_layout.h"
#include "tamo.h"

namespace {

constexpr uint32_t kBusAddresses = 104;  // 0..103 carry decoders, turnouts and sensors
// How long a key waits for the read of a decoder just given its address: a few answers of
// the slowest line (a Selectrix poll cycle, an XpressNet request and its answer).
constexpr uint32_t kReadWaitMs = 300;

}  // namespace

void WatchSlot(unsigned slot) {
    if (slot >= kDecoderSlotCount) return;
    const int32_t status = TamoWatchLoc(commandChannel, slot, settings.decoderSlots[slot].address);
    if (status != 0) ShowError(status);
}

void WatchShownLayout() {
    if (settings.firstSwitch <= settings.lastSwitch)
        TamoWatchTurnouts(commandChannel, settings.firstSwitch, settings.lastSwitch);
    for (unsigned slot = 0; slot < kDecoderSlotCount; ++slot) WatchSlot(slot);
}

bool SlotReadFromStation(unsigned slot) {
    const uint32_t address = settings.decoderSlots[slot].address;
    // Counted in sleeps of at least 1 ms, so the wait ends whatever the clock does.
    for (uint32_t waited = 0; TamoQueryLocRead(commandChannel, address) == 0; ++waited) {
        if (waited >= kReadWaitMs || CaughtSignal() != 0) {
            ShowError(TAMO_E_NO_RESPONSE);
            return false;
        }
        DosSleep(1);
    }
    return true;
}

void DescribeSharedAddresses(char* line, size_t size, bool sensorsOnBus) {
    if (size == 0) return;
    line[0] = '\0';
    // Only where a switch is a bit of a bus address that decoders and sensors also use.
    if (SwitchNumbering(settings.commandProtocol) != Numbering::trix || settings.firstSwitch == 0 ||
        settings.firstSwitch > settings.lastSwitch)
        return;
    // What uses each bus address: 'D' a decoder slot, 'S' a sensor group.
    char use[kBusAddresses] = {};
    for (const DecoderSlot& slot : settings.decoderSlots)
        if (slot.address < kBusAddresses) use[slot.address] = 'D';
    if (sensorsOnBus && settings.lastSensorGroup != 0) {
        const NumberRange sensors = UserPairOfSensorRange(
            settings.commandProtocol, settings.firstSensorGroup, settings.lastSensorGroup);
        for (uint32_t a = sensors.first; a <= sensors.last && a < kBusAddresses; ++a) use[a] = 'S';
    }
    size_t used = 0;
    const NumberRange bus =
        UserPairOfSwitchRange(settings.commandProtocol, settings.firstSwitch, settings.lastSwitch);
    // Runs of addresses of one use, each named once.
    for (uint32_t a = bus.first; a <= bus.last && a < kBusAddresses;) {
        if (use[a] == 0) {
            ++a;
            continue;
        }
        uint32_t b = a;
        while (b + 1 <= bus.last && b + 1 < kBusAddresses && use[b + 1] == use[a]) ++b;
        const char* what = use[a] == 'S' ? "sensors" : (a == b ? "decoder" : "decoders");
        int n = a == b ? std::snprintf(line + used, size - used, "%s%02u.1 to %02u.8 (%s %u)",
                                       used == 0 ? "Switches " : ", ", a, b, what, a)
                       : std::snprintf(line + used, size - used, "%s%02u.1 to %02u.8 (%s %u to %u)",
                                       used == 0 ? "Switches " : ", ", a, b, what, a, b);
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            line[size - 1] = '\0';
            return;
        }
        used += static_cast<size_t>(n);
        a = b + 1;
    }
    if (used != 0)
        std::snprintf(line + used, size - used, " share a bus address and are not operated");
}
