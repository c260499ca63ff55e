#include "m6050_station.h"

#include <algorithm>
#include <type_traits>

#include "core/line_clock.h"

namespace tamo::m6050 {

namespace {

constexpr uint32_t kInputsPerModule = 16;
constexpr size_t kPulsesKept = 1024;

}  // namespace

M6050Station::M6050Station(SimLayout& layout, StationOptions options)
    // The interface hands each turnout command on at once; its own pace is the command gap.
    : StationBase(layout, SwitchQueue::Options{16, 0}),
      options_(options),
      byteMicros_(CharMicros(options.bitsPerByte, options.baud)) {}

// Contacts that closed since the last look are held until the next read clears them.
void M6050Station::Sync(Millis now) {
    AdvanceTo(now);
    std::vector<SimLayout::Change> changes;
    bool complete = CatchUp(changes);
    for (const SimLayout::Change& c : changes) {
        if (c.item != SimLayout::Item::Input || c.number == 0) continue;
        uint32_t module = (c.number - 1) / kInputsPerModule + 1;
        if (module > kMaxModule) continue;
        // A contact that changed was closed before or after the change: either way since the
        // last read.
        latched_[module] |= static_cast<uint16_t>(0x8000u >> ((c.number - 1) % kInputsPerModule));
    }
    if (!complete)
        for (uint32_t m = 1; m <= kMaxModule; ++m) latched_[m] = 0xFFFF;
}

uint16_t M6050Station::Levels(uint32_t module) const {
    uint16_t bits = 0;
    for (uint32_t k = 0; k < kInputsPerModule; ++k)
        if (layout_.InputOn((module - 1) * kInputsPerModule + k + 1))
            bits |= static_cast<uint16_t>(0x8000u >> k);
    return bits;
}

void M6050Station::Receive(std::span<const uint8_t> bytes, Millis now) {
    Sync(now);
    // The bytes of one delivery ended at now at the latest, one after another at line pace.
    for (uint8_t b : bytes) {
        uint64_t at = std::max<uint64_t>(MicrosOf(now), lastArrival_ + byteMicros_);
        lastArrival_ = at;
        Take(b, at, now);
    }
}

void M6050Station::Take(uint8_t b, uint64_t at, Millis now) {
    if (blocked_ && layout_.PowerOn()) blocked_ = false;  // power came back at the central unit
    uint64_t start = (at >= byteMicros_ ? at - byteMicros_ : 0) + options_.slackMicros;
    if (blocked_ || start < busyUntil_) {
        if (start < answerEnd_) ++duringAnswer_;
        Lost(b, blocked_ ? "lost: the interface hangs (a turnout command without track power)"
                : start < answerEnd_ ? "lost: came while an s88 answer was on the line"
                                     : "lost: too soon after the last command");
        return;
    }
    if (partial_) {
        if (start < firstAt_ + options_.bytePauseMicros) {
            // Still busy with the first byte: this one is lost, the address is still awaited.
            Lost(b, "lost: too close behind the command's first byte");
            return;
        }
        partial_ = false;
        uint8_t both[2] = {first_, b};
        if (auto m = Decode(both)) Run(*m, at, now);
        return;
    }
    size_t length = CommandLength(b);
    if (length == 0) {
        ++unknownBytes_;
        if (textLog_) textLog_(std::span<const uint8_t>(&b, 1), "no such command");
        return;
    }
    if (length == 2) {
        partial_ = true;
        first_ = b;
        firstAt_ = at;
        return;
    }
    uint8_t one[1] = {b};
    if (auto m = Decode(one)) Run(*m, at, now);
}

void M6050Station::Lost(uint8_t b, const char* why) {
    ++lostBytes_;
    if (textLog_) textLog_(std::span<const uint8_t>(&b, 1), why);
}

bool M6050Station::Restart() {
    partial_ = false;
    busyUntil_ = 0;
    answerEnd_ = 0;
    resetMode_ = true;
    latched_ = {};
    for (Loco& loco : locos_) loco.lastWasToggle = false;
    RunSolenoidOff(lastArrival_,
                   lastArrival_ / kMicrosPerMilli);  // its current goes with its power
    const uint8_t startUp[1] = {0x00};
    Emit(startUp);
    return true;
}

void M6050Station::Run(const Message& message, uint64_t at, Millis now) {
    if (log_) log_(message, at);
    if (textLog_) {
        Wire w = Encode(message);
        textLog_(w.View(), Describe(message));
    }
    busyUntil_ = at + MicrosOf(options_.commandGap);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, LocoSpeed> || std::is_same_v<T, LocoToggle> ||
                          std::is_same_v<T, Functions>) {
                RunLoco(message);
            } else if constexpr (std::is_same_v<T, Turnout>) {
                RunTurnout(m, at, now);
            } else if constexpr (std::is_same_v<T, SolenoidOff>) {
                RunSolenoidOff(at, now);
            } else if constexpr (std::is_same_v<T, Go>) {
                layout_.SetPower(true, pc_);
            } else if constexpr (std::is_same_v<T, Stop>) {
                layout_.SetPower(false, pc_);
            } else if constexpr (std::is_same_v<T, ReadModules>) {
                Answer(1, m.count, at, now);
            } else if constexpr (std::is_same_v<T, ReadModule>) {
                Answer(m.module, 1, at, now);
            } else {
                resetMode_ = m.on;
            }
        },
        message);
}

void M6050Station::RunLoco(const Message& message) {
    if (const auto* s = std::get_if<LocoSpeed>(&message)) {
        Loco& loco = locos_[s->address];
        loco.lastWasToggle = false;
        loco.step = s->step;
        loco.light = s->light;
        layout_.SetLoco(s->address, SpeedOfStep(s->step), loco.forward, pc_);
    } else if (const auto* t = std::get_if<LocoToggle>(&message)) {
        Loco& loco = locos_[t->address];
        loco.light = t->light;
        // A second 15 right after the first changes nothing; a toggle stops the locomotive.
        if (!loco.lastWasToggle) loco.forward = !loco.forward;
        loco.lastWasToggle = true;
        loco.step = 0;
        layout_.SetLoco(t->address, 0, loco.forward, pc_);
    } else if (const auto* f = std::get_if<Functions>(&message)) {
        Loco& loco = locos_[f->address];
        loco.lastWasToggle = false;
        loco.f1to4 = f->f1to4;
    }
    uint32_t address = std::visit(
        [](const auto& m) -> uint32_t {
            if constexpr (requires { m.address; })
                return m.address;
            else
                return 0;
        },
        message);
    const Loco& loco = locos_[address];
    layout_.SetLocoFunctions(address,
                             (loco.light ? 1u : 0u) | static_cast<uint32_t>(loco.f1to4) << 1, pc_);
}

void M6050Station::RunSolenoidOff(uint64_t at, Millis now) {
    if (solenoidOn_ == 0) return;
    if (!pulses_.empty()) pulses_.back().offMicros = at;
    Switches().Push({solenoidOn_, solenoidThrown_, false}, now);
    Switches().Run(layout_, pc_, now);
    solenoidOn_ = 0;
}

void M6050Station::RunTurnout(const Turnout& turnout, uint64_t at, Millis now) {
    if (!layout_.PowerOn()) {
        // A 6021 without track power takes no turnout command: the interface hangs (CTS off)
        // until the power is switched on again at the central unit.
        ++turnoutsWhileStopped_;
        blocked_ = true;
        return;
    }
    if (solenoidOn_ != 0) ++overlaps_;
    Switches().Push({turnout.number, turnout.thrown, true}, now);
    Switches().Run(layout_, pc_, now);
    solenoidOn_ = turnout.number;
    solenoidThrown_ = turnout.thrown;
    if (pulses_.size() >= kPulsesKept) pulses_.erase(pulses_.begin());
    pulses_.push_back({turnout.number, turnout.thrown, at, 0});
}

void M6050Station::Answer(uint8_t first, uint8_t count, uint64_t at, Millis now) {
    Sync(now);
    std::vector<ModuleInputs> modules;
    for (uint32_t m = first; m < first + count; ++m) {
        uint16_t bits = static_cast<uint16_t>(latched_[m] | Levels(m));
        if (resetMode_)
            latched_[m] = 0;
        else
            latched_[m] = bits;
        modules.push_back({static_cast<uint8_t>(m), static_cast<uint8_t>(bits >> 8),
                           static_cast<uint8_t>(bits & 0xFF)});
    }
    std::vector<uint8_t> bytes = EncodeAnswer(modules);
    StationBase::Answer(bytes);
    // Nothing is read while the answer goes out, nor for the command gap after its last byte:
    // a read is a command like any other.
    answerEnd_ = at + bytes.size() * byteMicros_;
    busyUntil_ = answerEnd_ + MicrosOf(options_.commandGap);
}

Millis M6050Station::Tick(Millis now) {
    Sync(now);
    return NextTick(now, 10, 1000);
}

}  // namespace tamo::m6050
