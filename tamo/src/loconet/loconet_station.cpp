// The emulated LocoNet command station.
#include "loconet/loconet_station.h"

#include <algorithm>

#include "loconet/loconet_driver.h"

namespace tamo::loconet {

namespace {

// The direction byte gives F0..F4 as bits 0..4, and the low four bits of the sound byte become
// F5..F8. With dirf 0x11 and sound 0x01 the result is 0x03 | 0x20 = 0x23: F0, F1 and F5.
uint32_t FunctionsFromDirf(uint8_t dirf, uint8_t sound) {
    return DirfFunctions(dirf) | ((sound & 0x0Fu) << 5);
}

constexpr uint8_t kAccepted = 0x7F;
constexpr uint8_t kImmediatePacket = 0xED;
constexpr uint8_t kLinkSlots = 0xB9;
constexpr uint8_t kUnlinkSlots = 0xB8;

}  // namespace

LoconetStation::LoconetStation(SimLayout& layout, StationOptions options)
    : StationBase(layout, options.switchQueue), options_(options) {
    // The slot count is the upper bound of the loops and index checks on the slot table, so it
    // must lie in 1..119. A setting of 0 becomes 1.
    options_.slots = std::clamp<uint8_t>(options_.slots, 1, kLastLocoSlot);
}

// Locos are stopped before the table is wiped, since only the table says which ones the station
// held. Each keeps its direction. The stops carry the PC's origin, so ReportChanges does not put
// them on the net.
bool LoconetStation::Restart() {
    for (uint8_t i = kFirstLocoSlot; i <= options_.slots; ++i) {
        const Slot& slot = slots_[i];
        if (slot.address != 0)
            layout_.SetLoco(slot.address, 0, layout_.Loco(slot.address).forward, pc_);
    }
    slots_ = {};
    framer_ = Framer{};
    Switches().Clear();
    return true;
}

void LoconetStation::Send(const Message& message) {
    Frame f = Encode(message);
    Answer(std::span<const uint8_t>(f.bytes.data(), f.size));
}

// The running bit is set only with power on: 0x07 when running, 0x05 when halted, 0x04 without
// power. A reader must test the power bit first, or a power cut looks like a halt.
uint8_t LoconetStation::Track() const {
    uint8_t track = kTrackLocoNet11;
    if (layout_.PowerOn()) {
        track |= kTrackPower;
        if (!layout_.Halted()) track |= kTrackRunning;
    }
    return track;
}

void LoconetStation::SendSlot(uint8_t slot) {
    const Slot& s = slots_[slot];
    Send(SlotData{false, slot, s.stat1, s.address, s.speed, s.dirf, Track(), 0, s.sound, s.id});
}

// A slot matches whatever its status, so a loco that was released gets its old slot back. Address
// 0 marks an empty slot and is never found.
int LoconetStation::FindSlot(uint32_t address) const {
    for (uint8_t i = kFirstLocoSlot; i <= options_.slots; ++i)
        if (slots_[i].address == address && address != 0) return i;
    return -1;
}

int LoconetStation::FreeSlot() const {
    // An empty slot first; else one whose loco nobody uses.
    for (uint8_t i = kFirstLocoSlot; i <= options_.slots; ++i)
        if ((slots_[i].stat1 & kStatusMask) == kStatusFree && slots_[i].address == 0) return i;
    // A free slot here still holds the address of an earlier loco, which the caller overwrites.
    // Common and idle slots are not given away.
    for (uint8_t i = kFirstLocoSlot; i <= options_.slots; ++i)
        if ((slots_[i].stat1 & kStatusMask) == kStatusFree) return i;
    return -1;
}

// Speed, direction and functions go to the layout together from the slot, whichever of them
// changed, so the slot must be up to date before the call. It also restarts the purge time.
void LoconetStation::DriveLayout(uint8_t slot, Millis now) {
    Slot& s = slots_[slot];
    if (s.address == 0) return;
    s.refreshedAt = now;
    layout_.SetLoco(s.address, static_cast<uint8_t>(SpeedMagnitude(s.speed)),
                    (s.dirf & kDirfReverse) == 0, pc_);
    layout_.SetLocoFunctions(s.address, FunctionsFromDirf(s.dirf, s.sound), pc_);
}

// Changes made elsewhere are reported before the PC's bytes are handled, so they appear on the net
// ahead of the echo and the answers. A message may be split over several calls: the framer keeps
// the part received so far.
void LoconetStation::Receive(std::span<const uint8_t> bytes, Millis now) {
    AdvanceTo(now);
    ReportChanges();
    for (uint8_t b : bytes)
        if (std::optional<Frame> f = framer_.Push(b)) Handle(*f, now);
}

void LoconetStation::Handle(const Frame& frame, Millis now) {
    // The net carries the PC's message back to it before anybody answers.
    Emit(std::span<const uint8_t>(frame.bytes.data(), frame.size));
    // A frame with a good checksum can still fail to decode, for instance with a field out of
    // range. It is then echoed but has no effect and gets no answer.
    if (std::optional<Message> m = Decode(frame.View())) Apply(*m, now);
}

// Plays a message from another device on the net: the PC hears it first, then the station obeys
// it. Its effects carry the PC's origin, so ReportChanges does not say them a second time.
void LoconetStation::InjectFromNet(const Message& message, Millis now) {
    AdvanceTo(now);
    ReportChanges();
    Send(message);
    Apply(message, now);
}

void LoconetStation::Apply(const Message& m, Millis now) {
    if (ApplyToSlots(m, now)) return;
    if (As<PowerOn>(m)) {
        layout_.SetPower(true, pc_);
    } else if (As<PowerOff>(m)) {
        layout_.SetPower(false, pc_);
    } else if (As<Idle>(m)) {
        layout_.Halt(pc_);
        // DriveLayout sends the stored speed along with a direction or sound message, so a speed
        // left here would set the loco moving again at the next function change.
        for (Slot& s : slots_) s.speed = 0;
    } else if (const SwitchRequest* sw = As<SwitchRequest>(m)) {
        Switch(*sw, now);
    } else if (const SwitchStateRequest* ss = As<SwitchStateRequest>(m)) {
        // The code tells the position: 0x10 for thrown, 0x30 for closed.
        Send(LongAck{opcode::kSwitchState,
                     static_cast<uint8_t>(layout_.TurnoutThrown(ss->number) ? 0x10 : 0x30)});
    } else if (const InputReport* in = As<InputReport>(m)) {
        layout_.SetInput(in->sensor, in->high, pc_);
    } else if (const OtherMessage* other = As<OtherMessage>(m)) {
        // Immediate packets are taken; consists are not kept by this station.
        if (other->opcode == kImmediatePacket) Send(LongAck{kImmediatePacket, kAccepted});
        if (other->opcode == kLinkSlots || other->opcode == kUnlinkSlots)
            Send(LongAck{other->opcode, 0});
    }
}

// The slot table's messages: requests for an address, moves, reads, status, speed,
// direction and functions, and slot writes. False for any other message.
bool LoconetStation::ApplyToSlots(const Message& m, Millis now) {
    if (const RequestLocoAddress* r = As<RequestLocoAddress>(m)) {
        RequestAddress(r->address, now);
    } else if (const MoveSlots* mv = As<MoveSlots>(m)) {
        MoveSlot(*mv, now);
    } else if (const RequestSlotData* rd = As<RequestSlotData>(m)) {
        // The system slots it has: the fast clock (123, stopped), the programming track (124,
        // idle) and the command station's options (127, at their defaults).
        const bool system =
            rd->slot == kFastClockSlot || rd->slot == kProgrammingSlot || rd->slot == kOptionsSlot;
        if (system)
            Send(SlotData{false, rd->slot, 0, 0, 0, 0, Track(), 0, 0, 0});
        else if (rd->slot < kFirstLocoSlot || rd->slot > options_.slots)
            Send(LongAck{opcode::kRequestSlotData, 0});
        else
            SendSlot(rd->slot);
    } else if (const SlotStatus* st = As<SlotStatus>(m)) {
        if (st->slot >= kFirstLocoSlot && st->slot <= options_.slots)
            slots_[st->slot].stat1 = st->stat1;
    } else if (const LocoSpeed* sp = As<LocoSpeed>(m)) {
        if (sp->slot > options_.slots) return true;
        slots_[sp->slot].speed = sp->speed;
        DriveLayout(sp->slot, now);
    } else if (const LocoDirf* df = As<LocoDirf>(m)) {
        if (df->slot > options_.slots) return true;
        slots_[df->slot].dirf = df->dirf;
        DriveLayout(df->slot, now);
    } else if (const LocoSound* snd = As<LocoSound>(m)) {
        if (snd->slot > options_.slots) return true;
        slots_[snd->slot].sound = snd->sound;
        DriveLayout(snd->slot, now);
    } else if (const SlotData* d = As<SlotData>(m)) {
        if (d->write) WriteSlot(*d, now);  // a slot read is the station's own message
    } else {
        return false;
    }
    return true;
}

// The answer is the slot as it stands, status included, so the asker can see whether another
// throttle has it in use. Asking does not take the slot: that needs a null move. With no slot to
// give, the answer is a long acknowledge with code 0.
void LoconetStation::RequestAddress(uint32_t address, Millis now) {
    int slot = FindSlot(address);
    if (slot < 0) {
        slot = FreeSlot();
        if (slot < 0) {
            Send(LongAck{opcode::kLocoAddress, 0});
            return;
        }
        // A new slot takes the loco as the layout has it, marked free until someone moves it.
        const SimLoco& loco = layout_.Loco(address);
        Slot& s = slots_[static_cast<size_t>(slot)];
        // Clears what the earlier loco left behind, such as its throttle id.
        s = Slot{};
        s.address = address;
        s.stat1 = static_cast<uint8_t>(kStatusFree | kDecoder128);
        s.speed = SpeedByte(loco.speed);
        s.dirf = EncodeDirf(!loco.forward, loco.functions);
        s.sound = static_cast<uint8_t>((loco.functions >> 5) & 0x0F);
        s.refreshedAt = now;
    }
    SendSlot(static_cast<uint8_t>(slot));
}

// A write replaces the slot's loco and drives the layout at once. The track byte of the message is
// ignored, so a slot write cannot switch the power.
void LoconetStation::WriteSlot(const SlotData& d, Millis now) {
    if (d.slot < kFirstLocoSlot || d.slot > options_.slots) {
        Send(LongAck{opcode::kSlotWrite, 0});
        return;
    }
    Slot& s = slots_[d.slot];
    s.address = d.address;
    s.stat1 = d.stat1;
    s.speed = d.speed;
    s.dirf = d.dirf;
    s.sound = d.sound;
    s.id = d.id;
    DriveLayout(d.slot, now);
    Send(LongAck{opcode::kSlotWrite, kAccepted});
}

// The order of the cases matters, because 0 to 0 would also look like a move onto itself. A move
// between two different slots, such as 3 to 5, is refused with code 0, and so is a move of a slot
// without a loco.
void LoconetStation::MoveSlot(const MoveSlots& move, Millis now) {
    auto loco = [&](uint8_t slot) {
        return slot >= kFirstLocoSlot && slot <= options_.slots && slots_[slot].address != 0;
    };
    auto setStatus = [&](uint8_t slot, uint8_t status) {
        Slot& s = slots_[slot];
        // Only the two status bits change; the decoder type and consist bits stay. Taking a slot
        // with 0x03 gives 0x33.
        s.stat1 = static_cast<uint8_t>((s.stat1 & ~kStatusMask) | status);
        s.refreshedAt = now;
    };
    if (move.source == 0 && move.destination == 0) {
        // Dispatch get: the throttle takes the slot handed out before, if there is one.
        if (dispatched_ == 0 || !loco(dispatched_)) {
            Send(LongAck{opcode::kMoveSlots, 0});
            return;
        }
        uint8_t slot = dispatched_;
        // One put serves one get: a second get finds nothing and is refused.
        dispatched_ = 0;
        setStatus(slot, kStatusInUse);
        SendSlot(slot);
    } else if (move.destination == 0 && loco(move.source)) {
        // Dispatch put: the slot waits, common, for a throttle to take it.
        dispatched_ = move.source;
        setStatus(move.source, kStatusCommon);
        SendSlot(move.source);
    } else if (move.source == move.destination && loco(move.source)) {
        // Null move: the sender takes the slot.
        setStatus(move.source, kStatusInUse);
        SendSlot(move.source);
    } else {
        Send(LongAck{opcode::kMoveSlots, 0});
    }
}

void LoconetStation::Switch(const SwitchRequest& sw, Millis now) {
    if (IsInterrogationSwitch(sw.number)) {
        // The boards answer the first request of an interrogation with all their inputs.
        if (sw.number == 1017 && sw.closed) ReportAllInputs();
        return;
    }
    // Only plain requests use up the count of refusals; those with acknowledge go straight to the
    // queue.
    bool refused = !sw.withAck && refuseSwitches_ > 0;
    if (refused) --refuseSwitches_;
    // A refused request never enters the queue. The queue wants thrown where the message says
    // closed, hence the negation. A plain request that is accepted gets no answer, so silence
    // means success; one with acknowledge is answered either way.
    if (refused || !Switches().Push({sw.number, !sw.closed, sw.on}, now)) {
        Send(LongAck{sw.withAck ? opcode::kSwitchAck : opcode::kSwitchRequest, 0});
        return;
    }
    Switches().Run(layout_, pc_, now);
    if (sw.withAck) Send(LongAck{opcode::kSwitchAck, kAccepted});
}

void LoconetStation::ReportAllInputs() {
    const SimLayout::Options& o = layout_.Settings();
    for (uint32_t n = 1; n <= SimLayout::kInputs; ++n) {
        // Inputs of the loop are reported even when low, others only when high. With a loop of 8
        // inputs from 1, inputs 1..8 are always sent, and 9 only while it is on.
        bool inLoop = n >= o.loopFirstInput && n < o.loopFirstInput + o.loopInputs;
        if (inLoop || layout_.InputOn(n)) Send(InputReport{n, layout_.InputOn(n)});
    }
}

void LoconetStation::ReportChanges() {
    std::vector<SimLayout::Change> changes;
    if (!CatchUp(changes)) {
        // Fell behind the journal: say everything once.
        Send(layout_.PowerOn() ? Message{PowerOn{}} : Message{PowerOff{}});
        ReportAllInputs();
    }
    // Power and idle are said once, as they stand after the last change of either.
    size_t lastPower = changes.size();
    // An index past the end means there was no such change. If others cut the power at index 0 and
    // halt at index 2, only index 2 sends a message.
    for (size_t i = 0; i < changes.size(); ++i) {
        const SimLayout::Change& c = changes[i];
        if (c.origin != pc_ &&
            (c.item == SimLayout::Item::Power || c.item == SimLayout::Item::Halt))
            lastPower = i;
    }
    for (size_t i = 0; i < changes.size(); ++i) {
        // Our PC's commands went out as their echo.
        if (changes[i].origin != pc_) ReportChange(changes[i], i == lastPower);
    }
}

void LoconetStation::ReportChange(const SimLayout::Change& c, bool lastPower) {
    switch (c.item) {
        case SimLayout::Item::Power:
        case SimLayout::Item::Halt:
            if (!lastPower) break;
            if (!layout_.PowerOn())
                Send(PowerOff{});
            else if (layout_.Halted())
                Send(Idle{});
            else
                Send(PowerOn{});
            break;
        case SimLayout::Item::Turnout:
            // As a throttle switches: the output on, then off again.
            Send(SwitchRequest{c.number, !layout_.TurnoutThrown(c.number), true, false});
            Send(SwitchRequest{c.number, !layout_.TurnoutThrown(c.number), false, false});
            break;
        case SimLayout::Item::Input:
            Send(InputReport{c.number, layout_.InputOn(c.number)});
            break;
        case SimLayout::Item::Loco:
        case SimLayout::Item::LocoFunctions: {
            // Another controller drove a loco: its throttle's messages appear on the net.
            int slot = FindSlot(c.number);
            if (slot < 0) break;
            const SimLoco& loco = layout_.Loco(c.number);
            Slot& s = slots_[static_cast<size_t>(slot)];
            s.dirf = EncodeDirf(!loco.forward, loco.functions);
            Send(LocoDirf{static_cast<uint8_t>(slot), s.dirf});
            if (c.item == SimLayout::Item::Loco) {
                s.speed = SpeedByte(loco.speed);
                Send(LocoSpeed{static_cast<uint8_t>(slot), s.speed});
            }
            break;
        }
    }
}

// A slot in use that is not driven, moved or written for purgeAfter falls back to common, so 0x33
// becomes 0x13. Slot reads do not count as use. The loco keeps its address and speed, and nothing
// is sent, so a throttle learns of it only from a slot read.
void LoconetStation::Purge(Millis now) {
    for (uint8_t i = kFirstLocoSlot; i <= options_.slots; ++i) {
        Slot& s = slots_[i];
        if ((s.stat1 & kStatusMask) == kStatusInUse && now >= s.refreshedAt + options_.purgeAfter)
            s.stat1 = static_cast<uint8_t>((s.stat1 & ~kStatusMask) | kStatusCommon);
    }
}

Millis LoconetStation::Tick(Millis now) {
    AdvanceTo(now);
    ReportChanges();
    Purge(now);
    // Trains move on: look again soon enough to report each input they pass. A still layout
    // changes only by commands, which wake the station themselves.
    return NextTick(now, 20, 1000);
}

}  // namespace tamo::loconet
