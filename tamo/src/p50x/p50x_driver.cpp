// The P50X driver: requests and their pacing, commands, answers, time and the close. The open
// and the way back are in p50x_open.cpp, the polls for state and events in p50x_polling.cpp.
#include "p50x_driver.h"

#include <algorithm>

#include "tamo.h"

namespace tamo::p50x {

namespace {
// The line stays quiet this long after the station's break at a reset (noise comes in runs).
constexpr Millis kQuietBeforeBreak = 5;
}  // namespace

namespace {

constexpr uint32_t kGroupsPerModule = 2;
constexpr uint32_t kFifoWhenWarned = 12;  // the station warns (40) at about the 13th command

uint32_t ModuleOfGroup(uint32_t group) {
    return (group + 1) / kGroupsPerModule;
}

PulseOptions PulsesFor(const P50xDriver::Options& o) {
    PulseOptions p = o.pulses;
    p.resends = o.exchange.busyRetries;
    p.staleBound = o.exchange.staleBound;
    return p;
}

// The codec's framing in the framer's terms (the same three outcomes in the same order).
static_assert(static_cast<int>(Scan::Bad) == static_cast<int>(FrameCut::Scan::Bad));
FrameCut Cut(Framed f) {
    return {static_cast<FrameCut::Scan>(f.scan), f.length};
}

Bytes Addressed(uint8_t opcode, uint32_t address) {
    return {opcode, static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8)};
}

}  // namespace

P50xDriver::P50xDriver() : P50xDriver(Options{}) {}

P50xDriver::P50xDriver(const Options& options)
    : DriverBase(kLimits.WithLongestOnTime(options.pulses.longestOnTime)),
      options_(options),
      exchange_(options.exchange),
      pulses_(PulsesFor(options)),
      reports_(kLimits.Image()),
      moduleRead_(kMaxModule + 1, false),
      locos_(kMaxLocoAddress + 1) {}

LineSettings P50xDriver::Line() {
    return {.baud = 19200, .dataBits = 8, .parity = 'N', .stopBits = 2, .ctsHandshake = true};
}

TrackState P50xDriver::TrackOf(uint8_t statusBits) {
    if ((statusBits & kStatusPower) == 0) return TrackState::Stop;
    return (statusBits & kStatusHalt) ? TrackState::Halt : TrackState::Go;
}

// --- requests ---

void P50xDriver::Submit(uint32_t purpose, Bytes bytes, uint32_t target, uint32_t commands,
                        bool front, const Command& command) {
    bytes.insert(bytes.begin(), kLeadIn);  // every P50X command, in the station's mixed mode
    Request r{.bytes = std::move(bytes), .kind = purpose, .target = target, .commands = commands};
    r.command = command;
    r.monitoring = purpose == kStatus || purpose == kEvent || purpose == kEvtSen ||
                   purpose == kEvtLok || purpose == kEvtTrn || purpose == kTurnoutRead;
    // A newer command for the same target makes a retry of an older one pointless.
    if (purpose == kPower || purpose == kLoco || purpose == kFunctions)
        r.key = KeyOf(purpose, target);
    exchange_.Submit(std::move(r), front);
}

void P50xDriver::Pump(DriverHost& host, Millis now) {
    if (phase_ != Phase::Running || breakAt_ != 0) return;
    exchange_.Pump(host, now);
    SendPulses(host, now);
    // The switches shown are read one at a time, only while nothing else waits.
    if (!closing_ && exchange_.Idle() && pulses_.Idle() && turnoutReads_.Pending()) {
        uint32_t number = turnoutReads_.Take();
        Submit(kTurnoutRead, Addressed(kXTrntSts, number), number);
    }
    if (!closing_ && now >= nextPoll_) StartPoll(now);
    exchange_.Pump(host, now);
}

void P50xDriver::WatchTurnouts(DriverHost& host, uint32_t first, uint32_t last, Millis now) {
    turnoutReads_.Watch(first, last);
    Pump(host, now);
}

// Turnout messages go when nothing else waits and the pulses' pacing allows one.
void P50xDriver::SendPulses(DriverHost& host, Millis now) {
    while (exchange_.Waiting() == 0 && exchange_.Fits(4)) {  // lead-in, XTrnt and its 2 bytes
        std::optional<PulseStep> step = pulses_.Next(now);
        if (!step) return;
        bool on = step->kind == PulseStep::Kind::On;
        Request r{.bytes = EncodeTurnout(step->number, !step->thrown, on),
                  .kind = on ? kTurnoutOn : kTurnoutOff,
                  .commands = on && step->attempts == 0 ? 1u : 0u};
        r.bytes.insert(r.bytes.begin(), kLeadIn);  // as every P50X command, see Submit
        CarryStep(r, *step);
        exchange_.Submit(std::move(r));
        pulses_.Sent(*step, now);
        exchange_.Pump(host, now);
    }
}

bool P50xDriver::CanAccept() const {
    return CanAcceptLane(Lane::Turnout);
}

// Power, locomotive and sensor commands go ahead of the turnout messages waiting for their
// turn in the pacing: they need only room in the station's input buffer.
bool P50xDriver::CanAcceptLane(Lane lane) const {
    bool room = phase_ == Phase::Running && !closing_ && exchange_.Waiting() == 0 &&
                exchange_.BytesInFlight() < options_.exchange.windowBytes && !SetupOutstanding();
    return room && (lane != Lane::Turnout || pulses_.CanTake());
}

void P50xDriver::Execute(DriverHost& host, const Command& c, Millis now) {
    switch (c.kind) {
        case Command::Kind::Go:
            Submit(kPower, EncodeOpcode(kXPwrOn), 0, 1, false, c);
            // The offs kept over the power-off go right after it, before any other turnout.
            pulses_.PowerOn();
            break;
        case Command::Kind::Stop:
            Submit(kPower, EncodeOpcode(kXPwrOff), 0, 1, false, c);
            // The station refuses turnout commands without track power: the ons not yet
            // sent are dropped, and the outputs that may be on get their offs after the Go.
            PowerOffDropping(pulses_, host);
            break;
        case Command::Kind::LocSpeed:
        case Command::Kind::LocFunction:
            ExecuteLoco(host, c);
            break;
        case Command::Kind::Turnout:
            host.CountPurged(pulses_.Take(c, now));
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
            Submit(
                kFunctions, EncodeFunctions(address, rec.f1to8), address, 1, false,
                {Command::Kind::LocFunction, address, static_cast<int32_t>(rec.wantFunctions), 0});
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
        Command carriedCommand = rec.speedWaits
                                     ? Command{Command::Kind::LocSpeed, address, rec.wantSpeed, 0}
                                     : Command{Command::Kind::LocFunction, address,
                                               static_cast<int32_t>(rec.wantFunctions), 0};
        Submit(kLoco, EncodeLoco(lc), address, (rec.speedWaits ? 1 : 0) + carried, false,
               carriedCommand);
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
        ReportLocoRefused(host, r.target, TAMO_E_REFUSED + a[0]);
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

// The commands that waited for the loco are refused: their image goes back. They never went
// out, so they count as purged.
void P50xDriver::ReportLocoRefused(DriverHost& host, uint32_t address, uint32_t status) {
    LocoRecord& rec = locos_[address];
    host.CountPurged((rec.speedWaits ? 1 : 0) + (rec.functionsWait ? 1 : 0));
    if (rec.speedWaits)
        host.ReportRefusal({Command::Kind::LocSpeed, address, rec.wantSpeed, 0}, status);
    if (rec.functionsWait)
        host.ReportRefusal(
            {Command::Kind::LocFunction, address, static_cast<int32_t>(rec.wantFunctions), 0},
            status);
    rec = LocoRecord{};
}

// The commands that waited for the loco never go out; it is read again when next used.
void P50xDriver::ForgetLoco(DriverHost& host, uint32_t address) {
    LocoRecord& rec = locos_[address];
    host.CountPurged((rec.speedWaits ? 1 : 0) + (rec.functionsWait ? 1 : 0));
    rec = LocoRecord{};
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
            // The probe's answer is judged once nothing more has come for a while (see
            // TickResync): P50's two bytes alone are in step, more are answers still owed.
            if (!probeOut_) rx_.DropAll(host);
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
        if (!exchange_.InFlight()) {
            // A lone 00 nobody asked for may be the break the station sends as it resets:
            // nothing goes until the line has been quiet a while after it (see TickRunning).
            // More bytes (noise comes in runs): the line is out of step.
            if (rx_.Size() == 1 && rx_.Waiting()[0] == 0x00 && breakAt_ == 0) {
                breakAt_ = now == 0 ? 1 : now;
                return;
            }
            breakAt_ = 0;
            rx_.DropAll(host);
            StartResync(now);
            return;
        }
        ReplyKind kind = ReplyOf(exchange_.Oldest().kind);
        auto answer = rx_.Next(
            host, [kind](std::span<const uint8_t> in) { return Cut(FrameReply(kind, in)); });
        if (!answer) break;
        Request r = exchange_.Finish();
        Heard(now);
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
        ReplyKind::Status, ReplyKind::TrntSts,
    };
    // clang-format on
    static_assert(std::size(kReplies) == kTurnoutRead + 1);
    return kReplies[purpose];
}

void P50xDriver::HandleAnswer(DriverHost& host, const Request& r, std::span<const uint8_t> a,
                              Millis now) {
    StateImage& image = host.Image();
    switch (r.kind) {
        case kStatus:
            // A power command on its way makes this answer stale.
            if (!exchange_.Contains([](const Request& q) { return q.kind == kPower; })) {
                reports_.Track(image, TrackOf(a[0]));
                // Power given back elsewhere: the offs kept for it can go.
                if ((a[0] & kStatusPower) != 0) pulses_.PowerOn();
            }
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
                host.ReportRefusal({Command::Kind::EnableSensorGroup, 2 * r.target - 1, 0, 0},
                                   TAMO_E_REFUSED + a[0]);
            }
            return;
        case kScanGet:
            if (a.size() == 2 && a[0] == kOk) scanHalfModules_ = a[1];
            return;
        case kLocoRead:
            HandleLocoRead(host, r, a, now);
            return;
        case kTurnoutRead:
            // Bit 2: green, straight. A number the station does not have stays as it is.
            if (a.size() == 2 && a[0] == kOk)
                reports_.TurnoutSeen(image, r.target, (a[1] & 0x04) == 0);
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

void P50xDriver::HandleStatusAnswer(DriverHost& host, const Request& r, uint8_t code, Millis now) {
    if (IsSuccess(code)) return;
    if (IsRetryable(code) && exchange_.Busy(r, now) != Exchange::Retry::GaveUp) return;
    if (r.commands == 0 && r.kind != kScanSet) {
        host.ReportFailure(TAMO_E_REFUSED + code);
        return;
    }
    // A Go refused (overheating, a short) leaves the power off: no kept off can go yet.
    if (r.kind == kPower && r.command.kind == Command::Kind::Go) pulses_.PowerOff();
    if (r.commands != 0)
        host.ReportRefusal(r.command, TAMO_E_REFUSED + code);
    else
        host.ReportFailure(TAMO_E_REFUSED + code);
}

// The pulse step a turnout request carries (see SendPulses).
PulseStep P50xDriver::StepOf(const Request& r) {
    return CarriedStep(r, r.kind == kTurnoutOn ? PulseStep::Kind::On : PulseStep::Kind::Off);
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
        if (pulses_.Again(step, now + RetryPause(step, options_.exchange.busyPause))) return;
    } else if (on) {
        pulses_.Refused(step.number);
    } else if (code == kXPwOff) {
        // The track power is off (a Stop, or another controller): the station keeps the output
        // on and its off goes again once the power is back.
        pulses_.OffRefused(step);
        return;
    }
    if (on)
        host.ReportRefusal(CommandOf(step), TAMO_E_REFUSED + code);
    else
        host.ReportFailure(TAMO_E_REFUSED + code);  // an off the station does not know
}

// --- time ---

Millis P50xDriver::Tick(DriverHost& host, Millis now) {
    switch (phase_) {
        case Phase::Failed:
        case Phase::Closed:
            return kNever;
        case Phase::Resync:
            if (Millis want = TickResync(host, now); phase_ != Phase::Running) return want;
            return TickRunning(host, now);
        case Phase::Leaving:
            if (now >= phaseDeadline_) phase_ = Phase::Closed;
            return phase_ == Phase::Closed ? kNever : phaseDeadline_;
        case Phase::Running:
            return TickRunning(host, now);
        default:
            if (Millis want = TickOpen(host, now); phase_ != Phase::Running) return want;
            return TickRunning(host, now);
    }
}

Millis P50xDriver::TickRunning(DriverHost& host, Millis now) {
    if (breakAt_ != 0) {
        if (now < breakAt_ + kQuietBeforeBreak) return breakAt_ + kQuietBeforeBreak;
        // The lone 00 stayed alone: the station restarted. A fresh driver runs the open.
        breakAt_ = 0;
        rx_.DropAll(host);
        host.ReportRestart();
        phase_ = Phase::Closed;
        return kNever;
    }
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
    DropWaiting(pulses_, host);
    pulses_.Hurry(now);
    Pump(host, now);
}

// The station stays in the mode it was found in, P50 and P50X: nothing to switch back.
void P50xDriver::StartLeaving(DriverHost& host, Millis now) {
    (void)host;
    (void)now;
    rx_.TakeAll();
    phase_ = Phase::Closed;
}

DriverChoice MakeP50xDriver(DeviceKind device) {
    (void)device;  // the same bytes and line on every kind of device
    DriverChoice choice;
    choice.driver = std::make_unique<P50xDriver>();
    choice.line = P50xDriver::Line();
    return choice;
}

}  // namespace tamo::p50x
