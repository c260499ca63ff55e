// The LocoNet session on top of the codec and the core's exchange and turnout pulses: open and
// close, commands, sending with its echo, answers, time and what the net reports of power,
// switches and inputs. The slots and the locomotives in them are in loconet_slots.cpp.
#include "loconet/loconet_driver.h"

#include <algorithm>
#include <cstdlib>

#include "tamo.h"

namespace tamo::loconet {

namespace {

constexpr uint8_t kFunctionMask = 0x1F;

uint32_t RefusedBy(uint8_t answeredOpcode) {
    return TAMO_E_REFUSED + (answeredOpcode & 0x7F);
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

LoconetDriver::LoconetDriver(DriverOptions options)
    : DriverBase(kLimits.WithLongestOnTime(options.pulses.longestOnTime)),
      options_(options),
      exchange_(options.exchange),
      pulses_(options.pulses),
      reports_(kLimits.Image()) {}

// --- open and close ---

void LoconetDriver::Start(DriverHost& host, Millis now) {
    lastCheckAt_ = now;
    startedAt_ = now;
    if (options_.interface == Interface::Pr3) Send(InterfaceMode{kModeMs100}, kMode);
    Send(RequestSlotData{kOpenSlot}, kOpenRead);
    Pump(host, now);
}

bool LoconetDriver::AskAgainAtOpen(DriverHost& host, Millis now) {
    if (!Pending() || now + options_.exchange.answerTimeout > startedAt_ + options_.openBound)
        return false;
    Send(RequestSlotData{kOpenSlot}, kOpenRead, 0, 0, false, true);
    Pump(host, now);
    return true;
}

void LoconetDriver::BeginClose(DriverHost& host, Millis now) {
    closing_ = true;
    interrogationStep_ = kInterrogationSteps;
    // Held slots go back to common: the loco stays known to the station, others may take it.
    for (auto& [address, loco] : locos_) {
        if (loco.stage != Stage::Owned) continue;
        uint8_t stat1 = static_cast<uint8_t>((loco.stat1 & ~kStatusMask) | kStatusCommon);
        Send(SlotStatus{loco.slot, stat1});
        loco.stage = Stage::None;
    }
    Pump(host, now);
}

void LoconetDriver::OffsOnly(DriverHost& host, Millis now) {
    // Turnouts not yet begun stay as they are; those switched on get their offs.
    DropWaiting(pulses_, host);
    Pump(host, now);
}

bool LoconetDriver::Closed() const {
    return closing_ && exchange_.Idle() && pulses_.Idle();
}

// --- commands ---

bool LoconetDriver::CanAccept() const {
    return CanAcceptLane(Lane::Turnout);
}

// Locomotive and power messages go ahead of the switch messages the pulses still hold.
bool LoconetDriver::CanAcceptLane(Lane lane) const {
    return Ready() && !closing_ && exchange_.Waiting() < options_.acceptDepth &&
           (lane != Lane::Turnout || pulses_.CanTake());
}

void LoconetDriver::Execute(DriverHost& host, const Command& c, Millis now) {
    switch (c.kind) {
        case Command::Kind::Go:
            Send(PowerOn{}, kPlain, 0, 1, false, false, c);
            // The offs kept over the power-off go right after it, before any other switch.
            pulses_.PowerOn();
            break;
        case Command::Kind::Stop:
            // Power off is the way to stop everything: it goes before whatever waits. The
            // switches not yet sent are dropped; the outputs that may be on get their offs
            // once the power is back.
            Send(PowerOff{}, kPlain, 0, 1, false, true, c);
            PowerOffDropping(pulses_, host);
            break;
        case Command::Kind::LocSpeed:
        case Command::Kind::LocFunction: {
            Loco& loco = locos_[c.target];
            bool speed = c.kind == Command::Kind::LocSpeed;
            bool& pending = speed ? loco.speedPending : loco.functionsPending;
            if (pending) ++purged_;  // the newer one replaces it before it went out
            pending = true;
            if (speed)
                loco.wantSpeed = c.value;
            else
                loco.wantFunctions = static_cast<uint32_t>(c.value) & kFunctionMask;
            Drive(c.target, now);
            break;
        }
        case Command::Kind::Turnout:
            purged_ += pulses_.Take(c, now);
            break;
        case Command::Kind::EnableSensorGroup:
            // Nothing to send: inputs are reported as they change, and once by the
            // interrogation at open.
            ++purged_;
            break;
    }
    Pump(host, now);
}

// --- sending ---

void LoconetDriver::Send(const Message& message, uint32_t purpose, uint32_t target,
                         uint32_t commands, bool monitoring, bool front, const Command& carries) {
    Frame f = Encode(message);
    auto make = [&] {
        return Request{
            .bytes = {f.bytes.begin(), f.bytes.begin() + f.size},
            .kind = purpose,
            .target = target,
            .commands = commands,
            .monitoring = monitoring,
            .timeout = purpose == kMode ? options_.modeSettle : options_.exchange.answerTimeout,
            .command = carries};
    };
    // A newer speed or direction for a slot replaces one that has not gone out yet.
    uint8_t op = f.Opcode();
    if (op == opcode::kLocoSpeed || op == opcode::kLocoDirf) {
        auto same = [&](const Request& q) { return q.bytes[0] == op && q.bytes[1] == f.bytes[1]; };
        if (std::optional<Request> old = exchange_.Replace(same, make())) {
            purged_ += old->commands;
            return;
        }
    }
    exchange_.Submit(make(), front);
}

void LoconetDriver::Pump(DriverHost& host, Millis now) {
    host.CountPurged(purged_);
    purged_ = 0;
    if (Failed()) return;
    // Without carrier sense of its own, an MS100 must not start in the middle of a message.
    auto carrier = [&](const Request&, Millis at) {
        return options_.interface == Interface::Ms100 && framer_.InMessage() &&
               at < lastByteAt_ + options_.carrierWait;
    };
    exchange_.Pump(host, now, carrier);
    if (Ready() && exchange_.Idle()) SendPulses(now);
    if (Ready() && exchange_.Idle() && pulses_.Idle() && !closing_) SendStateRead();
    exchange_.Pump(host, now, carrier);
}

void LoconetDriver::WatchTurnouts(DriverHost& host, uint32_t first, uint32_t last, Millis now) {
    stateReads_.Watch(first, last);
    stateReadsMissed_ = 0;
    Pump(host, now);
}

// The next switch of the range, asked only while nothing else waits: commands go first.
void LoconetDriver::SendStateRead() {
    if (!stateReads_.Pending()) return;
    uint32_t number = stateReads_.Take();
    Send(SwitchStateRequest{number}, kSwitchState, number, 0, true);
}

// A switch message when the net is free and the pulses' pacing allows one.
void LoconetDriver::SendPulses(Millis now) {
    std::optional<PulseStep> step = pulses_.Next(now);
    if (!step) return;
    bool on = step->kind == PulseStep::Kind::On;
    Send(SwitchRequest{step->number, !step->thrown, on, false}, kSwitch, step->number,
         on && step->attempts == 0 ? 1 : 0);
    switchInFlight_ = step;
    pulses_.Sent(*step, now);
}

void LoconetDriver::Finish(DriverHost& host, Millis now) {
    Request done = exchange_.Finish();
    if (done.kind == kSwitch) switchInFlight_.reset();
    Pump(host, now);
}

void LoconetDriver::FailFlight(DriverHost& host, uint32_t status, Millis now) {
    Request out = exchange_.Finish();
    switch (out.kind) {
        case kOpenRead:
            // A refused read is asked again too, while the open's bound lasts.
            if (Pending() && !AskAgainAtOpen(host, now))
                Fail(TAMO_E_NO_RESPONSE, status == TAMO_E_NO_RESPONSE
                                             ? "the LocoNet interface does not echo what is sent"
                                             : "the interface refuses to put messages on the "
                                               "LocoNet");
            break;
        case kRequest:
        case kNullMove:
            FailLoco(host, out.target, status);
            break;
        case kSwitch:
            // An on that did not go is given up; an off goes again later all the same.
            if (switchInFlight_ && switchInFlight_->kind == PulseStep::Kind::On) {
                pulses_.Refused(switchInFlight_->number);
                host.ReportRefusal(CommandOf(*switchInFlight_), status);
            } else if (switchInFlight_) {
                pulses_.Again(*switchInFlight_, now + options_.pulses.spacing);
            } else {
                host.ReportFailure(status);
            }
            switchInFlight_.reset();
            break;
        case kMode:
            break;
        default:
            ForgetUnsent(out);
            // A command's message: its image goes back. A slot read or keep-alive of our own:
            // the line's state shows it, no control failed.
            if (out.commands != 0)
                host.ReportRefusal(out.command, status);
            else if (out.kind == kInterrogate || !out.monitoring)
                host.ReportFailure(status);
            break;
    }
    Pump(host, now);
}

void LoconetDriver::MessageRefused(DriverHost& host, std::span<const uint8_t> message,
                                   uint32_t status, Millis now) {
    // One message in flight: the refusal is of that one, echoed yet or not (a server may echo
    // a message before it finds it cannot send it). One finished already concerns no command
    // any more.
    if (exchange_.InFlight() && std::ranges::equal(message, exchange_.Oldest().bytes))
        FailFlight(host, status, now);
    else
        host.ReportFailure(status);
}

// --- receiving ---

void LoconetDriver::Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) {
    for (uint8_t b : bytes) {
        uint32_t faults = framer_.Faults();
        std::optional<Frame> frame = framer_.Push(b);
        lastByteAt_ = now;
        if (framer_.Faults() != faults && exchange_.InFlight() &&
            (exchange_.Oldest().value & kEchoed) == 0 && options_.interface == Interface::Ms100) {
            // A garbled message while ours should be coming back: a collision on the wire.
            if (exchange_.Oldest().attempts < options_.sendAttempts)
                exchange_.ResendOldest(host, now);
            else
                FailFlight(host, TAMO_E_NO_RESPONSE, now);
        }
        if (frame) HandleFrame(host, *frame, now);
    }
    CountDropped(host, framer_.DroppedBytes());
    Pump(host, now);
}

void LoconetDriver::HandleFrame(DriverHost& host, const Frame& frame, Millis now) {
    std::optional<Message> message = Decode(frame.View());
    if (!message) return;
    Heard(now);
    auto view = frame.View();
    bool echo = exchange_.InFlight() && (exchange_.Oldest().value & kEchoed) == 0 &&
                std::equal(view.begin(), view.end(), exchange_.Oldest().bytes.begin(),
                           exchange_.Oldest().bytes.end());
    Track(host, *message, now, echo);
    if (echo) {
        OnEcho(host, now);
    } else if (exchange_.InFlight() && (exchange_.Oldest().value & kEchoed) != 0) {
        MatchReply(host, *message, now);
        if (exchange_.InFlight()) exchange_.Oldest().value &= ~kFirstAfterEcho;
    }
}

void LoconetDriver::OnEcho(DriverHost& host, Millis now) {
    Request& f = exchange_.Oldest();
    if (f.kind == kPlain || f.kind == kMode) {
        Finish(host, now);
        return;
    }
    f.value = kEchoed | kFirstAfterEcho;
    bool switchMessage = f.kind == kSwitch || f.kind == kInterrogate;
    f.deadline = now + (switchMessage            ? options_.switchAckWindow
                        : f.kind == kSwitchState ? options_.switchStateTimeout
                                                 : options_.replyTimeout);
    if (f.kind != kSwitch || !switchInFlight_ || switchInFlight_->kind != PulseStep::Kind::On)
        return;
    // Our own command went out: the image shows it as set from here, and its on-time runs.
    uint32_t number = switchInFlight_->number;
    if (!pulses_.IsWaiting(number))
        reports_.TurnoutSet(host.Image(), number, switchInFlight_->thrown);
    pulses_.Started(number, now);
}

void LoconetDriver::MatchReply(DriverHost& host, const Message& m, Millis now) {
    const Request& f = exchange_.Oldest();
    const SlotData* data = As<SlotData>(m);
    if (data && data->write) data = nullptr;
    // A long acknowledge belongs to us only when it is the first message after our echo.
    auto lack = [&](uint8_t op) { return (f.value & kFirstAfterEcho) != 0 && IsLongAckFor(m, op); };
    switch (f.kind) {
        case kOpenRead:
            if ((data && data->slot == kOpenSlot) || lack(opcode::kRequestSlotData)) {
                MarkReady();
                interrogationStep_ = 0;
                interrogationAt_ = now;
                Finish(host, now);
            }
            return;
        case kRequest:
            MatchLocoReply(host, data, lack(opcode::kLocoAddress), now);
            return;
        case kNullMove:
            MatchLocoReply(host, data, lack(opcode::kMoveSlots), now);
            return;
        case kSwitch:
        case kInterrogate:
            MatchSwitchReply(host, lack(opcode::kSwitchRequest), now);
            return;
        case kSwitchState:
            if (lack(opcode::kSwitchState)) {
                // Bit 0x20 of the answer: closed (straight). 00 is the long acknowledge's
                // refusal, no position: the switch keeps what this program knows of it.
                const uint8_t code = As<LongAck>(m)->code;
                if (code != 0) reports_.TurnoutSeen(host.Image(), f.target, (code & 0x20) == 0);
                stateReadsMissed_ = 0;
                Finish(host, now);
            }
            return;
        default:
            return;
    }
}

// The answer to a slot request (the slot's data) or to the null move (the slot, now ours).
void LoconetDriver::MatchLocoReply(DriverHost& host, const SlotData* data, bool refused,
                                   Millis now) {
    const Request& f = exchange_.Oldest();
    uint32_t address = f.target;
    bool request = f.kind == kRequest;
    bool ours = false;
    if (data && request) {
        ours =
            data->address == address && data->slot >= kFirstLocoSlot && data->slot <= kLastLocoSlot;
    } else if (data) {
        auto it = locos_.find(address);
        ours = data->slot == (it != locos_.end() ? it->second.slot : 0);
    }
    if (!ours && !refused) return;
    exchange_.Finish();
    if (refused)
        FailLoco(host, address, RefusedBy(request ? opcode::kLocoAddress : opcode::kMoveSlots));
    else if (request)
        OnSlotAnswer(host, address, *data);
    else
        OnNullMoveAnswer(host, address, *data, now);
    Pump(host, now);
}

void LoconetDriver::MatchSwitchReply(DriverHost& host, bool busy, Millis now) {
    if (busy && exchange_.Oldest().kind == kSwitch && switchInFlight_) {
        // The station's switch queue is full: the same message again, at the pace.
        // The station is slower than the pacing thought: slower pacing, and a growing pause.
        PulseStep step = *switchInFlight_;
        exchange_.Finish();
        switchInFlight_.reset();
        RetryBusy(pulses_, host, step, now, options_.switchRetryPause,
                  RefusedBy(opcode::kSwitchRequest));
        Pump(host, now);
        return;
    }
    if (busy || (exchange_.Oldest().value & kFirstAfterEcho) != 0) Finish(host, now);
}

// --- time ---

void LoconetDriver::OnDeadline(DriverHost& host, Millis now) {
    const Request& f = exchange_.Oldest();
    if ((f.value & kEchoed) == 0) {
        if (f.kind == kMode)
            Finish(host, now);  // whether a PR3 echoes it is not known
        else if (f.attempts < options_.sendAttempts)
            exchange_.ResendOldest(host, now);
        else
            FailFlight(host, TAMO_E_NO_RESPONSE, now);
    } else if (f.kind == kSwitch || f.kind == kInterrogate) {
        Finish(host, now);
    } else if (f.kind == kSwitchState) {
        // No answer: the switch shows what this program knows of it.
        if (++stateReadsMissed_ >= options_.switchStatesMissed) stateReads_.Stop();
        Finish(host, now);
    } else if (f.kind == kOpenRead) {
        exchange_.Finish();
        if (!AskAgainAtOpen(host, now))
            Fail(TAMO_E_NO_RESPONSE, "no command station answers on the LocoNet");
    } else {
        FailFlight(host, TAMO_E_NO_RESPONSE, now);
    }
}

Millis LoconetDriver::Tick(DriverHost& host, Millis now) {
    if (exchange_.Overdue(now)) OnDeadline(host, now);
    if (Ready() && !closing_) {
        // The interrogation waits while switches are pulsed: on the rails it would hold up
        // an off behind it.
        if (interrogationStep_ < kInterrogationSteps && now >= interrogationAt_ && pulses_.Idle()) {
            Send(InterrogationRequest(interrogationStep_), kInterrogate, 0, 0, true);
            pulses_.Occupy(now);  // a switch message too: it takes a turn on the rails
            ++interrogationStep_;
            interrogationAt_ = now + options_.interrogationGap;
        }
        KeepAlive(now);
        CheckNet(now);
    }
    Pump(host, now);

    // Only what has work wakes the driver: nothing by default.
    Millis next = exchange_.NextWake(now);
    if (!exchange_.InFlight() && exchange_.Waiting() > 0) next = now + 1;  // a message on the wire
    if (interrogationStep_ < kInterrogationSteps && pulses_.Idle())
        next = std::min(next, interrogationAt_);
    if (Ready()) next = std::min(next, pulses_.NextWake(now));
    for (const auto& [address, loco] : locos_)
        if (loco.stage == Stage::Owned)
            next = std::min(next, loco.lastSpeedAt + options_.keepAlive);
    if (Ready() && !closing_ && options_.checkInterval != 0)
        next = std::min(next, lastCheckAt_ + options_.checkInterval);
    return std::max(next, now + 1);
}

// --- what the net says ---

void LoconetDriver::Track(DriverHost& host, const Message& m, Millis now, bool ownEcho) {
    StateImage& image = host.Image();
    if (As<PowerOn>(m)) {
        reports_.Track(image, TrackState::Go);
        pulses_.PowerOn();  // power given back on the net: the offs kept for it can go
    } else if (As<PowerOff>(m)) {
        reports_.Track(image, TrackState::Stop);
    } else if (As<Idle>(m)) {
        reports_.Track(image, TrackState::Halt);
    } else if (const SwitchRequest* r = As<SwitchRequest>(m)) {
        // Our own requests are put in the image when their on message is echoed; the off
        // message repeats the direction and must not undo a change made meanwhile elsewhere.
        if (!ownEcho && !IsInterrogationSwitch(r->number))
            reports_.TurnoutSeen(image, r->number, !r->closed);
    } else if (const SwitchReport* rep = As<SwitchReport>(m)) {
        if (!rep->inputLevel && rep->closedOn != rep->thrownOn)
            reports_.TurnoutSeen(image, rep->number, rep->thrownOn);
    } else if (const InputReport* in = As<InputReport>(m)) {
        reports_.SensorInput(image, in->sensor, in->high);  // above 1024: outside the groups
    } else {
        TrackLoco(host, m, now, ownEcho);
    }
}

// --- registry ---

DriverChoice MakeLoconetDriver(DeviceKind device) {
    DriverOptions options;
    // A slot read once a second keeps a quiet net within the silence bound (2 s) with room for
    // one lost answer, at about 1 % of the line.
    options.checkInterval = 1000;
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
