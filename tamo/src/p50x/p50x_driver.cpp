#include "p50x_driver.h"

#include <algorithm>

#include "tamo.h"

namespace tamo::p50x {

namespace {

constexpr uint32_t kGroupsPerModule = 2;
constexpr uint32_t kFifoWhenWarned = 12;  // the station warns (40) at about the 13th command

uint32_t ModuleOfGroup(uint32_t group) {
    return (group + 1) / kGroupsPerModule;
}

ExchangeOptions ExchangeFor(const P50xDriver::Options& o) {
    return {.windowBytes = o.windowBytes,
            .windowCount = 0,
            .answerTimeout = o.replyBound,
            .busyPause = o.retryPause,
            .busyRetries = o.retryLimit};
}

PulseOptions PulsesFor(const P50xDriver::Options& o) {
    return {.defaultOnTime = o.defaultOnTime,
            .longestOnTime = o.longestOnTime,
            .spacing = o.switchSpacing,
            .queueDepth = o.switchQueue,
            .maxOn = o.outputsOn,
            .resends = o.retryLimit};
}

constexpr ImageLimits kLimits{kLastTurnout, kMaxModule * 16, kMaxLocoAddress};

// The codec's framing in the framer's terms (the same three outcomes in the same order).
static_assert(static_cast<int>(Scan::Bad) == static_cast<int>(FrameCut::Scan::Bad));
FrameCut Cut(Framed f) {
    return {static_cast<FrameCut::Scan>(f.scan), f.length};
}

TrackState TrackOf(uint8_t statusBits) {
    if ((statusBits & kStatusPower) == 0) return TrackState::Stop;
    return (statusBits & kStatusHalt) ? TrackState::Halt : TrackState::Go;
}

Bytes Addressed(uint8_t opcode, uint32_t address) {
    return {opcode, static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8)};
}

}  // namespace

P50xDriver::P50xDriver() : P50xDriver(Options{}) {}

P50xDriver::P50xDriver(const Options& options)
    : options_(options),
      exchange_(ExchangeFor(options)),
      pulses_(PulsesFor(options)),
      reports_(kLimits),
      moduleRead_(kMaxModule + 1, false),
      locos_(kMaxLocoAddress + 1) {}

LineSettings P50xDriver::Line() {
    return {.baud = 19200, .dataBits = 8, .parity = 'N', .stopBits = 2, .ctsHandshake = true};
}

void P50xDriver::Fail(uint32_t code, std::string text) {
    phase_ = Phase::Failed;
    openState_ = OpenState::Failed;
    failureCode_ = code;
    failureText_ = std::move(text);
}

// --- the open ---

// Bare XNOP first. Two answer bytes are the P50 "read module 4" (P50 is on), a single 00 is
// P50X-only mode already, a single 'D' is the firmware download mode.
void P50xDriver::Start(DriverHost& host, Millis now) {
    rx_.TakeAll();
    openedAt_ = now;
    Ask(host, Phase::Probe, EncodeOpcode(kXNop), now);
}

void P50xDriver::Ask(DriverHost& host, Phase next, const Bytes& bytes, Millis now) {
    phase_ = next;
    host.Write(bytes);
    phaseDeadline_ = now + options_.replyBound;
}

void P50xDriver::Handshake(DriverHost& host, Millis now) {
    if (phase_ == Phase::Probe)
        ProbeAnswered(host, now);
    else if (phase_ == Phase::AskMixed || phase_ == Phase::EnterOnly)
        AsciiAnswered(host, now);
    else if (phase_ == Phase::Verify)
        VerifyAnswered(host, now);
    else if (phase_ == Phase::FirstStatus)
        FirstStatusAnswered(host, now);
}

void P50xDriver::ProbeAnswered(DriverHost& host, Millis now) {
    if (rx_.Size() >= 2) {
        // P50 is on beside P50X (mixed) or alone; ask in P50X which it is.
        rx_.Drop(host, rx_.Size() - 2);
        rx_.TakeAll();
        Ask(host, Phase::AskMixed, EncodeEmptyAscii(), now);
        return;
    }
    bool settled = !rx_.Empty() && now >= rx_.FirstByteAt() + options_.probeSettle;
    if (!settled) return;
    uint8_t b = rx_.TakeAll()[0];
    if (b == 'D') {
        Fail(TAMO_E_NO_RESPONSE,
             "the Intellibox is in firmware download mode; restart it before use");
    } else if (b == kOk) {
        Ask(host, Phase::FirstStatus, EncodeOpcode(kXStatus), now);
    } else if (++probeAttempts_ < 3) {
        host.CountGarbage(1);
        Ask(host, Phase::Probe, EncodeOpcode(kXNop), now);
    } else {
        host.CountGarbage(1);
        Fail(TAMO_E_NO_RESPONSE, "the station's answers are not those of an Intellibox");
    }
}

// "X" CR answered: P50X is on beside P50, so P50X-only mode is asked for; its answer in turn
// is checked with two bare XNOPs.
void P50xDriver::AsciiAnswered(DriverHost& host, Millis now) {
    if (FrameReply(ReplyKind::Ascii, rx_.Waiting()).scan != Scan::Complete) return;
    rx_.TakeAll();
    if (phase_ == Phase::AskMixed)
        Ask(host, Phase::EnterOnly, EncodeEnterP50XOnly(), now);
    else
        Ask(host, Phase::Verify, Bytes{kXNop, kXNop}, now);
}

// No waiting here for bytes that may follow: the status is asked at once (a bare opcode, only
// a read to P50), and any byte beyond its answer until settleUntil_ still shows that P50 reads
// the line.
void P50xDriver::VerifyAnswered(DriverHost& host, Millis now) {
    if (rx_.Size() < 2) return;
    std::span<const uint8_t> in = rx_.Waiting();
    bool ok = in.size() == 2 && in[0] == kOk && in[1] == kOk;
    settleUntil_ = rx_.FirstByteAt() + options_.probeSettle;
    if (!ok) {
        rx_.DropAll(host);
        Fail(TAMO_E_NO_RESPONSE, "the Intellibox did not switch to P50X-only mode");
        return;
    }
    rx_.TakeAll();
    Ask(host, Phase::FirstStatus, EncodeOpcode(kXStatus), now);
}

void P50xDriver::FirstStatusAnswered(DriverHost& host, Millis now) {
    Framed f = FrameReply(ReplyKind::XStatus, rx_.Waiting());
    if (f.scan != Scan::Complete) return;
    if (f.length < rx_.Size() && now < settleUntil_) {
        rx_.DropAll(host);
        Fail(TAMO_E_NO_RESPONSE, "the Intellibox did not switch to P50X-only mode");
        return;
    }
    uint8_t bits = rx_.Waiting()[0];
    std::vector<uint8_t> all = rx_.TakeAll();
    if (all.size() > f.length) host.CountGarbage(static_cast<uint32_t>(all.size() - f.length));
    BecomeReady(host, bits, now);
}

// The station answers in P50X-only mode: the caller may go on. The settings that only matter
// later go first on the running line; commands wait until their answers are in, since the
// scan range decides what a sensor group needs. XSensOff then has the station report every
// input that is on, as events.
void P50xDriver::BecomeReady(DriverHost& host, uint8_t statusBits, Millis now) {
    reports_.Track(host.Image(), TrackOf(statusBits));
    phase_ = Phase::Running;
    openState_ = OpenState::Ready;
    lastAnswerAt_ = now;
    nextPoll_ = now + options_.pollInterval;
    nextStatus_ = now + options_.statusInterval;
    // "RT 255": no long CTS hold after a power-off made at the station. Not essential: a
    // station without it only makes the wait after such a power-off longer.
    Submit(kSetup, EncodeNoCtsHold());
    // How many s88 half-modules the station reads; an old firmware without it keeps 16.
    Submit(kScanGet, Bytes{kX88PGet, 0x00});
    Submit(kSensOff, EncodeOpcode(kXSensOff));
}

bool P50xDriver::SetupOutstanding() const {
    return std::any_of(exchange_.Flying().begin(), exchange_.Flying().end(),
                       [](const Request& r) { return r.kind == kSetup || r.kind == kScanGet; });
}

Millis P50xDriver::TickOpen(DriverHost& host, Millis now) {
    if (!rx_.Empty()) Handshake(host, now);
    if (phase_ >= Phase::Running) return phase_ == Phase::Failed ? now + 1000 : now;
    if (now < phaseDeadline_) {
        Millis want = phaseDeadline_;
        if (!rx_.Empty()) want = std::min(want, rx_.FirstByteAt() + options_.probeSettle);
        return want;
    }
    if (phase_ == Phase::Probe && rx_.Empty() &&
        now + options_.replyBound <= openedAt_ + options_.probeBound) {
        // A slow station: ask again while the open's bound lasts.
        Ask(host, Phase::Probe, EncodeOpcode(kXNop), now);
        return phaseDeadline_;
    }
    if (phase_ == Phase::Probe) {
        Fail(TAMO_E_NO_RESPONSE,
             "the Intellibox does not answer at 19200 baud (check the cable, its power and its "
             "baud rate setting)");
    } else if (phase_ == Phase::AskMixed) {
        Fail(TAMO_E_NOT_SUPPORTED,
             "the Intellibox speaks only the 6050 protocol: enable P50X in its interface "
             "settings (P50X or P50 and P50X)");
    } else {
        Fail(TAMO_E_NO_RESPONSE, "the Intellibox stopped answering during the open");
    }
    return now + 1000;
}

// --- requests ---

void P50xDriver::Submit(uint32_t purpose, Bytes bytes, uint32_t target, uint32_t commands,
                        bool front) {
    Request r{.bytes = std::move(bytes), .kind = purpose, .target = target, .commands = commands};
    r.monitoring = purpose == kStatus || purpose == kEvent || purpose == kEvtSen ||
                   purpose == kEvtLok || purpose == kEvtTrn;
    // A newer command for the same target makes a retry of an older one pointless.
    if (purpose == kPower || purpose == kLoco || purpose == kFunctions)
        r.key = static_cast<uint64_t>(purpose) << 32 | target;
    exchange_.Submit(std::move(r), front);
}

void P50xDriver::StartPoll(Millis now) {
    nextPoll_ = now + options_.pollInterval;
    if (pollOutstanding_) return;  // the last one is still on its way
    pollOutstanding_ = true;
    if (now >= nextStatus_) {
        nextStatus_ = now + options_.statusInterval;
        Submit(kStatus, EncodeOpcode(kXStatus));
    }
    Submit(kEvent, EncodeOpcode(kXEvent));
}

void P50xDriver::Pump(DriverHost& host, Millis now) {
    if (phase_ != Phase::Running || now < settleUntil_) return;
    exchange_.Pump(host, now);
    SendPulses(host, now);
    if (!closing_ && now >= nextPoll_) StartPoll(now);
    exchange_.Pump(host, now);
}

// Turnout messages go when nothing else waits and the pulses' pacing allows one.
void P50xDriver::SendPulses(DriverHost& host, Millis now) {
    while (exchange_.Waiting() == 0 && exchange_.Fits(3)) {
        std::optional<PulseStep> step = pulses_.Next(now);
        if (!step) return;
        bool on = step->kind == PulseStep::Kind::On;
        Request r;
        r.bytes = EncodeTurnout(step->number, !step->thrown, on);
        r.kind = on ? kTurnoutOn : kTurnoutOff;
        r.target = step->number;
        r.value = step->onTime | static_cast<uint64_t>(step->attempts) << 32;
        r.commands = on && step->attempts == 0 ? 1 : 0;
        exchange_.Submit(std::move(r));
        pulses_.Sent(*step, now);
        exchange_.Pump(host, now);
    }
}

bool P50xDriver::CanAccept() const {
    return phase_ == Phase::Running && !closing_ && exchange_.Waiting() == 0 &&
           exchange_.BytesInFlight() < options_.windowBytes && !SetupOutstanding() &&
           pulses_.CanTake();
}

uint32_t P50xDriver::Validate(const Command& c) const {
    switch (c.kind) {
        case Command::Kind::Turnout:
            return c.target >= 1 && c.target <= kLastTurnout ? 0 : TAMO_E_RANGE;
        case Command::Kind::LocSpeed:
            return c.target <= kMaxLocoAddress ? 0 : TAMO_E_RANGE;
        case Command::Kind::LocFunction:
            if (c.target > kMaxLocoAddress) return TAMO_E_RANGE;
            return (static_cast<uint32_t>(c.value) & ~0x1Fu) == 0 ? 0 : TAMO_E_RANGE;
        case Command::Kind::EnableSensorGroup:
            return c.target >= 1 && ModuleOfGroup(c.target) <= kMaxModule ? 0 : TAMO_E_RANGE;
        case Command::Kind::Go:
        case Command::Kind::Stop:
            return 0;
    }
    return TAMO_E_RANGE;
}

void P50xDriver::Execute(DriverHost& host, const Command& c, Millis now) {
    switch (c.kind) {
        case Command::Kind::Go:
        case Command::Kind::Stop:
            Submit(kPower, EncodeOpcode(c.kind == Command::Kind::Go ? kXPwrOn : kXPwrOff), 0, 1);
            break;
        case Command::Kind::LocSpeed:
        case Command::Kind::LocFunction:
            ExecuteLoco(host, c);
            break;
        case Command::Kind::Turnout:
            host.CountPurged(pulses_.Take(c.target, (c.value & 1) != 0, c.extra, now));
            break;
        case Command::Kind::EnableSensorGroup:
            ExecuteSensor(host, c.target);
            break;
    }
    Pump(host, now);
}

// --- locomotives ---

// A locomotive this program has not seen yet is read from the station first (XLokSts), so a
// function change does not send a speed that would stop a train driven elsewhere.
void P50xDriver::ExecuteLoco(DriverHost& host, const Command& c) {
    LocoRecord& rec = locos_[c.target];
    bool& waits = c.kind == Command::Kind::LocSpeed ? rec.speedWaits : rec.functionsWait;
    if (waits) host.CountPurged(1);  // a newer one for the same loco replaces it
    waits = true;
    if (c.kind == Command::Kind::LocSpeed)
        rec.wantSpeed = c.value;
    else
        rec.wantFunctions = static_cast<uint32_t>(c.value);
    if (rec.known) {
        SendWanted(host, c.target);
    } else if (!rec.reading) {
        rec.reading = true;
        Submit(kLocoRead, Addressed(kXLokSts, c.target), c.target);
    }
}

// What the program wants for a locomotive: F1..F4 with XFunc when they changed, speed,
// direction and light with XLok (the light travels only with it).
void P50xDriver::SendWanted(DriverHost& host, uint32_t address) {
    LocoRecord& rec = locos_[address];
    uint32_t carried = rec.functionsWait ? 1 : 0;  // the function command, not yet counted
    bool loco = rec.speedWaits;
    if (rec.functionsWait) {
        uint8_t f1to4 = static_cast<uint8_t>((rec.wantFunctions >> 1) & 0x0F);
        if (!rec.functionsSent || (rec.f1to8 & 0x0F) != f1to4) {
            rec.functionsSent = true;
            rec.f1to8 = static_cast<uint8_t>((rec.f1to8 & 0xF0) | f1to4);
            Submit(kFunctions, EncodeFunctions(address, rec.f1to8), address, 1);
            carried = 0;
        }
        bool light = (rec.wantFunctions & 1) != 0;
        loco = loco || light != rec.light;
        rec.light = light;
    }
    if (rec.speedWaits) {
        if (rec.wantSpeed != 0) rec.forward = rec.wantSpeed > 0;  // at 0 the direction stays
        rec.speed = StationSpeed(rec.wantSpeed);
    }
    if (loco) {
        LocoCommand lc{address, rec.speed, rec.forward, rec.light, options_.force, false, 0};
        Submit(kLoco, EncodeLoco(lc), address, (rec.speedWaits ? 1 : 0) + carried);
        carried = 0;
    }
    host.CountPurged(carried);  // nothing changed: merged into what the station has
    rec.known = true;
    rec.speedWaits = rec.functionsWait = false;
}

void P50xDriver::HandleLocoRead(DriverHost& host, const Request& r, std::span<const uint8_t> a,
                                Millis now) {
    LocoRecord& rec = locos_[r.target];
    rec.reading = false;
    bool ok = a.size() == 4 && a[0] == kOk;
    if (!ok && a[0] != kXNoData && (rec.speedWaits || rec.functionsWait)) {
        // Not a loco the station can drive (bad number for its protocol): what waited fails.
        host.CountPurged((rec.speedWaits ? 1 : 0) + (rec.functionsWait ? 1 : 0));
        rec = LocoRecord{};
        host.ReportFailure(TAMO_E_REFUSED + a[0]);
        return;
    }
    // Without data (0A: never driven since the station started) the loco stands, all off.
    uint8_t speed = ok ? a[1] : 0;
    uint8_t flags = ok ? a[2] : kLokForward;
    rec.known = true;
    rec.speed = speed;
    rec.forward = (flags & kLokForward) != 0;
    rec.light = (flags & kLokLight) != 0;
    rec.f1to8 = static_cast<uint8_t>((rec.f1to8 & 0xF0) | (flags & 0x0F));
    rec.functionsSent = rec.functionsSent || ok;
    // What the program has just set stays; the rest is shown as the station has it.
    StateImage& image = host.Image();
    int32_t shown = rec.speedWaits ? image.locos[r.target].speed : ProgramSpeed(speed, rec.forward);
    uint32_t functions = (rec.light ? 1u : 0u) | static_cast<uint32_t>(flags & 0x0F) << 1;
    reports_.Loco(image, r.target, shown, functions, rec.functionsWait ? 0u : 0x1Fu);
    SendWanted(host, r.target);
    Pump(host, now);
}

void P50xDriver::RefreshLoco(DriverHost& host, uint32_t address, Millis now) {
    if (address > kMaxLocoAddress || phase_ != Phase::Running || locos_[address].reading) return;
    locos_[address].reading = true;
    Submit(kLocoRead, Addressed(kXLokSts, address), address);
    Pump(host, now);
}

// --- sensors ---

void P50xDriver::ExecuteSensor(DriverHost& host, uint32_t group) {
    uint32_t module = ModuleOfGroup(group);
    if (moduleRead_[module]) {
        host.CountPurged(1);  // the other group of the module has it read already
        return;
    }
    moduleRead_[module] = true;
    // The station raises sensor events only for modules it reads; widen its range if needed,
    // never narrow what the user set up.
    if (module <= 31 && 2 * module > scanHalfModules_) {
        scanHalfModules_ = 2 * module;
        Submit(kScanSet, EncodeS88Scan(static_cast<uint8_t>(scanHalfModules_)));
    }
    Submit(kSensor, EncodeSensor(static_cast<uint8_t>(module)), module, 1);
}

// --- answers ---

void P50xDriver::Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) {
    if (bytes.empty()) return;
    if (phase_ == Phase::Closed || phase_ == Phase::Failed) {
        host.CountGarbage(static_cast<uint32_t>(bytes.size()));
        return;
    }
    quietSince_ = now;
    rx_.Push(bytes, now);
    switch (phase_) {
        case Phase::Resync:
            // Before the probe, still the tail of whatever went wrong: drop it, wait for quiet.
            if (!probeOut_)
                rx_.DropAll(host);
            else if (rx_.Size() >= 2)
                FinishProbe(host, now);
            return;
        case Phase::Leaving:
            if (FrameReply(ReplyKind::Ascii, rx_.Waiting()).scan != Scan::NeedMore)
                phase_ = Phase::Closed;
            return;
        case Phase::Running:
            ReceiveRunning(host, now);
            return;
        default:
            Handshake(host, now);
            return;
    }
}

void P50xDriver::ReceiveRunning(DriverHost& host, Millis now) {
    while (!rx_.Empty() && phase_ == Phase::Running) {
        if (!exchange_.InFlight() && now < settleUntil_) {
            // Right after the open: P50 still reads the line, the mode never changed.
            rx_.DropAll(host);
            exchange_.Clear();
            Fail(TAMO_E_NO_RESPONSE, "the Intellibox did not switch to P50X-only mode");
            host.ReportFailure(TAMO_E_NO_RESPONSE);
            return;
        }
        if (!exchange_.InFlight()) {
            // Bytes nobody asked for: the line is out of step (or the station restarted).
            rx_.DropAll(host);
            StartResync(now);
            return;
        }
        ReplyKind kind = ReplyOf(exchange_.Oldest().kind);
        auto answer = rx_.Next(
            host, [kind](std::span<const uint8_t> in) { return Cut(FrameReply(kind, in)); });
        if (!answer) break;
        Request r = exchange_.Finish();
        lastAnswerAt_ = now;
        HandleAnswer(host, r, *answer, now);
    }
    Pump(host, now);
}

ReplyKind P50xDriver::ReplyOf(uint32_t purpose) {
    // clang-format off
    constexpr ReplyKind kReplies[] = {
        ReplyKind::Ascii,  ReplyKind::Value,  ReplyKind::XStatus, ReplyKind::Event,
        ReplyKind::EvtSen, ReplyKind::EvtLok, ReplyKind::EvtTrn,  ReplyKind::Status,  // power
        ReplyKind::Status, ReplyKind::Status, ReplyKind::Status,  ReplyKind::Status,  // turnouts
        ReplyKind::Status, ReplyKind::Sensor, ReplyKind::LokSts,  ReplyKind::Status,
        ReplyKind::Status,
    };
    // clang-format on
    static_assert(std::size(kReplies) == kFree + 1);
    return kReplies[purpose];
}

void P50xDriver::HandleAnswer(DriverHost& host, const Request& r, std::span<const uint8_t> a,
                              Millis now) {
    StateImage& image = host.Image();
    switch (r.kind) {
        case kStatus:
            // A power command on its way makes this answer stale.
            if (!exchange_.Contains([](const Request& q) { return q.kind == kPower; }))
                reports_.Track(image, TrackOf(a[0]));
            return;
        case kEvent:
        case kEvtSen:
        case kEvtLok:
        case kEvtTrn:
            HandleEvents(host, r, a);
            return;
        case kSensor:
            if (a[0] == kOk && a.size() == 3) {
                reports_.SensorGroup(image, 2 * r.target - 1, a[1]);
                reports_.SensorGroup(image, 2 * r.target, a[2]);
            } else {
                moduleRead_[r.target] = false;
                host.ReportFailure(TAMO_E_REFUSED + a[0]);
            }
            return;
        case kScanGet:
            if (a.size() == 2 && a[0] == kOk) scanHalfModules_ = a[1];
            return;
        case kLocoRead:
            HandleLocoRead(host, r, a, now);
            return;
        case kFree:
            StartLeaving(host, now);
            return;
        case kSetup:
        case kSensOff:
            return;
        case kTurnoutOn:
        case kTurnoutOff:
            HandleTurnoutAnswer(host, r, a[0], now);
            return;
        default:
            HandleStatusAnswer(host, r, a[0], now);
            return;
    }
}

void P50xDriver::HandleEvents(DriverHost& host, const Request& r, std::span<const uint8_t> a) {
    StateImage& image = host.Image();
    switch (r.kind) {
        case kEvent:
            pollOutstanding_ = false;
            AskEvents(a);
            return;
        case kEvtSen:
            for (const SensorEntry& e : DecodeSensorEvents(a)) {
                reports_.SensorGroup(image, 2 * e.module - 1, e.inputs1to8);
                reports_.SensorGroup(image, 2 * e.module, e.inputs9to16);
            }
            return;
        case kEvtLok:
            for (const LocoEvent& e : DecodeLocoEvents(a)) {
                if (e.address > kMaxLocoAddress) continue;  // beyond the records (and the image)
                LocoRecord& rec = locos_[e.address];
                rec.known = rec.functionsSent = true;
                rec.forward = e.forward;
                rec.light = e.light;
                rec.f1to8 = e.f1to8;
                rec.speed = e.speed;
                uint32_t functions = (e.light ? 1u : 0u) | static_cast<uint32_t>(e.f1to8 & 0x0F)
                                                               << 1;
                reports_.Loco(image, e.address, ProgramSpeed(e.speed, e.forward), functions);
            }
            return;
        default:
            for (const TurnoutEvent& e : DecodeTurnoutEvents(a))
                reports_.TurnoutSeen(image, e.number, !e.straight);
            return;
    }
}

// The details an event answer asks for go first, as Lok, Trnt, Sen, status.
void P50xDriver::AskEvents(std::span<const uint8_t> a) {
    EventFlags f = DecodeEvent(a);
    if ((f.byte1 & kEventPwOff) || (f.byte2 & (kEvent2Sts | kEvent2Hot)))
        Submit(kStatus, EncodeOpcode(kXStatus), 0, 0, true);
    if (f.byte1 & kEventSen) Submit(kEvtSen, EncodeOpcode(kXEvtSen), 0, 0, true);
    if (f.byte1 & kEventTrnt) Submit(kEvtTrn, EncodeOpcode(kXEvtTrn), 0, 0, true);
    if (f.byte1 & kEventLok) Submit(kEvtLok, EncodeOpcode(kXEvtLok), 0, 0, true);
}

void P50xDriver::HandleStatusAnswer(DriverHost& host, const Request& r, uint8_t code, Millis now) {
    if (IsSuccess(code)) return;
    if (IsRetryable(code) && exchange_.Busy(r, now) != Exchange::Retry::GaveUp) return;
    host.ReportFailure(TAMO_E_REFUSED + code);
}

// The pulse step a turnout request carries (see SendPulses).
PulseStep P50xDriver::StepOf(const Request& r) {
    PulseStep step;
    step.kind = r.kind == kTurnoutOn ? PulseStep::Kind::On : PulseStep::Kind::Off;
    step.number = r.target;
    step.thrown = (r.bytes[2] & kTrntGreen) == 0;
    step.onTime = r.value & 0xFFFFFFFFu;
    step.attempts = static_cast<uint32_t>(r.value >> 32);
    return step;
}

// 40: taken, but the FIFO is filling: the pacing waits for it and gets slower. 09 (07): not
// taken, the same message goes again after a pause.
void P50xDriver::HandleTurnoutAnswer(DriverHost& host, const Request& r, uint8_t code, Millis now) {
    PulseStep step = StepOf(r);
    bool on = step.kind == PulseStep::Kind::On;
    if (code == kXLowTSp) pulses_.SlowDown(kFifoWhenWarned, now);
    if (IsSuccess(code)) {
        if (on) pulses_.Started(step.number, now);
        return;
    }
    if (IsRetryable(code)) {
        pulses_.SlowDown(0, now);
        if (pulses_.Again(step, now + options_.retryPause)) return;
    } else if (on) {
        pulses_.Refused(step.number);
    } else if (code == kXPwOff) {
        // The track power went off (by another controller, say): the output lost its current
        // with it, and the caller never asked for this off, so nothing failed.
        return;
    }
    host.ReportFailure(TAMO_E_REFUSED + code);
}

// --- missing answers and the way back ---

// A missing answer: report it (unless it was a poll) and get back in step.
void P50xDriver::LostAnswer(DriverHost& host, Millis now) {
    Request lost = exchange_.Finish();
    if (lost.kind == kFree) {
        exchange_.Clear();
        StartLeaving(host, now);
        return;
    }
    if (lost.kind == kLocoRead && lost.attempts < 3) {
        exchange_.Requeue(std::move(lost));  // asked again once the line is in step
    } else if (lost.kind == kLocoRead) {
        // Without the loco's state nothing is sent for it: a guess could stop its train.
        LocoRecord& rec = locos_[lost.target];
        host.CountPurged((rec.speedWaits ? 1 : 0) + (rec.functionsWait ? 1 : 0));
        rec = LocoRecord{};
        host.ReportFailure(TAMO_E_NO_RESPONSE);
    } else if (lost.kind == kTurnoutOn || lost.kind == kTurnoutOff) {
        // The station may have taken it: its off goes once the line is in step.
        PulseStep step = StepOf(lost);
        step.kind = PulseStep::Kind::Off;
        unanswered_.emplace_back(step, lost.firstSentAt);
        host.ReportFailure(TAMO_E_NO_RESPONSE);
    } else if (lost.commands != 0 || lost.kind == kScanSet) {
        host.ReportFailure(TAMO_E_NO_RESPONSE);
    }
    if (lost.kind == kSensor) moduleRead_[lost.target] = false;
    StartResync(now);
}

// After garbage that broke the order of answers, or an answer that never came: commands that
// were on their way go again once the line is known to be in step; polls are asked afresh.
void P50xDriver::StartResync(Millis now) {
    std::deque<Request> flying = exchange_.TakeInFlight();
    for (auto it = flying.rbegin(); it != flying.rend(); ++it) {
        if (it->kind == kTurnoutOn || it->kind == kTurnoutOff) {
            unanswered_.emplace_back(StepOf(*it), it->firstSentAt);
        } else if (!it->monitoring && it->kind != kSetup && it->kind != kScanGet) {
            exchange_.Requeue(std::move(*it));
        }
    }
    exchange_.Drop([](const Request& r) { return r.monitoring; });
    pollOutstanding_ = false;
    rx_.TakeAll();
    phase_ = Phase::Resync;
    probeOut_ = false;
    p50Answers_ = 0;
    quietSince_ = now;
}

// The bare XNOP of the way back has its answer: 00 is P50X-only mode and in step. Two bytes
// are what P50 answers when it reads the line again after a restart, but also what comes when
// the station catches up after a silence: answers it still owed, then the probe's own. So two
// bytes are a restart only when the next probe, after a quiet wait long enough for anything
// owed to have come, gets two bytes again. Anything else: again after the quiet wait.
void P50xDriver::FinishProbe(DriverHost& host, Millis now) {
    std::vector<uint8_t> in = rx_.TakeAll();
    bool inStep = in.size() == 1 && in[0] == kOk;
    if (!inStep) host.CountGarbage(static_cast<uint32_t>(in.size()));
    probeOut_ = false;
    quietSince_ = now;
    p50Answers_ = !inStep && in.size() == 2 ? p50Answers_ + 1 : 0;
    if (inStep) {
        phase_ = Phase::Running;
        lastAnswerAt_ = now;
        nextPoll_ = nextStatus_ = now;  // a fresh look at the state and the events
        DropStale(host, now);
        return;
    }
    if (p50Answers_ >= 2) {
        // P50 reads the line again: the station restarted. A fresh driver runs the whole
        // open; this one sends nothing more, above all nothing P50 would misread.
        host.ReportRestart();
        phase_ = Phase::Closed;
    }
}

// The quiet before the way back's XNOP: longer before the probe that would confirm a restart,
// so that every answer the station still owed has come.
Millis P50xDriver::ResyncQuiet() const {
    return p50Answers_ != 0 ? options_.replyBound : options_.quietBeforeResync;
}

// What was on its way when the line lost step goes again, unless it waited too long: a train
// must not start, nor a turnout switch, seconds after its key. A turnout on that waited too
// long becomes its off, in case the station took it and only its answer was lost.
void P50xDriver::DropStale(DriverHost& host, Millis now) {
    auto tooOld = [&](Millis firstSent) {
        return firstSent != 0 && now >= firstSent + options_.staleBound;
    };
    bool dropped = false;
    for (auto& [step, firstSent] : unanswered_) {
        if (step.kind == PulseStep::Kind::On && tooOld(firstSent)) {
            step.kind = PulseStep::Kind::Off;
            dropped = true;
        }
        if (!pulses_.Again(step, now)) host.ReportFailure(TAMO_E_NO_RESPONSE);
    }
    unanswered_.clear();
    std::vector<uint32_t> reads;
    size_t gone = exchange_.Drop([&](const Request& r) {
        bool loco = r.kind == kLoco || r.kind == kFunctions || r.kind == kLocoRead;
        if (!loco || !tooOld(r.firstSentAt)) return false;
        if (r.kind == kLocoRead) reads.push_back(r.target);
        return true;
    });
    for (uint32_t address : reads) {
        // What waited for the read never went out.
        LocoRecord& rec = locos_[address];
        host.CountPurged((rec.speedWaits ? 1 : 0) + (rec.functionsWait ? 1 : 0));
        rec = LocoRecord{};
    }
    if (dropped || gone != 0) host.ReportFailure(TAMO_E_NO_RESPONSE);
}

Millis P50xDriver::TickResync(DriverHost& host, Millis now) {
    if (!probeOut_) {
        if (now < quietSince_ + ResyncQuiet()) return quietSince_ + ResyncQuiet();
        host.Write(EncodeOpcode(kXNop));
        host.CountMonitoring();
        probeOut_ = true;
        probeSentAt_ = now;
        return now + options_.replyBound;
    }
    if (!rx_.Empty() && now >= rx_.FirstByteAt() + options_.probeSettle) {
        FinishProbe(host, now);
        return phase_ == Phase::Running ? now : now + ResyncQuiet();
    }
    if (rx_.Empty() && now >= probeSentAt_ + options_.replyBound) {
        // Silence: try again after the next quiet wait, no faster.
        probeOut_ = false;
        p50Answers_ = 0;
        quietSince_ = now;
        return now + options_.quietBeforeResync;
    }
    return rx_.Empty() ? probeSentAt_ + options_.replyBound
                       : rx_.FirstByteAt() + options_.probeSettle;
}

// --- time ---

Millis P50xDriver::Tick(DriverHost& host, Millis now) {
    switch (phase_) {
        case Phase::Failed:
        case Phase::Closed:
            return now + 1000;
        case Phase::Resync:
            if (Millis want = TickResync(host, now); phase_ != Phase::Running) return want;
            return TickRunning(host, now);
        case Phase::Leaving:
            if (now >= phaseDeadline_) phase_ = Phase::Closed;
            return phase_ == Phase::Closed ? now + 1000 : phaseDeadline_;
        case Phase::Running:
            return TickRunning(host, now);
        default:
            if (Millis want = TickOpen(host, now); phase_ != Phase::Running) return want;
            return TickRunning(host, now);
    }
}

Millis P50xDriver::TickRunning(DriverHost& host, Millis now) {
    if (exchange_.Overdue(now)) {
        LostAnswer(host, now);
        return phase_ == Phase::Resync ? now + options_.quietBeforeResync : now + 1;
    }
    if (closing_ && exchange_.Idle() && pulses_.Idle() && !freeSent_) {
        // The turnouts this program reserved are the station's again before it lets go.
        freeSent_ = true;
        Submit(kFree, EncodeOpcode(kXTrntFree));
    }
    Pump(host, now);
    if (phase_ != Phase::Running) return phaseDeadline_;
    Millis want = closing_ ? now + 100 : nextPoll_;
    if (now < settleUntil_) want = std::min(want, settleUntil_);
    want = std::min({want, exchange_.NextWake(now), pulses_.NextWake(now)});
    return std::max(want, now + 1);
}

// --- close ---

void P50xDriver::BeginClose(DriverHost& host, Millis now) {
    closing_ = true;
    if (phase_ != Phase::Running && phase_ != Phase::Resync) {
        phase_ = Phase::Closed;
        return;
    }
    // Solenoids are never left on: offs due much later go soon.
    pulses_.Hurry(now + 100);
    Tick(host, now);
}

// Turnouts that have not been switched on stay as they are: their commands are dropped, and
// the offs of the pulses still running go out next, due at once.
void P50xDriver::OffsOnly(DriverHost& host, Millis now) {
    host.CountPurged(pulses_.DropWaiting());
    pulses_.Hurry(now);
    Pump(host, now);
}

void P50xDriver::StartLeaving(DriverHost& host, Millis now) {
    rx_.TakeAll();
    Ask(host, Phase::Leaving, EncodeLeaveP50XOnly(), now);
}

DriverChoice MakeP50xDriver(DeviceKind device) {
    (void)device;  // the same bytes and line on every kind of device
    DriverChoice choice;
    choice.driver = std::make_unique<P50xDriver>();
    choice.line = P50xDriver::Line();
    return choice;
}

}  // namespace tamo::p50x
