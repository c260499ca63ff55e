/*
 * Holds the state of the layout and journals what happens to it. Commands change power, turnouts,
 * inputs or locos and go through Record, while Advance moves the trains by elapsed time. Both
 * driving commands and Advance end in UpdateOccupancy, which turns train positions into input
 * changes. Observers then collect the entries with ReadChanges, each at its own pace through its
 * own cursor.
 */
#include "sim_layout.h"

#include <algorithm>

namespace tamo {

namespace {
// Loco returns a reference, so an address out of range needs an object that outlives the call.
const SimLoco kNoLoco{};
}  // namespace

SimLayout::SimLayout() : SimLayout(Options{}) {}

SimLayout::SimLayout(const Options& options) : options_(options), locos_(kMaxLocoAddress + 1) {
    // Keep the loop inside the bus and non-empty, whatever the caller asked for.
    options_.loopFirstInput = std::clamp<uint32_t>(options_.loopFirstInput, 1, kInputs);
    // With a first input of 4090 at most 7 inputs fit, 4090..4096.
    options_.loopInputs =
        std::clamp<uint32_t>(options_.loopInputs, 1, kInputs - options_.loopFirstInput + 1);
    // At least 1, because UnitsPerInput is a divisor in LocoInput and part of the modulus in
    // Advance.
    options_.fullSpeedMillisPerInput = std::max<Millis>(options_.fullSpeedMillisPerInput, 1);
    options_.journalLimit = std::max<uint32_t>(options_.journalLimit, 16);
}

// With the default 500 ms an input is 63500 units long, which speed 127 covers in 500 ms and speed
// 1 in 63500 ms.
uint64_t SimLayout::UnitsPerInput() const {
    // A loco advances |speed| units per millisecond: at 127 one input per
    // fullSpeedMillisPerInput, exactly, in integers.
    return 127u * options_.fullSpeedMillisPerInput;
}

void SimLayout::Record(Item item, uint32_t number, Origin origin) {
    journal_.push_back({nextSequence_++, item, number, origin});
    while (journal_.size() > options_.journalLimit) journal_.pop_front();
}

bool SimLayout::ReadChanges(uint64_t& cursor, std::vector<Change>& out) const {
    bool complete = true;
    // Trimming leaves at least 16 entries, so an empty journal means nothing was recorded yet and
    // nothing can be missed.
    if (!journal_.empty()) {
        // Sequences in the journal are consecutive: the first one wanted is found by position.
        uint64_t first = journal_.front().sequence;
        // The cursor is the last sequence seen. If the journal starts at 10, cursor 9 has missed
        // nothing, cursor 8 has lost entry 9, and cursor 12 skips 3 entries to begin at 13.
        if (cursor + 1 < first) complete = false;
        uint64_t skip = cursor + 1 > first ? cursor + 1 - first : 0;
        for (uint64_t i = skip; i < journal_.size(); ++i)
            out.push_back(journal_[static_cast<size_t>(i)]);
    }
    // Moves to the newest entry even after a gap, so one gap is reported once.
    cursor = Cursor();
    return complete;
}

void SimLayout::SetPower(bool on, Origin origin) {
    powerOn_ = on;
    bool wasHalted = halted_;
    halted_ = false;
    Record(Item::Power, 0, origin);
    // The end of a halt gets its own entry, after the one for power; the entry holds no state, so
    // observers ask Halted().
    if (wasHalted) Record(Item::Halt, 0, origin);
}

void SimLayout::Halt(Origin origin) {
    powerOn_ = true;
    halted_ = true;
    Record(Item::Halt, 0, origin);
    // Only SetLoco gives a speed above 0, and it puts the loco in onTrack_, so no running loco is
    // passed over.
    for (uint32_t address : onTrack_) {
        SimLoco& loco = locos_[address];
        if (loco.speed == 0) continue;
        loco.speed = 0;
        Record(Item::Loco, address, origin);
    }
}

bool SimLayout::TurnoutThrown(uint32_t number) const {
    return number >= 1 && number <= kTurnouts && thrown_[number];
}

void SimLayout::SetTurnout(uint32_t number, bool thrown, Origin origin) {
    if (number < 1 || number > kTurnouts) return;
    thrown_[number] = thrown;
    Record(Item::Turnout, number, origin);
}

void SimLayout::SetOutput(uint32_t number, bool thrown, bool on, Millis at, Origin origin) {
    if (number < 1 || number > kTurnouts) return;
    outputs_.Switch(number, thrown, on, at);
    // Only an "on" sets the position; an "off" just ends the pulse.
    if (on) SetTurnout(number, thrown, origin);
}

bool SimLayout::InputOn(uint32_t number) const {
    return number >= 1 && number <= kInputs && shown_[number];
}

// A train leaving an input that is also set by hand changes nothing shown, so nothing is
// journalled.
void SimLayout::ApplyInput(uint32_t number) {
    bool on = manual_[number] || occupied_[number];
    if (on == shown_[number]) return;
    shown_[number] = on;
    Record(Item::Input, number, kOriginLayout);
}

void SimLayout::SetInput(uint32_t number, bool on, Origin origin) {
    if (number < 1 || number > kInputs) return;
    manual_[number] = on;
    bool shown = manual_[number] || occupied_[number];
    if (shown == shown_[number]) return;
    shown_[number] = shown;
    // Journalled under the caller's origin, where ApplyInput uses the layout's.
    Record(Item::Input, number, origin);
}

const SimLoco& SimLayout::Loco(uint32_t address) const {
    return address <= kMaxLocoAddress ? locos_[address] : kNoLoco;
}

void SimLayout::SetLoco(uint32_t address, uint8_t speed, bool forward, Origin origin) {
    if (address > kMaxLocoAddress) return;
    SimLoco& loco = locos_[address];
    loco.speed = std::min<uint8_t>(speed, 127);
    loco.forward = forward;
    // The onTrack flag keeps an address from entering onTrack_ twice; a loco stays there after it
    // stops and still occupies its input.
    if (loco.speed != 0 && !loco.onTrack) {
        // A new train starts on an input chosen by its address, so two trains rarely share one.
        loco.onTrack = true;
        // With the default loop, address 35 gives 35 % 16 = 3 and so starts on input 4.
        loco.position = (address % options_.loopInputs) * UnitsPerInput();
        onTrack_.push_back(address);
    }
    Record(Item::Loco, address, origin);
    // Runs after Record, so the loco's entry comes before those of the inputs it changes.
    UpdateOccupancy();
}

void SimLayout::SetLocoSpeed(uint32_t address, int32_t speed, Origin origin) {
    // Clamping first makes the magnitude fit the uint8_t that SetLoco takes.
    speed = std::clamp(speed, -127, 127);
    bool forward = speed > 0 ? true : speed < 0 ? false : Loco(address).forward;
    SetLoco(address, static_cast<uint8_t>(speed < 0 ? -speed : speed), forward, origin);
}

void SimLayout::SetLocoFunctions(uint32_t address, uint32_t functions, Origin origin) {
    if (address > kMaxLocoAddress) return;
    locos_[address].functions = functions;
    Record(Item::LocoFunctions, address, origin);
}

uint32_t SimLayout::LocoInput(uint32_t address) const {
    const SimLoco& loco = Loco(address);
    if (!loco.onTrack) return 0;
    // Positions stay below the loop's length, so the result is an input of the loop and
    // UpdateOccupancy can index with it unchecked.
    return options_.loopFirstInput + static_cast<uint32_t>(loco.position / UnitsPerInput());
}

bool SimLayout::Moving() const {
    if (!powerOn_ || halted_) return false;
    return std::any_of(onTrack_.begin(), onTrack_.end(),
                       [this](uint32_t a) { return locos_[a].speed != 0; });
}

void SimLayout::Advance(Millis now) {
    if (!started_) {
        started_ = true;
        lastAdvance_ = now;
        return;
    }
    if (now <= lastAdvance_) return;
    Millis elapsed = now - lastAdvance_;
    // Set before the power check, so time spent without power or halted is not made up in one jump
    // afterwards.
    lastAdvance_ = now;
    if (!powerOn_ || halted_) return;
    const uint64_t loopUnits = UnitsPerInput() * options_.loopInputs;
    // Whole laps make no difference; dropping them first keeps the product from overflowing.
    for (uint32_t address : onTrack_) {
        SimLoco& loco = locos_[address];
        if (loco.speed == 0) continue;
        // At speed 127, 1000 ms give 127000 units, two inputs of the default loop.
        uint64_t step = (elapsed % loopUnits) * loco.speed % loopUnits;
        // Adding loopUnits before subtracting keeps the unsigned value from going below zero in
        // reverse.
        loco.position = loco.forward ? (loco.position + step) % loopUnits
                                     : (loco.position + loopUnits - step) % loopUnits;
    }
    // Only the end positions count: inputs a train crossed entirely within one call get no entry.
    UpdateOccupancy();
}

void SimLayout::UpdateOccupancy() {
    const uint32_t first = options_.loopFirstInput;
    const uint32_t last = first + options_.loopInputs - 1;
    std::array<bool, kInputs + 1> now{};
    for (uint32_t address : onTrack_) now[LocoInput(address)] = true;
    // Inputs that go off first, then those that come on: a passing train reads as leaving
    // one input before it reaches the next.
    for (uint32_t n = first; n <= last; ++n) {
        if (occupied_[n] && !now[n]) {
            occupied_[n] = false;
            ApplyInput(n);
        }
    }
    for (uint32_t n = first; n <= last; ++n) {
        if (!occupied_[n] && now[n]) {
            occupied_[n] = true;
            ApplyInput(n);
        }
    }
}

}  // namespace tamo
