// The XpressNet session on top of the codec.
#include "xpressnet/xpressnet_driver.h"

#include <algorithm>
#include <cstdlib>

#include "tamo.h"

namespace tamo::xpressnet {

namespace {

constexpr uint32_t kFunctionMask = kAllFunctions;
// How many requests the driver takes from the channel's queue ahead of the line: the rest
// waits there, where newer commands replace older ones and a close counts what never went out.
constexpr size_t kRequestsAhead = 8;

template <class T>
const T* As(const Message& m) {
    return std::get_if<T>(&m);
}

std::string RateList(const std::vector<ProbeStep>& steps) {
    std::string text;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) text += i + 1 == steps.size() ? " or " : ", ";
        text += std::to_string(steps[i].baud);
        if (steps[i].prefixed) text += " (LI-USB)";
    }
    return text + " baud";
}

}  // namespace

std::vector<ProbeStep> ProbeOrder(DeviceKind device) {
    std::vector<ProbeStep> steps;
    if (device == DeviceKind::Usb || device == DeviceKind::Acm)
        steps.push_back({57600, true, "LI-USB", false});
    // An RS-232 interface on a serial port or behind a USB adapter; a pseudo-terminal and the
    // simulated station have no modem lines.
    bool cts = device != DeviceKind::Pts && device != DeviceKind::Sim;
    steps.push_back({19200, false, "LI101F/LI100F", cts});
    steps.push_back({9600, false, "LI100", cts});
    steps.push_back({38400, false, "LI101F", cts});
    steps.push_back({57600, false, "LI101F", cts});
    steps.push_back({115200, false, "LI101F", cts});
    return steps;
}

XpressnetDriver::XpressnetDriver(DriverOptions options)
    : DriverBase(kLimits.WithLongestOnTime(options.pulses.longestOnTime)),
      options_(std::move(options)),
      exchange_(options_.exchange),
      pulses_(Pulses(options_)) {
    if (options_.probe.empty()) options_.probe = ProbeOrder(DeviceKind::Com);
}

std::optional<ProbeStep> XpressnetDriver::Found() const {
    if (!Ready()) return std::nullopt;
    return options_.probe[probeIndex_];
}

bool XpressnetDriver::Prefixed() const {
    return options_.probe[probeIndex_].prefixed;
}

// --- open: the probe ---

void XpressnetDriver::Start(DriverHost& host, Millis now) {
    probeIndex_ = 0;
    probeStartedAt_ = now;
    BeginProbeStep(host, now);
}

void XpressnetDriver::BeginProbeStep(DriverHost& host, Millis now) {
    const ProbeStep& step = options_.probe[probeIndex_];
    host.SetLineRate(step.baud);
    host.SetHandshake(step.cts);
    // Whatever half frame came at the old rate is garbage at the new one.
    CountDropped(host, framer_.DroppedBytes());
    framer_ = Framer(step.prefixed);
    FramerReplaced();
    probeLog_.push_back({step, now, now, false});
    probeDeadline_ = now + options_.probeStep;
    host.Write(OnWire(Encode(StatusRequest{}), step.prefixed).View());
    lastSentAt_ = now;
}

void XpressnetDriver::NextProbeStep(DriverHost& host, Millis now) {
    probeLog_.back().ended = now;
    if (now + options_.probeStep <= probeStartedAt_ + options_.probeBound) {
        probeIndex_ = (probeIndex_ + 1) % options_.probe.size();
        BeginProbeStep(host, now);
        return;
    }
    std::string text = "no Lenz interface answers at " + RateList(options_.probe);
    if (interfaceHeardAt_)
        text += "; the interface at " + std::to_string(*interfaceHeardAt_) +
                " baud answered, but not its command station";
    Fail(TAMO_E_NO_RESPONSE, text);
}

void XpressnetDriver::OnProbeFrame(DriverHost& host, const Message& m, Millis now) {
    if (const StatusReply* s = As<StatusReply>(m)) {
        probeLog_.back().ended = now;
        probeLog_.back().answered = true;
        ApplyStatus(host, s->status);
        MarkReady();
        return;
    }
    if (SourceOf(m) == Source::Interface) interfaceHeardAt_ = options_.probe[probeIndex_].baud;
}

void XpressnetDriver::OnFailed() {
    exchange_.Clear();
    powerWaiting_ = 0;
}

// --- close ---

void XpressnetDriver::BeginClose(DriverHost& host, Millis now) {
    closing_ = true;
    // Polls are of no use any more; commands and the offs of the pulses still go out, the
    // offs within one on-time.
    exchange_.Drop([](const tamo::Request& r) { return r.monitoring; });
    pulses_.Hurry(now + options_.pulses.defaultOnTime);
    TrySend(host, now);
}

bool XpressnetDriver::Closed() const {
    return closing_ && exchange_.Idle() && pulses_.Idle();
}

// Turnouts not yet switched on stay as they are; the outputs on get their offs, due at once.
void XpressnetDriver::OffsOnly(DriverHost& host, Millis now) {
    DropWaiting(pulses_, host);
    pulses_.Hurry(now);
    TrySend(host, now);
}

// --- commands ---

bool XpressnetDriver::CanAccept() const {
    return CanAcceptLane(Lane::Turnout);
}

// A locomotive or power command goes ahead of the turnouts the pulses still hold.
bool XpressnetDriver::CanAcceptLane(Lane lane) const {
    return exchange_.Waiting() < kRequestsAhead && (lane != Lane::Turnout || pulses_.CanTake());
}

void XpressnetDriver::ExecuteLoco(DriverHost& host, const Command& c, Millis now) {
    Loco& loco = locos_[c.target];
    loco.commandAt = now;
    // A command still waiting for the read is replaced by the newer one: it never goes out.
    if (c.kind == Command::Kind::LocSpeed) {
        if (loco.speed) host.CountPurged(1);
        loco.speed = c.value;
    } else {
        if (loco.functions) host.CountPurged(1);
        loco.functions = static_cast<uint32_t>(c.value) & kFunctionMask;
    }
    DriveLoco(c.target);
}

void XpressnetDriver::Execute(DriverHost& host, const Command& c, Millis now) {
    switch (c.kind) {
        case Command::Kind::Go: {
            tamo::Request r = Make(ResumeOperations{}, Expect::Power, 0, Counts::Command);
            r.command = c;
            Queue(std::move(r));
            // The offs kept over the power-off go right after it, before any other turnout.
            pulses_.PowerOn();
            break;
        }
        case Command::Kind::Stop: {
            // Track power off goes before whatever waits.
            tamo::Request r = Make(TrackPowerOff{}, Expect::Power, 0, Counts::Command);
            r.command = c;
            Queue(std::move(r), true);
            // The ons not yet sent are dropped; the outputs that may be on get their offs
            // once the power is back.
            PowerOffDropping(pulses_, host);
            break;
        }
        case Command::Kind::LocSpeed:
        case Command::Kind::LocFunction:
            ExecuteLoco(host, c, now);
            break;
        case Command::Kind::Turnout:
            host.CountPurged(pulses_.Take(c, now));
            ownUntil_[c.target] = kNever;
            break;
        case Command::Kind::EnableSensorGroup: {
            // The first screen shows the inputs as they are; broadcasts keep them so.
            uint8_t address = static_cast<uint8_t>(c.target - 1);
            for (bool upper : {false, true}) {
                Queue(Make(AccessoryInfoRequest{address, upper}, Expect::Accessory,
                           static_cast<uint32_t>(address) * 2 + (upper ? 1 : 0),
                           upper ? Counts::None : Counts::Command));
            }
            break;
        }
    }
    TrySend(host, now);
    CountPurged(host);
}

// --- locomotives ---

void XpressnetDriver::DriveLoco(uint32_t address) {
    Loco& loco = locos_[address];
    // Read first: a function key must not stop, nor a throttle reverse, a train driven
    // elsewhere, and the screen should show what the station has.
    if (!loco.known) {
        if (!loco.reading) ReadLoco(address, loco, false);
        return;
    }
    SendLoco(address, loco);
}

void XpressnetDriver::ReadLoco(uint32_t address, Loco& loco, bool monitoring) {
    loco.reading = true;
    Queue(Make(LocoInfoRequest{address}, Expect::Info, address,
               monitoring ? Counts::Monitoring : Counts::None));
}

void XpressnetDriver::SendLoco(uint32_t address, Loco& loco) {
    auto command = [&](const Message& m, uint64_t kind) {
        tamo::Request r = Make(m, Expect::Sent, address, Counts::Command);
        r.key = KeyOf(static_cast<uint32_t>(kind), address);
        r.value = loco.commandAt;
        r.command = kind == 1 ? Command{Command::Kind::LocSpeed, address, *loco.speed, 0}
                              : Command{Command::Kind::LocFunction, address,
                                        static_cast<int32_t>(*loco.functions), 0};
        Queue(std::move(r));
    };
    if (loco.speed) {
        int32_t v = *loco.speed;
        if (v != 0) loco.forward = v > 0;
        // In the mode the station keeps for the loco (read before its first use), so that its
        // handsets and its decoder go on in the same steps.
        uint8_t step = StepOfSpeed(loco.steps, std::abs(v));
        command(LocoSpeed{address, loco.steps, loco.forward, step}, 1);
    }
    if (loco.functions) command(LocoFunctions{address, *loco.functions}, 2);
    // Our command takes the locomotive back.
    if (loco.speed || loco.functions) loco.elsewhere = false;
    loco.speed.reset();
    loco.functions.reset();
}

void XpressnetDriver::OnInfo(DriverHost& host, uint32_t address, const LocoInfo& info, Millis now) {
    Loco& loco = locos_[address];
    loco.known = true;
    reports_.LocoRead(host.Image(), address);
    loco.reading = false;
    loco.steps = info.steps;
    loco.elsewhere = info.elsewhere;
    loco.pollAt = now + options_.takenOverPoll;
    StateImage& image = host.Image();
    // What the program is about to send wins over what the station said before it.
    if (!loco.speed) {
        loco.forward = info.forward;
        int32_t shown = image.locos[address].speed;
        // A speed shown that the station has as the same step stays as the program gave it.
        bool same =
            StepOfSpeed(info.steps, std::abs(shown)) == (info.step == kEmergency ? 0 : info.step) &&
            (shown == 0 || (shown > 0) == info.forward);
        int32_t m = SpeedOfStep(info.steps, info.step);
        if (!same) reports_.LocoSpeed(image, address, info.forward ? m : -m);
    }
    if (!loco.functions)
        reports_.Loco(image, address, image.locos[address].speed, info.functions, kFunctionMask);
    SendLoco(address, loco);
}

void XpressnetDriver::RefreshLoco(DriverHost& host, uint32_t address, Millis now) {
    if (address == 0 || address > Limits().lastLoco) return;
    Loco& loco = locos_[address];
    if (loco.known || loco.reading) return;
    // Only read: the image then shows what the station has, and nothing moves.
    ReadLoco(address, loco, true);
    TrySend(host, now);
}

void XpressnetDriver::WatchTurnouts(DriverHost& host, uint32_t first, uint32_t last, Millis now) {
    accessoryReads_.Watch(first, last);
    TrySend(host, now);
}

void XpressnetDriver::PollTakenOver(Millis now) {
    for (auto& [address, loco] : locos_) {
        if (!loco.elsewhere || loco.reading || now < loco.pollAt) continue;
        ReadLoco(address, loco, true);
    }
}

// --- turnouts ---

PulseOptions XpressnetDriver::Pulses(const DriverOptions& o) {
    PulseOptions p = o.pulses;
    p.resends = o.exchange.busyRetries;
    p.staleBound = o.exchange.staleBound;
    return p;
}

bool XpressnetDriver::OwnTurnoutTraffic(uint32_t number, Millis now) const {
    auto it = ownUntil_.find(number);
    return it != ownUntil_.end() && now < it->second;
}

PulseStep XpressnetDriver::StepOf(const tamo::Request& r) {
    bool on = static_cast<Expect>(r.kind) == Expect::PulseOn;
    return CarriedStep(r, on ? PulseStep::Kind::On : PulseStep::Kind::Off);
}

std::optional<tamo::Request> XpressnetDriver::NextAccessory(Millis now) {
    std::optional<PulseStep> step = pulses_.Next(now);
    if (!step) return std::nullopt;
    bool on = step->kind == PulseStep::Kind::On;
    // The on of a command is the command going out; its off and every resend are not.
    Counts counts = on && step->attempts == 0 ? Counts::Command : Counts::None;
    tamo::Request r = Make(AccessoryOperation{step->number, step->thrown, on},
                           on ? Expect::PulseOn : Expect::PulseOff, step->number, counts);
    CarryStep(r, *step);
    pulses_.Sent(*step, now);
    // What the station says about this turnout is old until the message has been on the rails.
    Millis railed = now + (options_.pulses.queueDepth + 1) * options_.pulses.spacing;
    ownUntil_[step->number] = on ? kNever : railed;
    return r;
}

void XpressnetDriver::OnAccessoryBusy(DriverHost& host, Millis now) {
    PulseStep step = StepOf(Finish());
    // Dropped or refused, the turnout shows as the station has it.
    if (RetryBusy(pulses_, host, step, now, options_.exchange.busyPause, kRefusedBusy) !=
        BusyOutcome::Again)
        ownUntil_.erase(step.number);
    TrySend(host, now);
}

void XpressnetDriver::OnAccessoryLost(const tamo::Request& r, Millis now) {
    // No answer to an on: the station may have it all the same, so its off goes out.
    if (static_cast<Expect>(r.kind) != Expect::PulseOn) return;
    PulseStep step = StepOf(r);
    pulses_.Started(step.number, now);
    ownUntil_[step.number] =
        now + step.onTime + (options_.pulses.queueDepth + 1) * options_.pulses.spacing;
}

// --- sending ---

tamo::Request XpressnetDriver::Make(const Message& m, Expect expect, uint32_t target,
                                    Counts counts) {
    tamo::Request r;
    WireBytes w = OnWire(Encode(m), Prefixed());
    r.bytes.assign(w.bytes.begin(), w.bytes.begin() + w.size);
    r.kind = static_cast<uint32_t>(expect);
    r.target = target;
    r.commands = counts == Counts::Command ? 1 : 0;
    r.monitoring = counts == Counts::Monitoring;
    return r;
}

void XpressnetDriver::Queue(tamo::Request r, bool front) {
    // A newer speed or function group for a locomotive replaces one that has not gone out.
    if (r.key != 0) {
        uint64_t key = r.key;
        toPurge_ += static_cast<uint32_t>(
            exchange_.Drop([&](const tamo::Request& q) { return q.key == key; }));
    }
    if (static_cast<Expect>(r.kind) == Expect::Power) ++powerWaiting_;
    exchange_.Submit(std::move(r), front);
}

void XpressnetDriver::TrySend(DriverHost& host, Millis now) {
    if (!Ready() || restarted_) return;
    // A locomotive command that waited through a silence is not sent late.
    if (silent_) {
        size_t stale = exchange_.Drop([&](const tamo::Request& r) {
            return r.key != 0 && now >= r.value + options_.exchange.staleBound;
        });
        if (stale != 0) {
            host.CountPurged(static_cast<uint32_t>(stale));
            host.ReportFailure(TAMO_E_NO_RESPONSE);
        }
    }
    // The switches shown are read one pair of a group at a time, only on an idle line: every
    // command of the program goes first.
    if (!closing_ && accessoryReads_.Pending() && exchange_.Idle() && pulses_.Idle() &&
        powerWaiting_ == 0) {
        // A request tells one nibble of a group: two turnouts (target 2 * group + upper).
        uint32_t target = (accessoryReads_.Take() - 1) / 2;
        Queue(Make(AccessoryInfoRequest{static_cast<uint8_t>(target / 2), (target & 1) != 0},
                   Expect::Accessory, target, Counts::Monitoring));
    }
    // The pulses go when the line is free, before anything waiting but a power command.
    if (!exchange_.InFlight() && powerWaiting_ == 0) {
        if (std::optional<tamo::Request> r = NextAccessory(now))
            exchange_.Submit(std::move(*r), true);
    }
    bool idle = !exchange_.InFlight();
    exchange_.Pump(host, now);
    // One request in flight: what Pump sent, if anything, is the oldest. A power command
    // sent for the first time no longer waits.
    if (idle && exchange_.InFlight() &&
        static_cast<Expect>(exchange_.Oldest().kind) == Expect::Power &&
        exchange_.Oldest().attempts == 1 && powerWaiting_ > 0)
        --powerWaiting_;
    if (idle && exchange_.InFlight()) {
        lastSentAt_ = now;
        graceUntil_ = 0;
    }
}

tamo::Request XpressnetDriver::Finish() {
    tamo::Request r = exchange_.Finish();
    graceUntil_ = 0;
    return r;
}

void XpressnetDriver::CountPurged(DriverHost& host) {
    if (toPurge_ != 0) host.CountPurged(toPurge_);
    toPurge_ = 0;
}

void XpressnetDriver::Complete(DriverHost& host, Millis now) {
    Finish();
    TrySend(host, now);
}

void XpressnetDriver::FailFlight(DriverHost& host, uint32_t status, Millis now) {
    Failed(host, Finish(), status, now);
    TrySend(host, now);
}

void XpressnetDriver::Failed(DriverHost& host, const tamo::Request& r, uint32_t status,
                             Millis now) {
    OnAccessoryLost(r, now);
    if (static_cast<Expect>(r.kind) == Expect::Info) {
        // Nothing known about the locomotive: send what the program asked for after all.
        Loco& loco = locos_[r.target];
        loco.reading = false;
        loco.known = true;
        SendLoco(r.target, loco);
    }
    if (r.monitoring) return;
    // A command the station did not take: its image goes back to what the station has.
    if (r.commands != 0 && static_cast<Expect>(r.kind) != Expect::PulseOn &&
        static_cast<Expect>(r.kind) != Expect::Accessory)
        host.ReportRefusal(r.command, status);
    else
        host.ReportFailure(status);
}

// The same request again at once, while it has been sent fewer than sends times.
void XpressnetDriver::ResendNow(DriverHost& host, Millis now, uint32_t sends, uint32_t status) {
    if (exchange_.Oldest().attempts >= sends) {
        FailFlight(host, status, now);
        return;
    }
    exchange_.ResendOldest(host, now);
    lastSentAt_ = now;
}

// The same request again after the exchange's pause ("busy", a full buffer).
void XpressnetDriver::ResendLater(DriverHost& host, Millis now, uint32_t status) {
    tamo::Request r = Finish();
    if (exchange_.Busy(r, now) == Exchange::Retry::GaveUp) Failed(host, r, status, now);
    TrySend(host, now);
}

void XpressnetDriver::CheckFlight(DriverHost& host, Millis now) {
    if (!exchange_.InFlight()) return;
    if (graceUntil_ != 0 && now >= graceUntil_) {
        Complete(host, now);
        return;
    }
    if (!exchange_.Overdue(now)) return;
    // While the station is silent one send each is enough to find out it still is.
    if (exchange_.Oldest().attempts < (silent_ ? 1u : options_.sendAttempts)) {
        exchange_.ResendOldest(host, now);
        lastSentAt_ = now;
        return;
    }
    // No answer however often asked: the station is silent until it says something again.
    silent_ = true;
    FailFlight(host, TAMO_E_NO_RESPONSE, now);
}

// --- receiving ---

void XpressnetDriver::Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) {
    for (uint8_t b : bytes) {
        lastByteAt_ = now;
        for (auto r = framer_.Push(b); r; r = framer_.Next()) HandleFrame(host, *r, now);
    }
    CountDropped(host, framer_.DroppedBytes());
    TrySend(host, now);
    CountPurged(host);
}

void XpressnetDriver::HandleFrame(DriverHost& host, const Framer::Result& r, Millis now) {
    std::optional<Message> m = Decode(r.frame.View(), From::Interface);
    if (!m) return;
    if (Pending()) {
        OnProbeFrame(host, *m, now);
        return;
    }
    if (!Ready()) return;
    Heard(now);
    silent_ = false;
    Track(host, *m, now);
    if (exchange_.InFlight()) Match(host, *m, r.unsolicited, now);
}

void XpressnetDriver::Match(DriverHost& host, const Message& m, bool unsolicited, Millis now) {
    const tamo::Request& f = exchange_.Oldest();
    const Expect expect = static_cast<Expect>(f.kind);
    const bool pulse = expect == Expect::PulseOn || expect == Expect::PulseOff;
    // A power broadcast may stand for the answer to a power command.
    const StationMessage* s = As<StationMessage>(m);
    if (s && SourceOf(m) == Source::Broadcast) {
        if (expect == Expect::Power && graceUntil_ == 0)
            graceUntil_ = now + options_.broadcastGrace;
        return;
    }
    // The LI-USB marks what nobody asked for; such a frame never answers a request. Only the
    // pair asked for may come either way (stations deliver it as a feedback broadcast), and
    // it says the same whichever it is.
    if (unsolicited && expect != Expect::Accessory) return;
    if (const InterfaceReply* li = As<InterfaceReply>(m)) {
        MatchInterface(host, li->code, now);
        return;
    }
    if (s) {
        if (s->code == cs::kBusy && pulse)
            OnAccessoryBusy(host, now);
        else if (s->code == cs::kBusy)
            ResendLater(host, now, kRefusedBusy);
        else if (s->code == cs::kTransferError)
            ResendNow(host, now, options_.sendAttempts + 1, TAMO_E_NO_RESPONSE);
        else if (s->code == cs::kNotSupported)
            FailFlight(host, kRefusedNotSupported, now);
        return;
    }
    if (As<EmergencyStopBroadcast>(m)) return;
    switch (expect) {
        case Expect::Status:
            if (As<StatusReply>(m)) Complete(host, now);
            return;
        case Expect::Info:
            if (const LocoInfo* info = As<LocoInfo>(m)) {
                uint32_t address = Finish().target;
                OnInfo(host, address, *info, now);
                TrySend(host, now);
            }
            return;
        case Expect::Accessory:
            if (const Feedback* fb = As<Feedback>(m)) {
                uint8_t address = static_cast<uint8_t>(f.target / 2);
                bool upper = (f.target & 1) != 0;
                for (uint8_t i = 0; i < fb->count; ++i)
                    if (fb->pairs[i].address == address && UpperNibble(fb->pairs[i]) == upper) {
                        Complete(host, now);
                        return;
                    }
            }
            return;
        case Expect::Sent:
        case Expect::Power:
        case Expect::PulseOn:
        case Expect::PulseOff:
            return;
    }
}

void XpressnetDriver::MatchInterface(DriverHost& host, uint8_t code, Millis now) {
    const tamo::Request& f = exchange_.Oldest();
    const Expect expect = static_cast<Expect>(f.kind);
    switch (code) {
        case li::kSent:
            // "Sent" completes the commands that get no answer of their own; for a request
            // that does, it is the LI passing it on, and the answer is still to come.
            if (expect == Expect::Status || expect == Expect::Info || expect == Expect::Accessory)
                return;
            if (expect == Expect::PulseOn) {
                // The station has the on: its on-time runs from now.
                PulseStep step = StepOf(f);
                pulses_.Started(step.number, now);
                ownUntil_[step.number] =
                    now + step.onTime + (options_.pulses.queueDepth + 1) * options_.pulses.spacing;
            }
            Complete(host, now);
            return;
        case li::kPcError:
        case li::kRetransmit:
        case li::kStationError:
            ResendNow(host, now, options_.sendAttempts + 1, TAMO_E_NO_RESPONSE);
            return;
        case li::kUnknownError:
            ResendNow(host, now, 2, TAMO_E_NO_RESPONSE);
            return;
        case li::kBufferOverflow:
        case li::kNoSlotForRequest:
        case li::kNoTimeSlot:
            ResendLater(host, now, TAMO_E_NO_RESPONSE);
            return;
        case li::kBadRequest:
            FailFlight(host, TAMO_E_NOT_SUPPORTED, now);
            return;
        default:
            return;
    }
}

// --- what the station says ---

void XpressnetDriver::SetPowerState(DriverHost& host, TrackState state) {
    reports_.Track(host.Image(), state);
    // Power given back at the station: the offs kept over the power-off can go.
    if (state == TrackState::Go) pulses_.PowerOn();
}

void XpressnetDriver::ApplyStatus(DriverHost& host, uint8_t status) {
    // Off before halt, halt before service mode: the two Stops cannot be one branch.
    if (status & status::kEmergencyOff)
        SetPowerState(host, TrackState::Stop);  // NOLINT(bugprone-branch-clone): order matters
    else if (status & status::kEmergencyStop)
        SetPowerState(host, TrackState::Halt);
    else if (status & (status::kServiceMode | status::kPoweringUp))
        SetPowerState(host, TrackState::Stop);
    else
        SetPowerState(host, TrackState::Go);
}

void XpressnetDriver::Track(DriverHost& host, const Message& m, Millis now) {
    if (const StationMessage* s = As<StationMessage>(m)) {
        if (s->code == cs::kNormalOperation)
            SetPowerState(host, TrackState::Go);
        else if (s->code == cs::kTrackPowerOff || s->code == cs::kServiceMode)
            SetPowerState(host, TrackState::Stop);
    } else if (As<EmergencyStopBroadcast>(m)) {
        SetPowerState(host, TrackState::Halt);
    } else if (const StatusReply* st = As<StatusReply>(m)) {
        ApplyStatus(host, st->status);
        // A station powering up after the open has restarted: it knows nothing of what this
        // driver set up, so a fresh open runs.
        if ((st->status & status::kPoweringUp) != 0 && !closing_ && !restarted_) {
            restarted_ = true;
            exchange_.Clear();
            host.ReportRestart();
        }
    } else if (const Feedback* f = As<Feedback>(m)) {
        TrackPairs(host, *f, now);
    } else if (const LocoTakenOver* t = As<LocoTakenOver>(m)) {
        auto it = locos_.find(t->address);
        if (it == locos_.end()) return;
        // Another device drives it now: read what it did, and keep reading while it does.
        Loco& loco = it->second;
        loco.elsewhere = true;
        loco.pollAt = now;
        if (!loco.reading) ReadLoco(t->address, loco, true);
    }
}

void XpressnetDriver::TrackPairs(DriverHost& host, const Feedback& f, Millis now) {
    StateImage& image = host.Image();
    for (uint8_t i = 0; i < f.count && i < kMaxPairs; ++i) {
        const AccessoryPair& p = f.pairs[i];
        switch (KindOf(p)) {
            case PairKind::Inputs: {
                uint32_t first = 8u * p.address + (UpperNibble(p) ? 5u : 1u);
                for (uint32_t bit = 0; bit < 4; ++bit)
                    reports_.SensorInput(image, first + bit, (p.data >> bit) & 1);
                break;
            }
            case PairKind::Turnouts:
            case PairKind::TurnoutsWithFeedback:
                TrackTurnoutPair(host, p, now);
                break;
            case PairKind::Reserved:
                break;
        }
    }
}

void XpressnetDriver::TrackTurnoutPair(DriverHost& host, const AccessoryPair& p, Millis now) {
    StateImage& image = host.Image();
    uint32_t numbers[2] = {FirstTurnoutOf(p), FirstTurnoutOf(p) + 1};
    uint8_t states[2] = {TurnoutStateOf(p, 0), TurnoutStateOf(p, 1)};
    auto known = [](uint8_t s) { return s == 1 || s == 2; };
    auto agrees = [&](int i) {
        return numbers[i] <= kMaxTurnouts &&
               (image.turnouts[numbers[i]] & 1) == (states[i] == 2 ? 1 : 0);
    };
    for (int i = 0; i < 2; ++i) {
        if (!known(states[i])) continue;
        int other = 1 - i;
        // A pair always tells both turnouts. While our own pulse for one of them is on its way
        // to the rails the station may still tell its old position; the report is about this
        // turnout only when the other one shows nothing new (a turnout not switched since the
        // station's power-up shows nothing new either).
        if (OwnTurnoutTraffic(numbers[i], now) &&
            (OwnTurnoutTraffic(numbers[other], now) || (known(states[other]) && !agrees(other))))
            continue;
        reports_.TurnoutSeen(image, numbers[i], states[i] == 2);
    }
}

// --- time ---

Millis XpressnetDriver::Tick(DriverHost& host, Millis now) {
    if (framer_.InFrame() && now >= lastByteAt_ + options_.quietFlush) {
        while (framer_.InFrame())
            for (auto r = framer_.Flush(); r; r = framer_.Next()) HandleFrame(host, *r, now);
        CountDropped(host, framer_.DroppedBytes());
    }
    if (Pending()) {
        if (now >= probeDeadline_) NextProbeStep(host, now);
        return Pending() ? std::max(probeDeadline_, now + 1) : now + 1;
    }
    if (!Ready()) return kNever;
    CheckFlight(host, now);
    if (!closing_) {
        PollTakenOver(now);
        if (exchange_.Idle() && pulses_.Idle() && now >= lastSentAt_ + options_.checkInterval) {
            // A quiet line says nothing: the status now and then shows that the station still
            // answers (and keeps the LAN interface, which hangs up after a minute, connected).
            Queue(Make(StatusRequest{}, Expect::Status, 0, Counts::Monitoring));
        }
    }
    TrySend(host, now);
    CountPurged(host);

    // Only what has work wakes the driver: nothing by default.
    Millis next = exchange_.NextWake(now);
    if (graceUntil_ != 0) next = std::min(next, graceUntil_);
    if (framer_.InFrame()) next = std::min(next, lastByteAt_ + options_.quietFlush);
    if (!exchange_.InFlight()) next = std::min(next, pulses_.NextWake(now));
    for (const auto& [address, loco] : locos_)
        if (loco.elsewhere && !loco.reading) next = std::min(next, loco.pollAt);
    if (!closing_) next = std::min(next, lastSentAt_ + options_.checkInterval);
    return std::max(next, now + 1);
}

// --- registry ---

DriverChoice MakeXpressnetDriver(DeviceKind device) {
    DriverOptions options;
    options.probe = ProbeOrder(device);
    LineSettings line;
    line.baud = options.probe.front().baud;
    line.dataBits = 8;
    line.parity = 'N';
    line.stopBits = 1;
    // The handshake of the first interface tried; each probe step sets its own.
    line.ctsHandshake = options.probe.front().cts;
    line.rts = LineSettings::ModemLine::On;
    line.dtr = LineSettings::ModemLine::On;
    return {std::make_unique<XpressnetDriver>(options), line};
}

}  // namespace tamo::xpressnet
