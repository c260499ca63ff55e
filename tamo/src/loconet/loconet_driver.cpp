// The LocoNet session on top of the codec.
#include "loconet/loconet_driver.h"

#include <algorithm>
#include <cstdlib>

#include "tamo.h"

namespace tamo::loconet {

namespace {

constexpr uint8_t kOpenSlot = 1;  // read at open: its track status tells power and idle
constexpr uint8_t kFunctionMask = 0x1F;

uint32_t RefusedBy(uint8_t answeredOpcode) {
    return TAMO_E_REFUSED + (answeredOpcode & 0x7F);
}

template <class T>
const T* As(const Message& m) {
    return std::get_if<T>(&m);
}

bool IsLongAckFor(const Message& m, uint8_t op) {
    const LongAck* ack = As<LongAck>(m);
    return ack != nullptr && ack->answers == op;
}

}  // namespace

uint8_t SpeedByte(int32_t speed) {
    int32_t m = std::abs(speed);
    if (m == 0) return 0;
    return static_cast<uint8_t>(std::min(m + 1, 127));
}

int32_t SpeedMagnitude(uint8_t speedByte) {
    return speedByte <= kSpeedEmergency ? 0 : speedByte - 1;
}

LoconetDriver::LoconetDriver(DriverOptions options) : options_(options) {}

// --- open and close ---

void LoconetDriver::Start(DriverHost& host, Millis now) {
    lastCheckAt_ = now;
    startedAt_ = now;
    if (options_.interface == Interface::Pr3) Queue(Make(InterfaceMode{kModeMs100}, Purpose::Mode));
    Queue(Make(RequestSlotData{kOpenSlot}, Purpose::OpenRead));
    TrySend(host, now);
}

bool LoconetDriver::AskAgainAtOpen(DriverHost& host, Millis now) {
    if (openState_ != OpenState::Pending || now + options_.echoTimeout > startedAt_ + options_.openBound) return false;
    QueueFront(Make(RequestSlotData{kOpenSlot}, Purpose::OpenRead));
    TrySend(host, now);
    return true;
}

void LoconetDriver::Fail(uint32_t code, const char* text) {
    if (openState_ != OpenState::Pending) return;
    openState_ = OpenState::Failed;
    failureCode_ = code;
    failureText_ = text;
    queue_.clear();
}

void LoconetDriver::BeginClose(DriverHost& host, Millis now) {
    closing_ = true;
    interrogationStep_ = kInterrogationSteps;

    // Held slots go back to common: the loco stays known to the station, others may take it.
    for (auto& [address, loco] : locos_) {
        if (loco.stage != Stage::Owned) continue;
        uint8_t stat1 = static_cast<uint8_t>((loco.stat1 & ~kStatusMask) | kStatusCommon);
        Queue(Make(SlotStatus{loco.slot, stat1}));
        loco.stage = Stage::None;
    }
    TrySend(host, now);
}

void LoconetDriver::OffsOnly(DriverHost& host, Millis now) {
    // Turnouts not yet begun stay as they are; the one switched on gets its off.
    host.CountPurged(static_cast<uint32_t>(turnouts_.size()));
    turnouts_.clear();
    TrySend(host, now);
}

bool LoconetDriver::Closed() const {
    return closing_ && !flight_ && queue_.empty() && !activeSwitch_ && turnouts_.empty();
}

// --- commands ---

uint32_t LoconetDriver::Validate(const Command& c) const {
    switch (c.kind) {
        case Command::Kind::Go:
        case Command::Kind::Stop:
            return 0;
        case Command::Kind::LocSpeed:
            if (c.target == 0 || c.target > kMaxLocoAddress) return TAMO_E_RANGE;
            return c.value < -127 || c.value > 127 ? TAMO_E_RANGE : 0;
        case Command::Kind::LocFunction:
            if (c.target == 0 || c.target > kMaxLocoAddress) return TAMO_E_RANGE;
            return (static_cast<uint32_t>(c.value) & ~uint32_t{kFunctionMask}) != 0 ? TAMO_E_RANGE
                                                                                   : 0;
        case Command::Kind::Turnout:
            if (c.target == 0 || c.target > kMaxSwitchNumber) return TAMO_E_RANGE;
            return c.extra > options_.maxSwitchOnTime ? TAMO_E_RANGE : 0;
        case Command::Kind::EnableSensorGroup:
            return c.target == 0 || c.target > kMaxSensorNumber / 8 ? TAMO_E_RANGE : 0;
    }
    return TAMO_E_NOT_SUPPORTED;
}

void LoconetDriver::Execute(DriverHost& host, const Command& c, Millis now) {
    switch (c.kind) {
        case Command::Kind::Go:
            Queue(Make(PowerOn{}));
            break;
        case Command::Kind::Stop:
            // Power off is the way to stop everything: it goes before whatever waits.
            QueueFront(Make(PowerOff{}));
            break;
        case Command::Kind::LocSpeed: {
            Loco& loco = locos_[c.target];
            loco.speedPending = true;
            loco.wantSpeed = c.value;
            Drive(c.target, now);
            break;
        }
        case Command::Kind::LocFunction: {
            Loco& loco = locos_[c.target];
            loco.functionsPending = true;
            loco.wantFunctions = static_cast<uint32_t>(c.value) & kFunctionMask;
            Drive(c.target, now);
            break;
        }
        case Command::Kind::Turnout: {
            TurnoutJob job{c.target, (c.value & 1) != 0, c.extra != 0 ? c.extra : options_.switchOnTime};
            auto same = std::find_if(turnouts_.begin(), turnouts_.end(),
                                     [&](const TurnoutJob& j) { return j.number == job.number; });
            if (same != turnouts_.end()) {
                *same = job;
                host.CountPurged(1);  // the older one never went out
            } else {
                turnouts_.push_back(job);
            }
            RunTurnouts(now);
            break;
        }
        case Command::Kind::EnableSensorGroup:
            // Inputs are reported as they change, and once by the interrogation at open.
            break;
    }
    TrySend(host, now);
}

// --- sending ---

LoconetDriver::Outgoing LoconetDriver::Make(const Message& message, Purpose purpose,
                                            uint32_t target) {
    Outgoing out;
    out.frame = Encode(message);
    out.purpose = purpose;
    out.target = target;
    return out;
}

void LoconetDriver::Queue(const Outgoing& out) {
    // A newer speed or direction for a slot replaces one that has not gone out yet.
    uint8_t op = out.frame.Opcode();
    if (op == opcode::kLocoSpeed || op == opcode::kLocoDirf) {
        for (Outgoing& q : queue_) {
            if (q.frame.Opcode() == op && q.frame.bytes[1] == out.frame.bytes[1]) {
                q = out;
                return;
            }
        }
    }
    queue_.push_back(out);
}

void LoconetDriver::QueueFront(const Outgoing& out) { queue_.push_front(out); }

void LoconetDriver::TrySend(DriverHost& host, Millis now) {
    if (flight_ || queue_.empty()) return;
    if (openState_ == OpenState::Failed) return;
    // Without carrier sense of its own, an MS100 must not start in the middle of a message.
    if (options_.interface == Interface::Ms100 && framer_.InMessage() &&
        now < lastByteAt_ + options_.carrierWait)
        return;
    flight_ = Flight{queue_.front()};
    queue_.pop_front();
    if (flight_->out.monitoring) host.CountMonitoring();
    Transmit(host, now);
}

void LoconetDriver::Transmit(DriverHost& host, Millis now) {
    Flight& f = *flight_;
    host.Write(f.out.frame.View());
    ++f.sends;
    f.phase = Phase::Echo;
    f.firstAfterEcho = false;
    f.deadline = now + (f.out.purpose == Purpose::Mode ? options_.modeSettle : options_.echoTimeout);
}

void LoconetDriver::FinishFlight(DriverHost& host, Millis now) {
    flight_.reset();
    TrySend(host, now);
}

void LoconetDriver::FailFlight(DriverHost& host, uint32_t status, Millis now) {
    Outgoing out = flight_->out;
    flight_.reset();
    switch (out.purpose) {
        case Purpose::OpenRead:
            if (status == TAMO_E_NO_RESPONSE && openState_ == OpenState::Pending && !AskAgainAtOpen(host, now))
                Fail(TAMO_E_NO_RESPONSE, "the LocoNet interface does not echo what is sent");
            break;
        case Purpose::Request:
        case Purpose::NullMove:
            FailLoco(host, out.target, status);
            break;
        case Purpose::Switch:
            if (activeSwitch_ && activeSwitch_->job.number == out.target) {
                activeSwitch_.reset();
                nextSwitchAt_ = now + options_.switchSpacing;
            }
            host.ReportFailure(status);
            break;
        case Purpose::Mode:
            break;
        case Purpose::Plain:
        case Purpose::Interrogate:
            // A slot read or keep-alive of our own: the line's state shows it, no control failed.
            if (out.purpose == Purpose::Interrogate || !out.monitoring) host.ReportFailure(status);
            break;
    }
    TrySend(host, now);
}

// --- receiving ---

void LoconetDriver::Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) {
    for (uint8_t b : bytes) {
        uint32_t faults = framer_.Faults();
        std::optional<Frame> frame = framer_.Push(b);
        lastByteAt_ = now;
        if (framer_.Faults() != faults && flight_ && flight_->phase == Phase::Echo &&
            options_.interface == Interface::Ms100) {
            // A garbled message while ours should be coming back: a collision on the wire.
            if (flight_->sends < options_.sendAttempts) Transmit(host, now);
            else FailFlight(host, TAMO_E_NO_RESPONSE, now);
        }
        if (frame) HandleFrame(host, *frame, now);
    }
    if (framer_.DroppedBytes() != droppedReported_) {
        host.CountGarbage(framer_.DroppedBytes() - droppedReported_);
        droppedReported_ = framer_.DroppedBytes();
    }
    TrySend(host, now);
}

void LoconetDriver::HandleFrame(DriverHost& host, const Frame& frame, Millis now) {
    std::optional<Message> message = Decode(frame.View());
    if (!message) return;
    lastHeardAt_ = now;
    bool echo = flight_ && flight_->phase == Phase::Echo && frame == flight_->out.frame;
    if (echo) {
        Track(host, *message, now, true);
        OnEcho(host, now);
        return;
    }
    Track(host, *message, now, false);
    if (flight_ && flight_->phase == Phase::Reply) {
        MatchReply(host, *message, now);
        if (flight_) flight_->firstAfterEcho = false;
    }
}

void LoconetDriver::OnEcho(DriverHost& host, Millis now) {
    Flight& f = *flight_;
    switch (f.out.purpose) {
        case Purpose::Plain:
        case Purpose::Mode:
            FinishFlight(host, now);
            return;
        case Purpose::Switch:
        case Purpose::Interrogate:
            if (auto m = Decode(f.out.frame.View())) {
                if (const SwitchRequest* r = As<SwitchRequest>(*m); r && f.out.purpose == Purpose::Switch)
                    OnSwitchEcho(host, *r, now);
            }
            f.phase = Phase::Reply;
            f.firstAfterEcho = true;
            f.deadline = now + options_.switchAckWindow;
            return;
        case Purpose::OpenRead:
        case Purpose::Request:
        case Purpose::NullMove:
            f.phase = Phase::Reply;
            f.firstAfterEcho = true;
            f.deadline = now + options_.replyTimeout;
            return;
    }
}

void LoconetDriver::MatchReply(DriverHost& host, const Message& m, Millis now) {
    Flight& f = *flight_;
    const SlotData* data = As<SlotData>(m);
    if (data && data->write) data = nullptr;
    // A long acknowledge belongs to us only when it is the first message after our echo.
    auto lack = [&](uint8_t op) { return f.firstAfterEcho && IsLongAckFor(m, op); };
    switch (f.out.purpose) {
        case Purpose::OpenRead:
            if ((data && data->slot == kOpenSlot) || lack(opcode::kRequestSlotData)) {
                openState_ = OpenState::Ready;
                interrogationStep_ = 0;
                interrogationAt_ = now;
                FinishFlight(host, now);
            }
            return;
        case Purpose::Request: {
            uint32_t address = f.out.target;
            if (data && data->address == address && data->slot >= kFirstLocoSlot &&
                data->slot <= kLastLocoSlot) {
                flight_.reset();
                OnSlotAnswer(host, address, *data);
                TrySend(host, now);
            } else if (lack(opcode::kLocoAddress)) {
                flight_.reset();
                FailLoco(host, address, RefusedBy(opcode::kLocoAddress));
                TrySend(host, now);
            }
            return;
        }
        case Purpose::NullMove: {
            uint32_t address = f.out.target;
            auto it = locos_.find(address);
            uint8_t slot = it != locos_.end() ? it->second.slot : 0;
            if (data && data->slot == slot) {
                flight_.reset();
                OnNullMoveAnswer(host, address, *data, now);
                TrySend(host, now);
            } else if (lack(opcode::kMoveSlots)) {
                flight_.reset();
                FailLoco(host, address, RefusedBy(opcode::kMoveSlots));
                TrySend(host, now);
            }
            return;
        }
        case Purpose::Switch:
        case Purpose::Interrogate:
            if (lack(opcode::kSwitchRequest)) {
                // The station's switch queue is full: send the same request again.
                if (f.resends < options_.switchResends) {
                    ++f.resends;
                    f.sends = 0;
                    Transmit(host, now);
                } else {
                    FailFlight(host, RefusedBy(opcode::kSwitchRequest), now);
                }
                return;
            }
            if (f.firstAfterEcho) FinishFlight(host, now);
            return;
        case Purpose::Plain:
        case Purpose::Mode:
            return;
    }
}

// --- time ---

Millis LoconetDriver::Tick(DriverHost& host, Millis now) {
    if (flight_ && now >= flight_->deadline) {
        Flight& f = *flight_;
        if (f.phase == Phase::Echo) {
            if (f.out.purpose == Purpose::Mode) {
                // Whether a PR3 echoes its mode message is not known: carry on either way.
                FinishFlight(host, now);
            } else if (f.sends < options_.sendAttempts) {
                Transmit(host, now);
            } else {
                FailFlight(host, TAMO_E_NO_RESPONSE, now);
            }
        } else if (f.out.purpose == Purpose::Switch || f.out.purpose == Purpose::Interrogate) {
            FinishFlight(host, now);
        } else if (f.out.purpose == Purpose::OpenRead) {
            flight_.reset();
            if (!AskAgainAtOpen(host, now)) Fail(TAMO_E_NO_RESPONSE, "no command station answers on the LocoNet");
        } else {
            FailFlight(host, TAMO_E_NO_RESPONSE, now);
        }
    }
    if (openState_ == OpenState::Ready && !closing_) {
        if (interrogationStep_ < kInterrogationSteps && now >= interrogationAt_) {
            Outgoing out = Make(InterrogationRequest(interrogationStep_), Purpose::Interrogate);
            out.monitoring = true;
            Queue(out);
            ++interrogationStep_;
            interrogationAt_ = now + options_.interrogationGap;
        }
        KeepAlive(now);
        CheckNet(now);
    }
    RunTurnouts(now);
    TrySend(host, now);

    Millis next = now + 1000;
    if (flight_) next = std::min(next, flight_->deadline);
    if (!flight_ && !queue_.empty()) next = now + 1;  // held back by a message on the wire
    if (interrogationStep_ < kInterrogationSteps) next = std::min(next, interrogationAt_);
    if (activeSwitch_ && activeSwitch_->offAt != 0 && !activeSwitch_->offQueued)
        next = std::min(next, activeSwitch_->offAt);
    if (!activeSwitch_ && !turnouts_.empty()) next = std::min(next, nextSwitchAt_);
    for (const auto& [address, loco] : locos_)
        if (loco.stage == Stage::Owned) next = std::min(next, loco.lastSpeedAt + options_.keepAlive);
    if (openState_ == OpenState::Ready && !closing_ && options_.checkInterval != 0)
        next = std::min(next, lastCheckAt_ + options_.checkInterval);
    return std::max(next, now + 1);
}

// --- what the net says ---

void LoconetDriver::SetTrackState(DriverHost& host, uint32_t state) { host.Image().state = state; }

void LoconetDriver::Track(DriverHost& host, const Message& m, Millis now, bool ownEcho) {
    StateImage& image = host.Image();
    if (As<PowerOn>(m)) {
        SetTrackState(host, 0);
    } else if (As<PowerOff>(m)) {
        SetTrackState(host, TAMO_STATE_STOPPED);
    } else if (As<Idle>(m)) {
        SetTrackState(host, TAMO_STATE_HALTED);
    } else if (const SlotData* d = As<SlotData>(m)) {
        if (!d->write) {
            bool power = (d->track & kTrackPower) != 0;
            bool running = (d->track & kTrackRunning) != 0;
            SetTrackState(host, !power ? TAMO_STATE_STOPPED : !running ? TAMO_STATE_HALTED : 0);
        }
        TrackSlot(host, *d);
    } else if (const LocoSpeed* s = As<LocoSpeed>(m)) {
        SlotView& v = slots_[s->slot & 0x7F];
        v.speedByte = s->speed;
        for (auto& [address, loco] : locos_)
            if (loco.stage == Stage::Owned && loco.slot == s->slot) {
                loco.lastSpeedAt = now;
                if (!HasOwnTraffic(s->slot)) loco.speedByte = s->speed;
            }
        // The channel put our own commands in the image when they were given; their echo
        // may come after a newer command was given, so it must not write the image.
        if (!ownEcho) TrackSlotChange(host, s->slot);
    } else if (const LocoDirf* df = As<LocoDirf>(m)) {
        SlotView& v = slots_[df->slot & 0x7F];
        v.dirf = df->dirf;
        for (auto& [address, loco] : locos_)
            if (loco.stage == Stage::Owned && loco.slot == df->slot && !HasOwnTraffic(df->slot)) {
                loco.reverse = ReverseOf(df->dirf);
                loco.functions = (df->dirf & kDirfF0 ? 1u : 0u) | ((df->dirf & 0x0Fu) << 1);
            }
        if (!ownEcho) TrackSlotChange(host, df->slot);
    } else if (const SlotStatus* st = As<SlotStatus>(m)) {
        SlotView& v = slots_[st->slot & 0x7F];
        v.stat1 = st->stat1;
        for (auto& [address, loco] : locos_)
            if (loco.stage == Stage::Owned && loco.slot == st->slot &&
                (st->stat1 & kStatusMask) != kStatusInUse && !closing_)
                loco.stage = Stage::None;  // purged or released elsewhere: ask again when used
    } else if (const SwitchRequest* r = As<SwitchRequest>(m)) {
        // Our own requests are put in the image when their on message is echoed; the off
        // message repeats the direction and must not undo a change made meanwhile elsewhere.
        if (!ownEcho && !IsInterrogationSwitch(r->number)) image.ReportTurnout(r->number, !r->closed);
    } else if (const SwitchReport* rep = As<SwitchReport>(m)) {
        if (!rep->inputLevel && rep->closedOn != rep->thrownOn)
            image.ReportTurnout(rep->number, rep->thrownOn);
    } else if (const InputReport* in = As<InputReport>(m)) {
        image.ReportInput(in->sensor, in->high);
    }
}

void LoconetDriver::TrackSlot(DriverHost& host, const SlotData& d) {
    if (d.slot < kFirstLocoSlot || d.slot > kLastLocoSlot) return;
    SlotView& v = slots_[d.slot];
    v.known = true;
    v.address = d.address;
    v.stat1 = d.stat1;
    v.speedByte = d.speed;
    v.dirf = d.dirf;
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
            loco.functions = (d.dirf & kDirfF0 ? 1u : 0u) | ((d.dirf & 0x0Fu) << 1);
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
    if (address == 0 || address > kMaxLocoAddress) return;
    LocoImage& image = host.Image().locos[address];
    int32_t m = SpeedMagnitude(v.speedByte);
    image.speed = ReverseOf(v.dirf) ? -m : m;
    image.functions = (v.dirf & kDirfF0 ? 1u : 0u) | ((v.dirf & 0x0Fu) << 1);
}

bool LoconetDriver::HasOwnTraffic(uint8_t slot) const {
    auto mine = [&](const Outgoing& o) {
        uint8_t op = o.frame.Opcode();
        return (op == opcode::kLocoSpeed || op == opcode::kLocoDirf) && o.frame.bytes[1] == slot;
    };
    if (flight_ && flight_->phase == Phase::Echo && mine(flight_->out)) return true;
    return std::any_of(queue_.begin(), queue_.end(), mine);
}

uint8_t LoconetDriver::Dirf(bool reverse, uint32_t functions) const {
    bool bit = reverse != options_.invertDirection;
    return static_cast<uint8_t>((bit ? kDirfReverse : 0) | (functions & 1 ? kDirfF0 : 0) |
                                ((functions >> 1) & 0x0F));
}

bool LoconetDriver::ReverseOf(uint8_t dirf) const {
    return ((dirf & kDirfReverse) != 0) != options_.invertDirection;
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
            SendWanted(loco, now);
            return;
        case Stage::None:
        case Stage::Refused:
            loco.stage = Stage::Requesting;
            loco.attempts = 1;
            Queue(Make(RequestLocoAddress{address}, Purpose::Request, address));
            return;
        case Stage::Requesting:
        case Stage::Moving:
            return;  // sent once the slot is ours
    }
}

void LoconetDriver::RefreshLoco(DriverHost& host, uint32_t address, Millis now) {
    if (address == 0 || address > kMaxLocoAddress) return;
    if (locos_[address].stage != Stage::None) return;
    Drive(address, now);  // nothing is pending: the slot is taken, nothing more sent
    TrySend(host, now);
}

void LoconetDriver::SendWanted(Loco& loco, Millis now) {
    bool reverse = loco.reverse;
    if (loco.speedPending && loco.wantSpeed != 0) reverse = loco.wantSpeed < 0;
    uint32_t functions = loco.functionsPending ? loco.wantFunctions : loco.functions;
    // Direction and F0..F4 travel together; the direction goes before the new speed.
    if (reverse != loco.reverse || loco.functionsPending)
        Queue(Make(LocoDirf{loco.slot, Dirf(reverse, functions)}));
    if (loco.speedPending) {
        loco.speedByte = SpeedByte(loco.wantSpeed);
        Queue(Make(LocoSpeed{loco.slot, loco.speedByte}));
        loco.lastSpeedAt = now;
    }
    loco.reverse = reverse;
    loco.functions = functions;
    loco.speedPending = false;
    loco.functionsPending = false;
}

void LoconetDriver::OnSlotAnswer(DriverHost& host, uint32_t address, const SlotData& d) {
    Loco& loco = locos_[address];
    if (loco.stage != Stage::Requesting) return;
    if ((d.stat1 & kConsistUp) != 0) {
        // A consist member is driven through the consist's top slot.
        FailLoco(host, address, kRefusedNoCode);
        return;
    }
    if ((d.stat1 & kStatusMask) == kStatusInUse) {
        // Another throttle holds it; it is not taken away from it.
        FailLoco(host, address, kRefusedNoCode);
        return;
    }
    if (closing_) {
        loco.stage = Stage::None;
        return;
    }
    loco.slot = d.slot;
    loco.stat1 = d.stat1;
    loco.stage = Stage::Moving;
    QueueFront(Make(MoveSlots{d.slot, d.slot}, Purpose::NullMove, address));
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
            QueueFront(Make(RequestLocoAddress{address}, Purpose::Request, address));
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
    loco.functions = (d.dirf & kDirfF0 ? 1u : 0u) | ((d.dirf & 0x0Fu) << 1);
    loco.lastSpeedAt = now;
    if (closing_) {
        Queue(Make(SlotStatus{d.slot, static_cast<uint8_t>((d.stat1 & ~kStatusMask) | kStatusCommon)}));
        loco.stage = Stage::None;
        return;
    }
    SendWanted(loco, now);
}

void LoconetDriver::FailLoco(DriverHost& host, uint32_t address, uint32_t status) {
    Loco& loco = locos_[address];
    loco.stage = Stage::Refused;
    loco.speedPending = false;
    loco.functionsPending = false;
    host.ReportFailure(status);
    // The image goes back to what the net last said about this loco.
    for (uint8_t s = kFirstLocoSlot; s <= kLastLocoSlot; ++s) {
        const SlotView& v = slots_[s];
        if (v.known && v.address == address) {
            ShowLoco(host, address, v);
            return;
        }
    }
    if (address <= kMaxLocoAddress) host.Image().locos[address] = LocoImage{};
}

void LoconetDriver::KeepAlive(Millis now) {
    for (auto& [address, loco] : locos_) {
        if (loco.stage != Stage::Owned || now < loco.lastSpeedAt + options_.keepAlive) continue;
        if (HasOwnTraffic(loco.slot)) continue;
        // The station purges a slot it has not heard from for a while.
        Outgoing out = Make(LocoSpeed{loco.slot, loco.speedByte});
        out.monitoring = true;
        Queue(out);
        loco.lastSpeedAt = now;
    }
}

// A quiet net says nothing: a slot read now and then shows that the station still answers,
// and whether the slot of a loco we drive still holds it.
void LoconetDriver::CheckNet(Millis now) {
    if (options_.checkInterval == 0 || now < lastCheckAt_ + options_.checkInterval) return;
    lastCheckAt_ = now;
    if (flight_ || !queue_.empty()) return;  // our own traffic is echoed: the net is heard
    uint8_t slot = kOpenSlot;
    for (const auto& [address, loco] : locos_)
        if (loco.stage == Stage::Owned) {
            slot = loco.slot;
            break;
        }
    Outgoing out = Make(RequestSlotData{slot});
    out.monitoring = true;
    Queue(out);
}

// --- turnouts ---

void LoconetDriver::RunTurnouts(Millis now) {
    if (activeSwitch_) {
        ActiveSwitch& a = *activeSwitch_;
        if (a.offAt != 0 && !a.offQueued && now >= a.offAt) {
            Queue(Make(SwitchRequest{a.job.number, !a.job.thrown, false, false}, Purpose::Switch,
                       a.job.number));
            a.offQueued = true;
        }
        return;
    }
    if (turnouts_.empty() || now < nextSwitchAt_ || openState_ != OpenState::Ready) return;
    // One turnout at a time: its on, its off, a pause, then the next.
    ActiveSwitch a;
    a.job = turnouts_.front();
    turnouts_.pop_front();
    Queue(Make(SwitchRequest{a.job.number, !a.job.thrown, true, false}, Purpose::Switch, a.job.number));
    activeSwitch_ = a;
}

void LoconetDriver::OnSwitchEcho(DriverHost& host, const SwitchRequest& r, Millis now) {
    if (!activeSwitch_ || activeSwitch_->job.number != r.number) return;
    ActiveSwitch& a = *activeSwitch_;
    if (r.on) {
        bool queuedAgain = std::any_of(turnouts_.begin(), turnouts_.end(),
                                       [&](const TurnoutJob& j) { return j.number == r.number; });
        // Our own command went out: the image shows it as set from here.
        if (!queuedAgain)
            host.Image().turnouts[r.number] = static_cast<uint8_t>(2 | (a.job.thrown ? 1 : 0));
        a.offAt = std::max<Millis>(now + a.job.onTime, 1);
    } else {
        activeSwitch_.reset();
        nextSwitchAt_ = now + options_.switchSpacing;
    }
}

// --- registry ---

DriverChoice MakeLoconetDriver(DeviceKind device) {
    DriverOptions options;
    options.checkInterval = 500;  // a slot read costs about 2 % of the line at this pace
    options.openBound = 1800;
    LineSettings line;
    line.baud = 57600;
    line.dataBits = 8;
    line.parity = 'N';
    line.stopBits = 1;
    switch (device) {
        case DeviceKind::Com:
            // MS100: powered from RTS, DTR low, no handshake; the LocoNet rate as a PC UART
            // makes it (115200 / 7).
            options.interface = Interface::Ms100;
            line.baud = 16457;
            line.ctsHandshake = false;
            line.rts = LineSettings::ModemLine::On;
            line.dtr = LineSettings::ModemLine::Off;
            break;
        case DeviceKind::Usb:
        case DeviceKind::Ama:
            options.interface = Interface::LocoBuffer;
            line.ctsHandshake = true;
            break;
        case DeviceKind::Acm:
            options.interface = Interface::Pr3;
            line.ctsHandshake = true;
            break;
        case DeviceKind::Pts:
        case DeviceKind::Sim:
            // A pseudo-terminal or socket has no modem lines to hand-shake with.
            options.interface = Interface::LocoBuffer;
            line.ctsHandshake = false;
            break;
    }
    return {std::make_unique<LoconetDriver>(options), line};
}

}  // namespace tamo::loconet
