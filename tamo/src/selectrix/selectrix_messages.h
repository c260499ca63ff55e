// The Selectrix (SX1) PC interface: its two commands, the locomotive byte, the numbering of
// switches and inputs on the bus addresses, and the bus cycle's timing. Pure functions over
// bytes, no I/O, no clock: the driver, the station emulator and the tests share them.
//
// The interface has no framing and no checksum: a write is [0x80 | address] [data] and is not
// answered; a read is [address] [filler] and is answered by one byte, the address's value,
// which carries no address, so replies are matched to reads by their order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace tamo::selectrix {

inline constexpr uint32_t kBusAddresses = 112;     // 0..111 on the bus
inline constexpr uint32_t kLastFreeAddress = 103;  // 104..111 belong to the central unit
inline constexpr uint8_t kConfigAddress = 126;     // interface set-up on some interfaces
inline constexpr uint8_t kPowerAddress = 127;      // the central unit: track power
inline constexpr uint8_t kWriteFlag = 0x80;
inline constexpr uint8_t kReadFiller = 0x00;
inline constexpr uint8_t kPowerOnValue = 0x80;  // bit 7 of address 127 is the track power

// The locomotive decoder's byte.
inline constexpr uint8_t kSpeedMask = 0x1F;
inline constexpr uint8_t kReverse = 0x20;
inline constexpr uint8_t kLight = 0x40;
inline constexpr uint8_t kHorn = 0x80;
inline constexpr uint8_t kTopStep = 31;

// The two commands, as the PC sends them.
struct Write {
    uint8_t address = 0;  // 0..127
    uint8_t data = 0;
    bool operator==(const Write&) const = default;
};
struct Read {
    uint8_t address = 0;  // 0..127
    bool operator==(const Read&) const = default;
};
using PcCommand = std::variant<Write, Read>;
using Wire = std::array<uint8_t, 2>;

// The two bytes of a command; an address above 127 is cut to its 7 bits.
Wire Encode(const PcCommand& command);
// The command of two bytes from the PC (any filler after a read); nullopt for another length.
std::optional<PcCommand> Decode(std::span<const uint8_t> bytes);

// The locomotive byte in its fields.
struct LocoByte {
    uint8_t step = 0;  // 0..31
    bool reverse = false;
    bool light = false;
    bool horn = false;
    bool operator==(const LocoByte&) const = default;
};
uint8_t EncodeLoco(const LocoByte& loco);
LocoByte DecodeLoco(uint8_t data);

// The program's speed magnitude 0..127 on the 31 steps: a moving speed never becomes step 0.
uint8_t StepOfSpeed(int32_t speed);
// A step's speed magnitude 0..127, the inverse of StepOfSpeed for every step.
int32_t SpeedOfStep(uint8_t step);

// Switch numbers (1-based): the 8 outputs of address a are switches 8a+1..8a+8, output k at
// bit k-1. Sensor groups (1-based): group g is address g-1, input k of the address at bit k-1.
inline constexpr uint32_t AddressOfSwitch(uint32_t number) {
    return (number - 1) / 8;
}
inline constexpr uint8_t BitOfSwitch(uint32_t number) {
    return static_cast<uint8_t>(1u << ((number - 1) % 8));
}
inline constexpr uint32_t FirstSwitchOf(uint32_t address) {
    return 8 * address + 1;
}
inline constexpr uint32_t AddressOfGroup(uint32_t group) {
    return group - 1;
}
// The library's group byte has input j at bit 8-j; the bus has input k at bit k-1: one is the
// other with its bits in reverse order (its own inverse).
uint8_t ReverseBits(uint8_t byte);

// The bus cycle: 16 frames of 96 bits of 50 us, 7 addresses in each; every address is sent
// once per cycle, at its own place in it.
inline constexpr uint32_t kBitMicros = 50;
inline constexpr uint32_t kFrameBits = 96;
inline constexpr uint32_t kFrameMicros = kFrameBits * kBitMicros;  // 4.8 ms
inline constexpr uint32_t kCycleMicros = 16 * kFrameMicros;        // 76.8 ms
// Where in the cycle the byte of an address (0..111) has been sent completely, in us.
uint32_t SlotEndMicros(uint32_t address);

}  // namespace tamo::selectrix
