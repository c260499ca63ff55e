// The Selectrix PC interface codec.
#include "selectrix/selectrix_messages.h"

#include <algorithm>
#include <cstdlib>

namespace tamo::selectrix {

Wire Encode(const PcCommand& command) {
    if (const Write* w = std::get_if<Write>(&command))
        return {static_cast<uint8_t>(kWriteFlag | (w->address & 0x7F)), w->data};
    // A PcCommand holds either a Write or a Read, so once Write is ruled out this get finds its
    // type.
    const Read& r = std::get<Read>(command);
    return {static_cast<uint8_t>(r.address & 0x7F), kReadFiller};
}

std::optional<PcCommand> Decode(std::span<const uint8_t> bytes) {
    if (bytes.size() != 2) return std::nullopt;
    uint8_t address = bytes[0] & 0x7F;
    // Bit 7 alone tells the two commands apart, and a read's second byte is ignored.
    if (bytes[0] & kWriteFlag) return Write{address, bytes[1]};
    return Read{address};
}

uint8_t EncodeLoco(const LocoByte& loco) {
    // The step is capped before it is masked: 40 becomes 31, where the mask alone would leave 8.
    return static_cast<uint8_t>((std::min(loco.step, kTopStep) & kSpeedMask) |
                                (loco.reverse ? kReverse : 0) | (loco.light ? kLight : 0) |
                                (loco.horn ? kHorn : 0));
}

LocoByte DecodeLoco(uint8_t data) {
    return {static_cast<uint8_t>(data & kSpeedMask), (data & kReverse) != 0, (data & kLight) != 0,
            (data & kHorn) != 0};
}

uint8_t StepOfSpeed(int32_t speed) {
    int32_t m = std::min(std::abs(speed), 127);
    if (m == 0) return 0;
    // Adding 63 rounds to the nearest step. Magnitude 2 gives 125 / 127 = 0, which max lifts to 1;
    // 127 gives 4000 / 127 = 31.
    return static_cast<uint8_t>(std::max<int32_t>(1, (m * kTopStep + 63) / 127));
}

int32_t SpeedOfStep(uint8_t step) {
    int32_t s = std::min<int32_t>(step & kSpeedMask, kTopStep);
    // Rounded so that StepOfSpeed gets the same step back: step 1 gives 142 / 31 = 4, and 4 gives
    // 187 / 127 = 1.
    return (s * 127 + kTopStep / 2) / kTopStep;
}

uint8_t ReverseBits(uint8_t byte) {
    uint8_t out = 0;
    for (int i = 0; i < 8; ++i)
        if (byte & (1u << i)) out = static_cast<uint8_t>(out | (0x80u >> i));
    return out;
}

uint32_t SlotEndMicros(uint32_t address) {
    // Byte k (0..6) of the frame with base b carries address (15 - b) + 16 (6 - k); a frame is
    // 12 bits of sync and header, then 12 bit cells per byte.
    address %= kBusAddresses;
    uint32_t base = 15 - address % 16;
    // The wrap above keeps address / 16 at 6 or less, so this unsigned subtraction cannot
    // underflow.
    uint32_t k = 6 - address / 16;
    // Address 111 (base 0, k 0) ends first, at 1200 us; address 0 (base 15, k 6) ends last, at
    // 76800 us.
    return base * kFrameMicros + (12 + 12 * (k + 1)) * kBitMicros;
}

}  // namespace tamo::selectrix
