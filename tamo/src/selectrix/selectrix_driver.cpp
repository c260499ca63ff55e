// The Selectrix session on top of the codec.
#include "selectrix/selectrix_driver.h"

#include <algorithm>

#include "tamo.h"

namespace tamo::selectrix {

namespace {}  // namespace

SelectrixDriver::SelectrixDriver(DriverOptions options)
    : DriverBase(kLimits), options_(options), exchange_(options.reads) {}

Millis SelectrixDriver::PollPeriod(size_t reads) const {
    uint64_t line = reads * uint64_t{ReadMicros()} * 100 / std::max(options_.linePercent, 1u);
    return std::max(options_.busCycle, CeilMillis(line));
}

// --- open and close ---

void SelectrixDriver::Start(DriverHost& host, Millis now) {
    Pump(host, now);
}

void SelectrixDriver::BeginClose(DriverHost& host, Millis now) {
    closing_ = true;
    Pump(host, now);
}

bool SelectrixDriver::Closed() const {
    // After a restart was reported nothing more may go out: there is nothing left to close.
    return closing_ && (restarted_ || (!exchange_.InFlight() && writes_.empty() && !powerWrite_));
}

// --- commands ---

uint32_t SelectrixDriver::CheckState(const Command& c) const {
    if (c.kind != Command::Kind::Turnout) return 0;
    // A write there would change a decoder's or an occupancy module's byte.
    return Shared(static_cast<uint8_t>(AddressOfSwitch(c.target))) ? TAMO_E_SHARED_ADDRESS : 0;
}

void SelectrixDriver::Execute(DriverHost& host, const Command& c, Millis now) {
    switch (c.kind) {
        case Command::Kind::Go:
        case Command::Kind::Stop:
            // A newer power command replaces one that has not gone out.
            if (powerWrite_) host.CountPurged(1);
            powerWrite_ = c.kind == Command::Kind::Go;
            break;
        case Command::Kind::LocSpeed: {
            uint8_t a = static_cast<uint8_t>(c.target);
            AddLoco(a);
            // Speed 0 keeps the direction the loco has.
            uint8_t mask = static_cast<uint8_t>(kSpeedMask | (c.value != 0 ? kReverse : 0));
            uint8_t bits =
                static_cast<uint8_t>(StepOfSpeed(c.value) | (c.value < 0 ? kReverse : 0));
            Change(host, a, mask, bits);
            break;
        }
        case Command::Kind::LocFunction: {
            uint8_t a = static_cast<uint8_t>(c.target);
            AddLoco(a);
            uint8_t mask = kLight;
            uint8_t bits = (c.value & 1) ? kLight : 0;
            // The horn stays as the bus has it unless the program changes F1 from what it saw:
            // sending back the bits it read keeps a horn sounded at a handheld.
            bool horn = (c.value & 2) != 0;
            if (horn != addresses_[a].hornShown) {
                mask |= kHorn;
                bits |= horn ? kHorn : 0;
            }
            addresses_[a].hornShown = horn;
            Change(host, a, mask, bits);
            break;
        }
        case Command::Kind::Turnout: {
            uint8_t a = static_cast<uint8_t>(AddressOfSwitch(c.target));
            uint8_t bit = BitOfSwitch(c.target);
            // A sensor group or a slot may have come to the address since the switch was
            // checked: it is not written over.
            if (Shared(a)) {
                host.CountPurged(1);  // never on the wire
                host.ReportRefusal(c, TAMO_E_SHARED_ADDRESS);
                break;
            }
            addresses_[a].roles |= kTurnout;
            Change(host, a, bit, (c.value & 1) ? bit : 0);
            break;
        }
        case Command::Kind::EnableSensorGroup:
            // Done once the address is in the poll.
            addresses_[AddressOfGroup(c.target)].roles |= kSensor;
            host.CountSent();
            break;
    }
    Pump(host, now);
}

void SelectrixDriver::Change(DriverHost& host, uint8_t address, uint8_t mask, uint8_t bits) {
    Address& s = addresses_[address];
    if (s.queued) {
        // Merged into the write that waits for this address.
        host.CountPurged(1);
    } else {
        s.queued = true;
        writes_.push_back(address);
    }
    s.mask |= mask;
    s.bits = static_cast<uint8_t>((s.bits & ~mask) | (bits & mask));
}

void SelectrixDriver::AddLoco(uint8_t address) {
    auto it = std::find(locos_.begin(), locos_.end(), address);
    if (it != locos_.end()) locos_.erase(it);
    locos_.push_back(address);
    addresses_[address].roles |= kLoco;
    if (locos_.size() <= options_.pollLocos) return;
    // The loco controlled longest ago leaves the poll; its byte is read afresh when it returns.
    Address& old = addresses_[locos_.front()];
    old.roles &= static_cast<uint8_t>(~kLoco);
    if (old.roles == 0 && !old.queued) old.known = false;
    locos_.pop_front();
}

bool SelectrixDriver::Shared(uint8_t address) const {
    return (addresses_[address].roles & (kSensor | kSlot)) != 0;
}

void SelectrixDriver::WatchSlots(std::span<const uint32_t> addresses) {
    std::array<bool, kBusAddresses> slot{};
    for (uint32_t a : addresses)
        if (a <= kLastFreeAddress) slot[a] = true;
    for (uint8_t a = 0; a < kBusAddresses; ++a) {
        Address& s = addresses_[a];
        if (slot[a]) {
            s.roles |= kSlot;
            continue;
        }
        if (!(s.roles & kSlot)) continue;
        // No slot shows it any more: it leaves the poll, and its bits may be turnouts again.
        s.roles &= static_cast<uint8_t>(~(kSlot | kLoco));
        auto it = std::find(locos_.begin(), locos_.end(), a);
        if (it != locos_.end()) locos_.erase(it);
    }
}

void SelectrixDriver::WatchTurnouts(DriverHost& host, uint32_t first, uint32_t last, Millis now) {
    for (Address& a : addresses_) a.roles &= static_cast<uint8_t>(~kShown);
    shown_.clear();
    shownNext_ = 0;
    last = std::min(last, kLimits.lastTurnout);
    if (first != 0 && first <= last) {
        for (uint32_t a = AddressOfSwitch(first); a <= AddressOfSwitch(last); ++a) {
            addresses_[a].roles |= kShown;
            shown_.push_back(static_cast<uint8_t>(a));
        }
    }
    Pump(host, now);
}

// A byte a write may start from: read no longer than a bus cycle ago, or written by us so
// recently that no read could show anything newer yet.
bool SelectrixDriver::Fresh(const Address& s, Millis now) const {
    return s.known && (now <= s.readAt + options_.busCycle || now < s.settleUntil);
}

void SelectrixDriver::RefreshLoco(DriverHost& host, uint32_t address, Millis now) {
    if (address > kLastFreeAddress) return;
    AddLoco(static_cast<uint8_t>(address));
    Pump(host, now);
}

// --- sending ---

uint32_t SelectrixDriver::TurnoutsHeld() const {
    uint32_t held = 0;
    for (uint8_t address : writes_)
        if ((addresses_[address].roles & kTurnout) != 0 && addresses_[address].mask != 0) ++held;
    return held;
}

bool SelectrixDriver::LineBusy(Millis now) const {
    // One command at a time is handed to the line, so a Stop never waits behind a sweep.
    return exchange_.Line().Busy(MicrosOf(now));
}

// A write is not answered: it only takes its time on the line.
void SelectrixDriver::Send(DriverHost& host, const PcCommand& command, Millis now) {
    Wire w = Encode(command);
    host.Write(w);
    exchange_.Line().Write(w.size(), MicrosOf(now));
}

void SelectrixDriver::SendRead(DriverHost& host, uint8_t address, Purpose purpose, Millis now) {
    Wire w = Encode(Read{address});
    Request read;
    read.bytes.assign(w.begin(), w.end());
    read.kind = purpose;
    read.target = address;
    read.monitoring = purpose == kPoll;
    read.answerBytes = 1;
    // Called only while none is in flight: it goes at once.
    exchange_.Submit(std::move(read));
    exchange_.Pump(host, now);
    if (!exchange_.InFlight()) return;
    // The interface takes the read when its bytes have left, just before its answer comes.
    Request& sent = exchange_.Oldest();
    sent.value = (sent.answerEndMicros - exchange_.Line().Span(sent.answerBytes)) / kMicrosPerMilli;
    ++readsSent_;
}

void SelectrixDriver::Pump(DriverHost& host, Millis now) {
    if (Failed() || restarted_) return;
    while (!LineBusy(now)) {
        // Stop and Go go first, even while a read waits for its answer: a write is not answered.
        if (powerWrite_) {
            Send(host, Write{kPowerAddress, *powerWrite_ ? kPowerOnValue : uint8_t{0}}, now);
            powerSettleUntil_ = exchange_.Line().FreeAt() / kMicrosPerMilli + options_.settle;
            powerWrite_.reset();
            ++writesSent_;
            host.CountSent();
            continue;
        }
        if (exchange_.InFlight() || now < quietUntil_) return;
        if (Pending()) {
            if (openTries_ >= options_.openAttempts) return;
            ++openTries_;
            SendRead(host, kPowerAddress, kOpen, now);
            return;
        }
        if (SendWrites(host, now)) continue;
        if (closing_ || !SendPoll(host, now)) return;
    }
}

bool SelectrixDriver::SendWrites(DriverHost& host, Millis now) {
    // A locomotive's byte goes before the turnouts waiting: a key never waits behind a sweep.
    auto loco = std::find_if(writes_.begin(), writes_.end(), [&](uint8_t a) {
        const Address& s = addresses_[a];
        return (s.roles & kLoco) != 0 && (s.roles & kSensor) == 0 && s.known;
    });
    if (loco != writes_.end() && loco != writes_.begin())
        std::rotate(writes_.begin(), loco, loco + 1);
    for (auto it = writes_.begin(); it != writes_.end(); ++it) {
        Address& s = addresses_[*it];
        if (s.roles & kSensor) {
            // An occupancy module's byte is no turnout's: turnouts there are written as set
            // from here.
            s.byte = TurnoutsAsSet(host, *it);
            s.known = true;
        }
        if (!Fresh(s, now)) continue;
        uint8_t byte = static_cast<uint8_t>((s.byte & ~s.mask) | (s.bits & s.mask));
        if (SkipWrite(host, *it, byte)) {
            writes_.erase(it);
            return true;
        }
        Send(host, Write{*it, byte}, now);
        s.byte = byte;
        s.readAt = now;
        s.mask = 0;
        s.bits = 0;
        s.queued = false;
        s.fetches = 0;
        if (!(s.roles & kSensor))
            s.settleUntil = exchange_.Line().FreeAt() / kMicrosPerMilli + options_.settle;
        writes_.erase(it);
        ++writesSent_;
        host.CountSent();
        return true;
    }
    // A byte not read within the last bus cycle is read again before its write, so the bits
    // another device set since stay as they are.
    if (writes_.empty()) return false;
    SendRead(host, writes_.front(), kFetch, now);
    return true;
}

// The bus has this byte already (a speed key within the same step, a switch set as it is):
// nothing to write, and the command merges into what is there. An occupancy module's byte is
// never the turnouts', so a write there always goes.
bool SelectrixDriver::SkipWrite(DriverHost& host, uint8_t address, uint8_t byte) {
    Address& s = addresses_[address];
    if (byte != s.byte || (s.roles & kSensor)) return false;
    s.mask = 0;
    s.bits = 0;
    s.queued = false;
    s.fetches = 0;
    ++writesSkipped_;
    host.CountPurged(1);
    return true;
}

bool SelectrixDriver::SendPoll(DriverHost& host, Millis now) {
    if (cycleIndex_ >= cycle_.size()) {
        if (now < nextCycleAt_) return false;
        StartCycle(now);
    }
    const Millis arrives = now + exchange_.Line().Span(2) / kMicrosPerMilli;
    while (cycleIndex_ < cycle_.size()) {
        uint8_t a = cycle_[cycleIndex_++];
        // Right after a write the address would show its old byte: it is read next cycle.
        if (a == kPowerAddress) {
            if (arrives < powerSettleUntil_) continue;
        } else if (!(addresses_[a].roles & kSensor) &&
                   (addresses_[a].queued || arrives < addresses_[a].settleUntil)) {
            continue;
        }
        SendRead(host, a, kPoll, now);
        return true;
    }
    return false;
}

void SelectrixDriver::StartCycle(Millis now) {
    std::array<bool, kBusAddresses> in{};
    cycle_.clear();
    cycleIndex_ = 0;
    cycle_.push_back(kPowerAddress);
    auto add = [&](uint8_t a) {
        if (in[a]) return;
        in[a] = true;
        cycle_.push_back(a);
    };
    for (uint8_t a = 0; a < kBusAddresses; ++a)
        if (addresses_[a].roles & kSensor) add(a);
    for (uint8_t a : locos_) add(a);
    for (uint8_t a = 0; a < kBusAddresses; ++a)
        if (addresses_[a].roles & kTurnout) add(a);
    uint64_t room = uint64_t{options_.busCycle} * kMicrosPerMilli * options_.linePercent / 100;
    size_t reads = std::max<size_t>(cycle_.size() + 1, room / ReadMicros());
    if (!shown_.empty()) {
        // The addresses of the switches shown, in turn: so many per cycle that every one is
        // read within shownPeriod, whatever else the cycle holds.
        auto perCycle = [&](size_t count) {
            size_t cycles = std::max<Millis>(1, options_.shownPeriod / PollPeriod(count));
            return (shown_.size() + cycles - 1) / cycles;
        };
        size_t per = perCycle(perCycle(cycle_.size() + 1) + cycle_.size());
        // Those in the cycle already (set from here) are read anyway.
        for (size_t tries = 0, taken = 0; tries < shown_.size() && taken < per; ++tries) {
            uint8_t a = shown_[shownNext_];
            shownNext_ = (shownNext_ + 1) % shown_.size();
            if (in[a]) continue;
            add(a);
            ++taken;
        }
        nextCycleAt_ = now + PollPeriod(cycle_.size());
        return;
    }
    // Addresses nothing here uses, in turn, so that turnouts set elsewhere show up too: at
    // least one, and as many as the line's share of a bus cycle still has room for.
    for (uint32_t i = 0; i <= kLastFreeAddress && cycle_.size() < reads; ++i) {
        uint8_t a = static_cast<uint8_t>((sweep_ + i) % (kLastFreeAddress + 1));
        if (addresses_[a].roles != 0 || in[a]) continue;
        add(a);
        sweep_ = static_cast<uint8_t>((a + 1) % (kLastFreeAddress + 1));
    }
    nextCycleAt_ = now + PollPeriod(cycle_.size());
}

// --- answers ---

void SelectrixDriver::Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) {
    for (uint8_t b : bytes) {
        // Nobody asked for it, or it is the late answer of a read already given up.
        if (!exchange_.InFlight() || now < quietUntil_) {
            host.CountGarbage(1);
            continue;
        }
        Request f = exchange_.Finish();
        Heard(now);
        if (lostInRow_ >= options_.lostBeforeRestart && Ready()) {
            restarted_ = true;
            host.ReportRestart();
            return;
        }
        lostInRow_ = 0;
        OnAnswer(host, f, b, now);
    }
    Pump(host, now);
}

void SelectrixDriver::OnAnswer(DriverHost& host, const Request& f, uint8_t byte, Millis now) {
    const Millis takenAt = f.value;
    const uint8_t address = static_cast<uint8_t>(f.target);
    if (f.kind == kOpen) {
        MarkReady();
        OnPower(host, takenAt, byte);
        nextCycleAt_ = now;
        return;
    }
    if (address == kPowerAddress) {
        OnPower(host, takenAt, byte);
        return;
    }
    Address& s = addresses_[address];
    // An occupancy module sends its own byte whatever was written there: always news.
    if (s.roles & kSensor) reports_.SensorGroup(host.Image(), address + 1u, ReverseBits(byte));
    // Sent before the slot of our own write had passed: the byte from before it.
    if (takenAt < s.settleUntil) return;
    s.known = true;
    s.byte = byte;
    s.readAt = takenAt;
    s.fetches = 0;
    // A change of the program waits for this address: the image has it already.
    if (s.queued) return;
    ShowAddress(host, address, byte);
}

void SelectrixDriver::OnPower(DriverHost& host, Millis takenAt, uint8_t byte) {
    if (powerWrite_ || takenAt < powerSettleUntil_) return;
    // The bus has no halt: only power on or off.
    reports_.Track(host.Image(), (byte & kPowerOnValue) ? TrackState::Go : TrackState::Stop);
}

void SelectrixDriver::ShowAddress(DriverHost& host, uint8_t a, uint8_t byte) {
    StateImage& image = host.Image();
    uint8_t roles = addresses_[a].roles;
    // A decoder's or an occupancy module's bits are not turnouts.
    if ((roles & (kSensor | kLoco | kSlot)) == 0) {
        for (uint8_t k = 0; k < 8; ++k)
            reports_.TurnoutSeen(image, FirstSwitchOf(a) + k, (byte >> k) & 1);
    }
    if (roles & kLoco) ShowLoco(host, a, byte);
}

void SelectrixDriver::ShowLoco(DriverHost& host, uint8_t a, uint8_t byte) {
    const LocoImage& loco = host.Image().locos[a];
    LocoByte l = DecodeLoco(byte);
    // The program's own speed stays while the bus holds its step and direction.
    bool same =
        StepOfSpeed(loco.speed) == l.step && (loco.speed == 0 || (loco.speed < 0) == l.reverse);
    int32_t speed = same ? loco.speed : (l.reverse ? -SpeedOfStep(l.step) : SpeedOfStep(l.step));
    reports_.Loco(host.Image(), a, speed, (l.light ? 1u : 0u) | (l.horn ? 2u : 0u), 3u);
    addresses_[a].hornShown = l.horn;
}

uint8_t SelectrixDriver::TurnoutsAsSet(DriverHost& host, uint8_t a) const {
    const StateImage& image = host.Image();
    uint8_t byte = 0;
    for (uint8_t k = 0; k < 8; ++k)
        if (image.turnouts[FirstSwitchOf(a) + k] & 1) byte |= static_cast<uint8_t>(1u << k);
    return byte;
}

// --- time ---

void SelectrixDriver::OnLost(DriverHost& host, Millis now) {
    Request f = exchange_.Finish();
    const uint8_t address = static_cast<uint8_t>(f.target);
    quietUntil_ = now + options_.quietAfterLoss;
    ++lostInRow_;
    if (f.kind == kOpen) {
        if (openTries_ >= options_.openAttempts)
            Fail(TAMO_E_NO_RESPONSE, "no Selectrix interface answers a read of the track power");
        return;
    }
    if (f.kind != kFetch) return;
    Address& s = addresses_[address];
    if (++s.fetches < options_.fetchAttempts) return;
    // The byte cannot be read, so no write could keep the other bits: the change is dropped.
    auto it = std::find(writes_.begin(), writes_.end(), address);
    if (it != writes_.end()) writes_.erase(it);
    s.queued = false;
    s.mask = 0;
    s.bits = 0;
    s.fetches = 0;
    host.CountPurged(1);
    host.ReportFailure(TAMO_E_NO_RESPONSE);
}

Millis SelectrixDriver::Tick(DriverHost& host, Millis now) {
    if (exchange_.Overdue(now)) OnLost(host, now);
    Pump(host, now);
    Millis next = kNever;
    const bool inFlight = exchange_.InFlight();
    if (inFlight) next = std::min(next, exchange_.Oldest().deadline);
    if (now < quietUntil_) next = std::min(next, quietUntil_);
    // A free line is of use only to what Pump may send then: while a read waits for its answer,
    // only Stop or Go goes ahead; the next read goes out as that answer comes.
    bool waiting = powerWrite_ ||
                   (!inFlight && (!writes_.empty() || (cycleIndex_ < cycle_.size() && !closing_)));
    if (LineBusy(now) && waiting) next = std::min(next, CeilMillis(exchange_.Line().FreeAt()));
    if (Ready() && !closing_ && !inFlight) next = std::min(next, nextCycleAt_);
    if (Pending() && !inFlight) next = std::min(next, quietUntil_);
    return next == kNever ? kNever : std::max(next, now + 1);
}

}  // namespace tamo::selectrix
