// The Märklin 6050/6051 interface bytes (also the 6023 in binary mode and the Intellibox in its
// 6050 mode): commands of one or two bytes, the s88 answers, the speed steps. A pure codec
// over bytes; no I/O, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tamo::m6050 {

inline constexpr uint8_t kToggle = 15;          // direction change, in place of a speed step
inline constexpr uint8_t kLight = 16;           // the light (F0) bit of every speed command
inline constexpr uint8_t kSolenoidOff = 0x20;   // one byte, no address
inline constexpr uint8_t kTurnoutGreen = 0x21;  // straight
inline constexpr uint8_t kTurnoutRed = 0x22;    // thrown
inline constexpr uint8_t kFunctions = 0x40;     // + F1 + 2 F2 + 4 F3 + 8 F4
inline constexpr uint8_t kGo = 0x60;
inline constexpr uint8_t kStop = 0x61;
inline constexpr uint8_t kReadUpTo = 0x80;  // + n: modules 1..n; bare: reset mode off
inline constexpr uint8_t kReadOne = 0xC0;   // + n: module n; bare: reset mode on

inline constexpr uint8_t kMaxStep = 14;
inline constexpr uint32_t kMaxLocoAddress = 255;  // the address byte; a 6021 uses 1..80
inline constexpr uint32_t kMaxTurnout = 256;      // sent as address 0
inline constexpr uint32_t kMaxModule = 31;

// Commands, with their fields in the program's units (turnout 1..256, module 1..31).
struct LocoSpeed {
    uint32_t address = 0;
    uint8_t step = 0;  // 0..14
    bool light = false;
    bool operator==(const LocoSpeed&) const = default;
};
struct LocoToggle {
    uint32_t address = 0;
    bool light = false;
    bool operator==(const LocoToggle&) const = default;
};
struct Functions {
    uint32_t address = 0;
    uint8_t f1to4 = 0;  // bit 0 F1 .. bit 3 F4
    bool operator==(const Functions&) const = default;
};
struct Turnout {
    uint32_t number = 1;
    bool thrown = false;  // red
    bool operator==(const Turnout&) const = default;
};
struct SolenoidOff {
    bool operator==(const SolenoidOff&) const = default;
};
struct Go {
    bool operator==(const Go&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
// s88: modules 1..count (answer 2 count bytes) or one module (answer 2 bytes).
struct ReadModules {
    uint8_t count = 1;
    bool operator==(const ReadModules&) const = default;
};
struct ReadModule {
    uint8_t module = 1;
    bool operator==(const ReadModule&) const = default;
};
// Reset-after-read mode: on (the power-on default) clears a module's store when it is read.
struct ResetMode {
    bool on = true;
    bool operator==(const ResetMode&) const = default;
};

using Message = std::variant<LocoSpeed, LocoToggle, Functions, Turnout, SolenoidOff, Go, Stop,
                             ReadModules, ReadModule, ResetMode>;

// One command as it travels: one or two bytes.
struct Wire {
    std::array<uint8_t, 2> bytes{};
    uint8_t size = 0;

    std::span<const uint8_t> View() const { return {bytes.data(), size}; }
    bool operator==(const Wire&) const = default;
};

// Length of the command a first byte starts: 1 or 2, 0 for a byte with no meaning.
size_t CommandLength(uint8_t first);
// The bytes of a command. Fields out of range are cut to their bits; callers check first.
Wire Encode(const Message& message);
// The command of exactly these bytes; nullopt for a wrong length, an unused byte, or a field
// out of its range.
std::optional<Message> Decode(std::span<const uint8_t> bytes);
// What a command does, in words (for the station tool's log).
std::string Describe(const Message& message);
// Bytes the interface sends back for a command (the s88 reads only).
size_t AnswerLength(const Message& message);

// The program's speed magnitude 0..127 as a step 0..14 (the Intellibox's own rule).
uint8_t StepOfSpeed(uint32_t magnitude);
// A step as the speed 0..127 it stands for (for the simulated locomotive).
uint8_t SpeedOfStep(uint8_t step);

// One module of an s88 answer: contacts 1..8 in the first byte, 9..16 in the second, the
// lowest contact in bit 7 (the same order as the library's sensor groups).
struct ModuleInputs {
    uint8_t module = 0;
    uint8_t inputs1to8 = 0;
    uint8_t inputs9to16 = 0;
    bool operator==(const ModuleInputs&) const = default;
};
// The modules of a whole answer to a read that starts at firstModule; nullopt when the
// length is odd, zero, or runs past module 31.
std::optional<std::vector<ModuleInputs>> DecodeAnswer(uint8_t firstModule,
                                                      std::span<const uint8_t> bytes);
// The answer bytes for modules (as an emulated interface sends them).
std::vector<uint8_t> EncodeAnswer(std::span<const ModuleInputs> modules);

}  // namespace tamo::m6050
