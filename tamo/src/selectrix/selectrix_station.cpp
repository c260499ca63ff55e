// The emulated Selectrix central unit and PC interface.
#include "selectrix/selectrix_station.h"

#include <algorithm>

#include "core/line_clock.h"

namespace tamo::selectrix {

namespace {

// The bus runs all the time: changes on the layout (a train reaching an input, a key of the
// station) are looked at every frame or so, to go out in their address's slot.
constexpr Millis kBusTick = 5;
// A still layout changes only by commands, which the station takes as they come.
constexpr Millis kIdleTick = 1000;
constexpr Millis kBootTime = 400;  // the interface starting after a restart

}  // namespace

SelectrixStation::SelectrixStation(SimLayout& layout, StationOptions options)
    // Switches are bits on the bus, set by the decoders; no output is pulsed from here.
    : StationBase(layout, SwitchQueue::Options{16, 0}), options_(std::move(options)) {
    const SimLayout::Options& lo = layout_.Settings();
    for (uint32_t n = lo.loopFirstInput; n < lo.loopFirstInput + lo.loopInputs; ++n) {
        uint32_t a = (n - 1) / 8;
        if (a <= kLastFreeAddress) sensor_[a] = true;
    }
    for (uint8_t a : options_.sensorAddresses)
        if (a <= kLastFreeAddress) sensor_[a] = true;
    // The bus starts with what the layout holds now.
    for (uint8_t a = 0; a <= kLastFreeAddress; ++a) {
        if (sensor_[a]) {
            bus_[a] = InputsByte(a);
            continue;
        }
        uint8_t turnouts = 0;
        for (uint8_t k = 0; k < 8; ++k)
            if (layout_.TurnoutThrown(FirstSwitchOf(a) + k))
                turnouts |= static_cast<uint8_t>(1u << k);
        bus_[a] = turnouts != 0 ? turnouts : LocoByteOf(a);
    }
}

uint8_t SelectrixStation::BusByte(uint32_t address) const {
    return address < kBusAddresses ? bus_[address] : 0;
}

bool SelectrixStation::IsSensorAddress(uint32_t address) const {
    return address < kBusAddresses && sensor_[address];
}

uint64_t SelectrixStation::NextSlot(uint8_t address, uint64_t micros) const {
    uint64_t due = micros / kCycleMicros * kCycleMicros;
    if (address == kPowerAddress) {
        // The track power is a bit in the head of every frame.
        due = micros / kFrameMicros * kFrameMicros;
        return due + kFrameMicros;
    }
    due += SlotEndMicros(address);
    return due <= micros ? due + kCycleMicros : due;
}

void SelectrixStation::Schedule(uint8_t address, Source source, uint8_t data, Millis now) {
    pending_.push_back({NextSlot(address, MicrosOf(now)), address, source, data});
}

void SelectrixStation::WriteFromBus(uint8_t address, uint8_t data) {
    if (address < kBusAddresses) fromBus_.emplace_back(address, data);
}

uint8_t SelectrixStation::InputsByte(uint8_t address) const {
    uint8_t byte = 0;
    for (uint8_t k = 0; k < 8; ++k)
        if (layout_.InputOn(8u * address + k + 1)) byte |= static_cast<uint8_t>(1u << k);
    return byte;
}

uint8_t SelectrixStation::LocoByteOf(uint8_t address) const {
    const SimLoco& loco = layout_.Loco(address);
    return EncodeLoco({StepOfSpeed(loco.speed), !loco.forward, (loco.functions & 1) != 0,
                       (loco.functions & 2) != 0});
}

// The decoders on an address act on its new byte: the locomotive and the 8 turnouts.
void SelectrixStation::ToLayout(uint8_t address) {
    if (address > kLastFreeAddress || sensor_[address]) return;
    uint8_t byte = bus_[address];
    if (LocoByteOf(address) != byte) {
        LocoByte loco = DecodeLoco(byte);
        layout_.SetLoco(address, static_cast<uint8_t>(SpeedOfStep(loco.step)), !loco.reverse, pc_);
        uint32_t functions = layout_.Loco(address).functions & ~3u;
        functions |= (loco.light ? 1u : 0u) | (loco.horn ? 2u : 0u);
        if (functions != layout_.Loco(address).functions)
            layout_.SetLocoFunctions(address, functions, pc_);
    }
    for (uint8_t k = 0; k < 8; ++k) {
        bool thrown = (byte >> k) & 1;
        uint32_t number = FirstSwitchOf(address) + k;
        if (layout_.TurnoutThrown(number) != thrown) layout_.SetTurnout(number, thrown, pc_);
    }
}

// The layout numbers its inputs and turnouts apart, the bus does not: where inputs are, the
// occupancy module keeps sending its own byte, and the turnout decoders take what was written.
void SelectrixStation::WriteOverModule(uint8_t address, uint8_t data) {
    for (uint8_t k = 0; k < 8; ++k) {
        uint32_t number = FirstSwitchOf(address) + k;
        bool thrown = (data >> k) & 1;
        if (layout_.TurnoutThrown(number) != thrown) layout_.SetTurnout(number, thrown, pc_);
    }
}

void SelectrixStation::Apply(const Pending& p) {
    if (p.source == Source::Power) {
        if (layout_.PowerOn() != (p.data != 0) || layout_.Halted())
            layout_.SetPower(p.data != 0, pc_);
        return;
    }
    uint8_t a = p.address;
    switch (p.source) {
        case Source::Write:
            if (sensor_[a]) {
                WriteOverModule(a, p.data);
                return;
            }
            bus_[a] = p.data;
            ToLayout(a);
            return;
        case Source::Turnout: {
            uint8_t bit = static_cast<uint8_t>(1u << p.data);
            bool thrown = layout_.TurnoutThrown(FirstSwitchOf(a) + p.data);
            bus_[a] = static_cast<uint8_t>(thrown ? bus_[a] | bit : bus_[a] & ~bit);
            ToLayout(a);
            return;
        }
        case Source::Loco:
            bus_[a] = LocoByteOf(a);
            ToLayout(a);
            return;
        case Source::Inputs:
            bus_[a] = InputsByte(a);
            return;
        case Source::Power:
            return;
    }
}

// Changes made elsewhere on the layout (the station's keys, another interface) reach the bus
// in their address's slot, as a handheld's would.
void SelectrixStation::TakeLayoutChanges(Millis now) {
    std::vector<SimLayout::Change> changes;
    if (!CatchUp(changes)) {
        for (uint8_t a = 0; a <= kLastFreeAddress; ++a)
            if (sensor_[a]) Schedule(a, Source::Inputs, 0, now);
    }
    for (const SimLayout::Change& c : changes) {
        if (c.item == SimLayout::Item::Input) {
            // Inputs change by themselves too (a train passing), so they are the module's.
            uint32_t a = (c.number - 1) / 8;
            if (a > kLastFreeAddress) continue;
            sensor_[a] = true;
            Schedule(static_cast<uint8_t>(a), Source::Inputs, 0, now);
            continue;
        }
        if (c.origin == pc_) continue;
        if (c.item == SimLayout::Item::Turnout) {
            uint32_t a = AddressOfSwitch(c.number);
            if (a <= kLastFreeAddress && !sensor_[a])
                Schedule(static_cast<uint8_t>(a), Source::Turnout,
                         static_cast<uint8_t>((c.number - 1) % 8), now);
        } else if (c.item == SimLayout::Item::Loco || c.item == SimLayout::Item::LocoFunctions) {
            if (c.number <= kLastFreeAddress && !sensor_[c.number])
                Schedule(static_cast<uint8_t>(c.number), Source::Loco, 0, now);
        }
    }
}

void SelectrixStation::Update(Millis now) {
    if (restartPending_) {
        restartPending_ = false;
        bootUntil_ = now + kBootTime;
    }
    AdvanceTo(now);
    TakeLayoutChanges(now);
    for (auto [address, data] : fromBus_) Schedule(address, Source::Write, data, now);
    fromBus_.clear();
    const uint64_t micros = MicrosOf(now);
    // Slots in the order the bus sends them; what is not due yet stays.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& x, const Pending& y) { return x.dueMicros < y.dueMicros; });
    size_t done = 0;
    while (done < pending_.size() && pending_[done].dueMicros <= micros) Apply(pending_[done++]);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(done));
    // Trains started or stopped by these bytes change inputs; they reach the bus in turn.
    TakeLayoutChanges(now);
}

void SelectrixStation::Handle(const PcCommand& command, Millis now) {
    if (const Read* r = std::get_if<Read>(&command)) {
        ++reads_;
        uint8_t value = 0;
        if (r->address < kBusAddresses)
            value = bus_[r->address];
        else if (r->address == kPowerAddress)
            value = layout_.PowerOn() ? kPowerOnValue : 0;
        Answer(std::span<const uint8_t>(&value, 1));
        return;
    }
    const Write& w = std::get<Write>(command);
    ++writes_;
    if (w.address == kPowerAddress) {
        Schedule(kPowerAddress, Source::Power, (w.data & kPowerOnValue) ? 1 : 0, now);
    } else if (w.address < kBusAddresses) {
        if (w.data == ByteToCome(w.address)) ++unchangedWrites_;
        Schedule(w.address, Source::Write, w.data, now);
    }
    // 112..126: not on the bus; the interface set-up at 126 is not emulated.
}

// What the address will hold once the writes already taken are on the bus.
uint8_t SelectrixStation::ByteToCome(uint8_t address) const {
    for (auto p = pending_.rbegin(); p != pending_.rend(); ++p)
        if (p->address == address && p->source == Source::Write) return p->data;
    return bus_[address];
}

bool SelectrixStation::Restart() {
    restartPending_ = true;
    halfCommand_ = false;
    std::erase_if(pending_, [](const Pending& p) {
        return p.source == Source::Write || p.source == Source::Power;
    });
    return true;
}

void SelectrixStation::Receive(std::span<const uint8_t> bytes, Millis now) {
    Update(now);
    // A silent station plays a dead interface: it reads nothing and answers nothing.
    if (Silent() || now < bootUntil_) return;
    for (uint8_t b : bytes) {
        // The interface forgets a first byte whose second never came.
        if (halfCommand_ && now > firstByteAt_ + options_.commandGap) halfCommand_ = false;
        if (!halfCommand_) {
            halfCommand_ = true;
            firstByte_ = b;
            firstByteAt_ = now;
            continue;
        }
        halfCommand_ = false;
        const uint8_t pair[2] = {firstByte_, b};
        if (std::optional<PcCommand> c = Decode(pair)) Handle(*c, now);
    }
}

Millis SelectrixStation::Tick(Millis now) {
    Update(now);
    Millis next = NextTick(now, kBusTick, kIdleTick);
    for (const Pending& p : pending_) next = std::min<Millis>(next, CeilMillis(p.dueMicros));
    return std::max(next, now + 1);
}

}  // namespace tamo::selectrix
