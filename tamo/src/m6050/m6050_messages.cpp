/*
 * Translates between typed messages and the one or two bytes each takes on the wire, in both
 * directions, and does the same for the byte pairs of an s88 answer. Encode turns a message into a
 * Wire, Decode takes the bytes back through CommandLength, and Describe puts a message into words.
 * For a read, AnswerLength gives the byte count to wait for and DecodeAnswer splits those bytes
 * into modules. The speed functions convert between a program's speed and the interface's steps.
 * Nothing here keeps state, so calls may come in any order.
 */
#include "m6050_messages.h"

#include <algorithm>
#include <type_traits>

namespace tamo::m6050 {

namespace {

Wire One(uint8_t b) {
    return Wire{{b, 0}, 1};
}
Wire Two(uint8_t a, uint8_t b) {
    return Wire{{a, b}, 2};
}

// Keeps the low eight bits only, so 257 would go out as 1; the range has to be checked before a
// message is built.
uint8_t AddressByte(uint32_t address) {
    return static_cast<uint8_t>(address & 0xFF);
}
// Turnout 256 goes as 0; the one place where the number and the byte differ.
uint8_t TurnoutByte(uint32_t number) {
    return static_cast<uint8_t>(number == kMaxTurnout ? 0 : number & 0xFF);
}
// Inverse of TurnoutByte: byte 0 comes back as the highest turnout.
uint32_t TurnoutOfByte(uint8_t b) {
    return b == 0 ? kMaxTurnout : b;
}

}  // namespace

// Judges by the first byte alone, so the length is known before the second byte is there. Decode
// relies on 0 for an unknown byte, since no non-empty input has that length.
size_t CommandLength(uint8_t first) {
    if (first <= 31) return 2;  // speed, light, direction change
    if (first == kSolenoidOff) return 1;
    if (first == kTurnoutGreen || first == kTurnoutRed) return 2;
    if (first >= kFunctions && first <= kFunctions + 15) return 2;
    if (first == kGo || first == kStop) return 1;
    if (first >= kReadUpTo && first <= kReadUpTo + kMaxModule) return 1;
    if (first >= kReadOne && first <= kReadOne + kMaxModule) return 1;
    return 0;  // unused, or a mirror the interface may take but we never send
}

Wire Encode(const Message& message) {
    return std::visit(
        [](const auto& m) -> Wire {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, LocoSpeed>) {
                // Never a 15 by accident: that would change the direction.
                uint8_t step = std::min<uint8_t>(m.step, kMaxStep);
                return Two(static_cast<uint8_t>(step | (m.light ? kLight : 0)),
                           AddressByte(m.address));
            } else if constexpr (std::is_same_v<T, LocoToggle>) {
                return Two(static_cast<uint8_t>(kToggle | (m.light ? kLight : 0)),
                           AddressByte(m.address));
            } else if constexpr (std::is_same_v<T, Functions>) {
                // All four functions share one byte, so changing one means sending the current
                // state of the other three with it.
                return Two(static_cast<uint8_t>(kFunctions | (m.f1to4 & 0x0F)),
                           AddressByte(m.address));
            } else if constexpr (std::is_same_v<T, Turnout>) {
                return Two(m.thrown ? kTurnoutRed : kTurnoutGreen, TurnoutByte(m.number));
            } else if constexpr (std::is_same_v<T, SolenoidOff>) {
                return One(kSolenoidOff);
            } else if constexpr (std::is_same_v<T, Go>) {
                return One(kGo);
            } else if constexpr (std::is_same_v<T, Stop>) {
                return One(kStop);
            } else if constexpr (std::is_same_v<T, ReadModules>) {
                // A count of 0 or 32 leaves the bare code, which Decode reads as reset mode off;
                // the count must be 1..31.
                return One(static_cast<uint8_t>(kReadUpTo | (m.count & 0x1F)));
            } else if constexpr (std::is_same_v<T, ReadModule>) {
                return One(static_cast<uint8_t>(kReadOne | (m.module & 0x1F)));
            } else {
                // The last alternative, ResetMode, reuses the two read codes with no module number
                // in them.
                return One(m.on ? kReadOne : kReadUpTo);
            }
        },
        message);
}

std::optional<Message> Decode(std::span<const uint8_t> b) {
    // Takes exactly one whole command: a missing second byte, an extra byte or an unknown first
    // byte gives nullopt.
    if (b.empty() || CommandLength(b[0]) != b.size()) return std::nullopt;
    uint8_t c = b[0];
    if (c <= 31) {
        bool light = (c & kLight) != 0;
        uint8_t step = c & 0x0F;
        // The toggle shares the low four bits with the speed steps, so it must be picked out
        // before the rest is taken as a speed.
        if (step == kToggle) return LocoToggle{b[1], light};
        return LocoSpeed{b[1], step, light};
    }
    if (c == kSolenoidOff) return SolenoidOff{};
    if (c == kTurnoutGreen || c == kTurnoutRed)
        return Turnout{TurnoutOfByte(b[1]), c == kTurnoutRed};
    if (c >= kFunctions && c <= kFunctions + 15)
        return Functions{b[1], static_cast<uint8_t>(c & 0x0F)};
    if (c == kGo) return Go{};
    if (c == kStop) return Stop{};
    // The bare read codes must be tested before the ranges below, which would turn them into a
    // read of 0 modules or of module 0.
    if (c == kReadUpTo) return ResetMode{false};
    if (c == kReadOne) return ResetMode{true};
    // CommandLength has let only read codes through to here, so one comparison separates the two
    // ranges.
    if (c < kReadOne) return ReadModules{static_cast<uint8_t>(c - kReadUpTo)};
    return ReadModule{static_cast<uint8_t>(c - kReadOne)};
}

std::string Describe(const Message& message) {
    auto light = [](bool on) { return std::string(on ? ", light on" : ", light off"); };
    return std::visit(
        [&](const auto& m) -> std::string {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, LocoSpeed>) {
                return "loco " + std::to_string(m.address) + " step " + std::to_string(m.step) +
                       light(m.light);
            } else if constexpr (std::is_same_v<T, LocoToggle>) {
                return "loco " + std::to_string(m.address) + " direction change" + light(m.light);
            } else if constexpr (std::is_same_v<T, Functions>) {
                std::string f = "functions " + std::to_string(m.address) + ":";
                // Bit 0 is F1 and bit 3 is F4: a value of 5 gives " F1 F3".
                for (int i = 0; i < 4; ++i)
                    f += (m.f1to4 >> i) & 1 ? " F" + std::to_string(i + 1) : "";
                return (m.f1to4 & 0x0F) == 0 ? f + " all off" : f;
            } else if constexpr (std::is_same_v<T, Turnout>) {
                return "turnout " + std::to_string(m.number) +
                       (m.thrown ? " red (thrown)" : " green (straight)");
            } else if constexpr (std::is_same_v<T, SolenoidOff>) {
                return "solenoid off";
            } else if constexpr (std::is_same_v<T, Go>) {
                return "go";
            } else if constexpr (std::is_same_v<T, Stop>) {
                return "stop";
            } else if constexpr (std::is_same_v<T, ReadModules>) {
                return "read s88 modules 1.." + std::to_string(m.count);
            } else if constexpr (std::is_same_v<T, ReadModule>) {
                return "read s88 module " + std::to_string(m.module);
            } else {
                return std::string("s88 reset mode ") + (m.on ? "on" : "off");
            }
        },
        message);
}

// Two bytes per module, so a read of modules 1..3 is answered by 6; 0 means that no answer is to
// be awaited.
size_t AnswerLength(const Message& message) {
    if (const auto* all = std::get_if<ReadModules>(&message)) return size_t{2} * all->count;
    if (std::holds_alternative<ReadModule>(message)) return 2;
    return 0;
}

// Only speed 0 gives step 0, so a slow locomotive still moves: 1..9 give step 1, 10 gives 20 / 19
// + 1 = 2, and 127 gives 254 / 19 + 1 = 14. A speed of 200 would give 22 and is cut to the top
// step.
uint8_t StepOfSpeed(uint32_t magnitude) {
    if (magnitude == 0) return 0;
    return static_cast<uint8_t>(std::min<uint32_t>(kMaxStep, (2 * magnitude) / 19 + 1));
}

// Each speed in the table goes back to its own step through StepOfSpeed, for example step 3 to 19
// and 38 / 19 + 1 = 3. Keep that when changing either one, or a speed shown and sent again would
// shift the step.
uint8_t SpeedOfStep(uint8_t step) {
    // The Intellibox's table; step 1 shows as 2 because 1 is its emergency stop.
    static constexpr std::array<uint8_t, kMaxStep + 1> kSpeed = {0,  2,  10, 19, 29,  38,  48, 57,
                                                                 67, 76, 86, 95, 105, 114, 127};
    return kSpeed[std::min<uint8_t>(step, kMaxStep)];
}

std::optional<std::vector<ModuleInputs>> DecodeAnswer(uint8_t firstModule,
                                                      std::span<const uint8_t> bytes) {
    if (firstModule == 0 || bytes.empty() || bytes.size() % 2 != 0) return std::nullopt;
    size_t count = bytes.size() / 2;
    // The last module must exist too: 6 bytes from module 30 would reach 30 + 3 - 1 = 32 and are
    // refused.
    if (firstModule + count - 1 > kMaxModule) return std::nullopt;
    std::vector<ModuleInputs> modules;
    modules.reserve(count);
    for (size_t i = 0; i < count; ++i)
        modules.push_back({static_cast<uint8_t>(firstModule + i), bytes[2 * i], bytes[2 * i + 1]});
    return modules;
}

// Module numbers are not sent, so the modules must be consecutive and in order for DecodeAnswer to
// number them rightly from the first. An empty list gives no bytes, which DecodeAnswer refuses.
std::vector<uint8_t> EncodeAnswer(std::span<const ModuleInputs> modules) {
    std::vector<uint8_t> out;
    out.reserve(2 * modules.size());
    for (const ModuleInputs& m : modules) {
        out.push_back(m.inputs1to8);
        out.push_back(m.inputs9to16);
    }
    return out;
}

}  // namespace tamo::m6050
