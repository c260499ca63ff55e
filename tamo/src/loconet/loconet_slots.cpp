// The LocoNet driver's slots: what the net says of them (slot data, speeds and functions from
// other throttles, a slot that no longer holds our loco), our locos' slots taken, driven and
// kept alive, and the slot read that shows a quiet net still answers.
#include "loconet/loconet_driver.h"
#include "tamo.h"

namespace tamo::loconet {

void LoconetDriver::TrackLoco(DriverHost& host, const Message& m, Millis now, bool ownEcho) {
    if (const SlotData* d = As<SlotData>(m)) {
        if (!d->write) {
            bool power = (d->track & kTrackPower) != 0;
            bool running = (d->track & kTrackRunning) != 0;
            reports_.Track(host.Image(), !power     ? TrackState::Stop
                                         : !running ? TrackState::Halt
                                                    : TrackState::Go);
        }
        TrackSlot(host, *d);
    } else if (const LocoSpeed* s = As<LocoSpeed>(m)) {
        slots_[s->slot & 0x7F].speedByte = s->speed;
        for (auto& [address, loco] : locos_)
            if (loco.stage == Stage::Owned && loco.slot == s->slot) {
                loco.lastSpeedAt = now;
                if (!HasOwnTraffic(s->slot)) loco.speedByte = s->speed;
            }
        // The channel put our own commands in the image when they were given; their echo
        // may come after a newer command was given, so it must not write the image.
        if (!ownEcho) TrackSlotChange(host, s->slot);
    } else if (const LocoDirf* df = As<LocoDirf>(m)) {
        slots_[df->slot & 0x7F].dirf = df->dirf;
        for (auto& [address, loco] : locos_)
            if (loco.stage == Stage::Owned && loco.slot == df->slot && !HasOwnTraffic(df->slot)) {
                loco.reverse = ReverseOf(df->dirf);
                loco.functions = FunctionsOf(df->dirf);
            }
        if (!ownEcho) TrackSlotChange(host, df->slot);
    } else if (const SlotStatus* st = As<SlotStatus>(m)) {
        slots_[st->slot & 0x7F].stat1 = st->stat1;
        for (auto& [address, loco] : locos_)
            if (loco.stage == Stage::Owned && loco.slot == st->slot &&
                (st->stat1 & kStatusMask) != kStatusInUse && !closing_)
                loco.stage = Stage::None;  // purged or released elsewhere: ask again when used
    }
}

void LoconetDriver::TrackSlot(DriverHost& host, const SlotData& d) {
    if (d.slot < kFirstLocoSlot || d.slot > kLastLocoSlot) return;
    slots_[d.slot] = SlotView{true, d.address, d.stat1, d.speed, d.dirf};
    for (auto& [address, loco] : locos_) {
        if (loco.stage != Stage::Owned || loco.slot != d.slot) continue;
        if (d.address != address || (d.stat1 & kStatusMask) != kStatusInUse) {
            // The slot no longer holds our loco: the station restarted (or purged it). The
            // open runs again; slots are taken again before any speed goes out.
            if (!closing_) {
                loco.stage = Stage::None;
                host.ReportRestart();
            }
        } else if (!HasOwnTraffic(d.slot)) {
            loco.stat1 = d.stat1;
            loco.speedByte = d.speed;
            loco.reverse = ReverseOf(d.dirf);
            loco.functions = FunctionsOf(d.dirf);
        }
    }
    TrackSlotChange(host, d.slot);
}

void LoconetDriver::TrackSlotChange(DriverHost& host, uint8_t slot) {
    if (slot < kFirstLocoSlot || slot > kLastLocoSlot) return;
    const SlotView& v = slots_[slot];
    if (!v.known || (v.stat1 & kStatusMask) == kStatusFree) return;
    if ((v.stat1 & kConsistUp) != 0) return;  // its speed byte is a slot number
    // What we are about to send wins over what the net said before it.
    auto it = locos_.find(v.address);
    if (it != locos_.end() && (it->second.speedPending || it->second.functionsPending)) return;
    if (HasOwnTraffic(slot)) return;
    ShowLoco(host, v.address, v);
}

void LoconetDriver::ShowLoco(DriverHost& host, uint32_t address, const SlotView& v) const {
    if (address == 0) return;
    int32_t m = SpeedMagnitude(v.speedByte);
    reports_.Loco(host.Image(), address, ReverseOf(v.dirf) ? -m : m, FunctionsOf(v.dirf));
}

bool LoconetDriver::HasOwnTraffic(uint8_t slot) const {
    return exchange_.Contains([&](const Request& r) {
        return (r.bytes[0] == opcode::kLocoSpeed || r.bytes[0] == opcode::kLocoDirf) &&
               r.bytes[1] == slot;
    });
}

uint8_t LoconetDriver::Dirf(bool reverse, uint32_t functions) const {
    return EncodeDirf(reverse != options_.invertDirection, functions);
}

bool LoconetDriver::ReverseOf(uint8_t dirf) const {
    return ((dirf & kDirfReverse) != 0) != options_.invertDirection;
}

uint32_t LoconetDriver::FunctionsOf(uint8_t dirf) const {
    return DirfFunctions(dirf);
}

uint8_t LoconetDriver::SlotOf(uint32_t address) const {
    auto it = locos_.find(address);
    return it != locos_.end() && it->second.stage == Stage::Owned ? it->second.slot : 0;
}

// --- locomotives ---

void LoconetDriver::Drive(uint32_t address, Millis now) {
    Loco& loco = locos_[address];
    switch (loco.stage) {
        case Stage::Owned:
            SendWanted(address, loco, now);
            return;
        case Stage::None:
        case Stage::Refused:
            loco.stage = Stage::Requesting;
            loco.attempts = 1;
            Send(RequestLocoAddress{address}, kRequest, address);
            return;
        case Stage::Requesting:
        case Stage::Moving:
            return;  // sent once the slot is ours
    }
}

void LoconetDriver::RefreshLoco(DriverHost& host, uint32_t address, Millis now) {
    if (address == 0 || address > Limits().lastLoco) return;
    if (locos_[address].stage != Stage::None) return;
    Drive(address, now);  // nothing is pending: the slot is taken, nothing more sent
    Pump(host, now);
}

void LoconetDriver::SendWanted(uint32_t address, Loco& loco, Millis now) {
    bool reverse = loco.reverse;
    if (loco.speedPending && loco.wantSpeed != 0) reverse = loco.wantSpeed < 0;
    uint32_t functions = loco.functionsPending ? loco.wantFunctions : loco.functions;
    // Direction and F0..F4 travel together; the direction goes before the new speed.
    if (reverse != loco.reverse || loco.functionsPending)
        Send(LocoDirf{loco.slot, Dirf(reverse, functions)}, kPlain, 0,
             loco.functionsPending ? 1 : 0, false, false,
             {Command::Kind::LocFunction, address, static_cast<int32_t>(functions), 0});
    if (loco.speedPending) {
        loco.speedByte = SpeedByte(loco.wantSpeed);
        Send(LocoSpeed{loco.slot, loco.speedByte}, kPlain, 0, 1, false, false,
             {Command::Kind::LocSpeed, address, loco.wantSpeed, 0});
        loco.lastSpeedAt = now;
    }
    loco.reverse = reverse;
    loco.functions = functions;
    loco.speedPending = false;
    loco.functionsPending = false;
}

// What the program wanted for a loco that will not get it: dropped before it went out.
void LoconetDriver::DropWanted(Loco& loco) {
    purged_ += (loco.speedPending ? 1 : 0) + (loco.functionsPending ? 1 : 0);
    loco.speedPending = false;
    loco.functionsPending = false;
}

void LoconetDriver::OnSlotAnswer(DriverHost& host, uint32_t address, const SlotData& d) {
    Loco& loco = locos_[address];
    if (loco.stage != Stage::Requesting) return;
    if ((d.stat1 & kConsistUp) != 0 || (d.stat1 & kStatusMask) == kStatusInUse) {
        // A consist member is driven through the consist's top slot; a loco another throttle
        // holds is not taken away from it.
        FailLoco(host, address, kRefusedNoCode);
        return;
    }
    if (closing_) {
        loco.stage = Stage::None;
        DropWanted(loco);
        return;
    }
    loco.slot = d.slot;
    loco.stat1 = d.stat1;
    loco.stage = Stage::Moving;
    Send(MoveSlots{d.slot, d.slot}, kNullMove, address, 0, false, true);
}

void LoconetDriver::OnNullMoveAnswer(DriverHost& host, uint32_t address, const SlotData& d,
                                     Millis now) {
    Loco& loco = locos_[address];
    if (loco.stage != Stage::Moving) return;
    if (d.address != address) {
        // Someone filled the slot with another loco between our request and the move.
        if (loco.attempts < options_.acquireAttempts) {
            ++loco.attempts;
            loco.stage = Stage::Requesting;
            Send(RequestLocoAddress{address}, kRequest, address, 0, false, true);
        } else {
            FailLoco(host, address, kRefusedNoCode);
        }
        return;
    }
    if ((d.stat1 & kStatusMask) != kStatusInUse) {
        FailLoco(host, address, kRefusedNoCode);
        return;
    }
    loco.stage = Stage::Owned;
    loco.stat1 = d.stat1;
    loco.speedByte = d.speed;
    loco.reverse = ReverseOf(d.dirf);
    loco.functions = FunctionsOf(d.dirf);
    loco.lastSpeedAt = now;
    if (closing_) {
        Send(SlotStatus{d.slot, static_cast<uint8_t>((d.stat1 & ~kStatusMask) | kStatusCommon)});
        loco.stage = Stage::None;
        DropWanted(loco);
        return;
    }
    SendWanted(address, loco, now);
}

void LoconetDriver::FailLoco(DriverHost& host, uint32_t address, uint32_t status) {
    Loco& loco = locos_[address];
    loco.stage = Stage::Refused;
    // What waited for the slot is refused (held by another throttle, no free slot): its image
    // goes back at once. It never went out, so it counts as purged.
    bool any = loco.speedPending || loco.functionsPending;
    if (loco.speedPending)
        host.ReportRefusal({Command::Kind::LocSpeed, address, loco.wantSpeed, 0}, status);
    if (loco.functionsPending)
        host.ReportRefusal(
            {Command::Kind::LocFunction, address, static_cast<int32_t>(loco.wantFunctions), 0},
            status);
    DropWanted(loco);
    if (!any) host.ReportFailure(status);
    // The image goes back to what the net last said about this loco.
    for (uint8_t s = kFirstLocoSlot; s <= kLastLocoSlot; ++s) {
        const SlotView& v = slots_[s];
        if (v.known && v.address == address) {
            ShowLoco(host, address, v);
            return;
        }
    }
    reports_.Loco(host.Image(), address, 0, 0);
}

void LoconetDriver::ForgetUnsent(const Request& request) {
    const uint8_t op = request.bytes.empty() ? 0 : request.bytes[0];
    if ((op != opcode::kLocoSpeed && op != opcode::kLocoDirf) || request.bytes.size() < 2) return;
    const SlotView& v = slots_[request.bytes[1] & 0x7F];
    for (auto& [address, loco] : locos_) {
        if (loco.stage != Stage::Owned || loco.slot != request.bytes[1]) continue;
        if (op == opcode::kLocoSpeed) {
            loco.speedByte = v.speedByte;
        } else {
            loco.reverse = ReverseOf(v.dirf);
            loco.functions = FunctionsOf(v.dirf);
        }
    }
}

void LoconetDriver::KeepAlive(Millis now) {
    for (auto& [address, loco] : locos_) {
        if (loco.stage != Stage::Owned || now < loco.lastSpeedAt + options_.keepAlive) continue;
        if (HasOwnTraffic(loco.slot)) continue;
        // The station purges a slot it has not heard from for a while.
        Send(LocoSpeed{loco.slot, loco.speedByte}, kPlain, 0, 0, true);
        loco.lastSpeedAt = now;
    }
}

// A quiet net says nothing: a slot read now and then shows that the station still answers,
// and whether the slot of a loco we drive still holds it.
void LoconetDriver::CheckNet(Millis now) {
    if (options_.checkInterval == 0 || now < lastCheckAt_ + options_.checkInterval) return;
    lastCheckAt_ = now;
    if (!exchange_.Idle()) return;  // our own traffic is echoed: the net is heard
    uint8_t slot = kOpenSlot;
    for (const auto& [address, loco] : locos_)
        if (loco.stage == Stage::Owned) {
            slot = loco.slot;
            break;
        }
    Send(RequestSlotData{slot}, kPlain, 0, 0, true);
}

}  // namespace tamo::loconet
