#include "m6050_driver.h"

#include <algorithm>

#include "tamo.h"

namespace tamo::m6050 {

namespace {

uint32_t ModuleOfGroup(uint32_t group) {
    return (group + 1) / 2;
}

}  // namespace

namespace {

// What a read is for: its request's kind. Its target is the first module read.
enum ReadKind : uint32_t { kShownRead = 1, kKeepAliveRead };

// The reads on a line clock at the interface's rate.
ExchangeOptions ReadsOn(const DriverOptions& o) {
    ExchangeOptions e = o.reads;
    e.charMicros = CharMicros(o.bitsPerByte, o.baud);
    return e;
}

}  // namespace

M6050Driver::M6050Driver(DriverOptions options)
    : DriverBase(kLimits.WithLongestOnTime(options.pulses.longestOnTime)),
      options_(options),
      exchange_(ReadsOn(options)),
      pulses_(options.pulses),
      reports_(kLimits.Image()) {}

void M6050Driver::OnFailed() {
    job_.clear();
    exchange_.Clear();
}

// Open: the interface has nothing to say but s88 data, so the open asks for some. Reset mode
// on first (the power-on default, but an earlier program may have turned it off), then a read
// of module 1, whose two bytes must come back: then the line, its rate and CTS are right.
void M6050Driver::Start(DriverHost& host, Millis now) {
    TakeImage(host.Image());
    openStartedAt_ = now;
    QueueOpen();
    Pump(host, now);
}

void M6050Driver::QueueOpen() {
    Step reset;
    reset.wire = Encode(ResetMode{true});
    reset.kind = Kind::ResetMode;
    job_.push_back(reset);
    Step read;
    read.wire = Encode(ReadModule{1});
    read.kind = Kind::Read;
    read.target = 1;
    read.modules = 1;
    job_.push_back(read);
}

// A driver opened again on a channel that ran before (after a restart, or a line that was
// lost) takes the direction of every moving locomotive from the image, so that the next speed
// key does not toggle it the wrong way; its first command to each target goes out in full.
// (A command still queued at that moment already shows in the image: a change of sign that
// waited there is taken as done. Nothing can tell the two apart.)
void M6050Driver::TakeImage(const StateImage& image) {
    for (uint32_t a = 1; a <= kMaxLocoAddress; ++a) {
        const LocoImage& shown = image.locos[a];
        if (shown.speed != 0) locos_[a].forward = shown.speed > 0;
        locos_[a].light = (shown.functions & 1u) != 0;
    }
    for (uint32_t n = 1; n <= kMaxTurnout; ++n)
        turnoutSent_[n] = turnoutAsked_[n] = image.turnouts[n];
}

Millis M6050Driver::SilenceBound() const {
    uint32_t highest = 0;
    for (uint32_t m = 1; m <= kMaxModule; ++m)
        if (enabled_[m]) highest = m;
    Millis round = highest != 0 ? options_.sensorCycle : options_.keepAlive;
    if (round == 0) return 0;  // nothing is ever read, so nothing is ever heard
    // Three rounds with their reads and answer bounds: a missed answer alone is not silence.
    Millis read = CeilMillis((1 + 2 * std::max<uint32_t>(highest, 1)) * ByteMicros());
    return 3 * (round + read + options_.reads.answerTimeout);
}

bool M6050Driver::CanAccept() const {
    return CanAcceptLane(Lane::Loco) && CanAcceptLane(Lane::Turnout);
}

bool M6050Driver::CanAcceptLane(Lane lane) const {
    if (!Ready() || closing_ || restartPending_) return false;
    switch (lane) {
        case Lane::Loco:
            return !waiting_;
        case Lane::Turnout:
            return !turnoutWaiting_;
        case Lane::Power:
        case Lane::Sensor:
            return true;
    }
    return false;
}

uint32_t M6050Driver::TurnoutsHeld() const {
    return (turnoutWaiting_ ? 1u : 0u) + pulses_.WaitingCount();
}

std::vector<uint32_t> M6050Driver::OutputsMaybeOn() const {
    if (solenoidOn_ == 0) return {};
    return {solenoidOn_};
}

uint32_t M6050Driver::CheckState(const Command& c) const {
    // Without track power a turnout command hangs the interface until power comes back at the
    // central unit, so none is sent after a Stop of ours until the next Go.
    if (c.kind == Command::Kind::Turnout && (stopped_ || (!power_.empty() && !power_.back())))
        return TAMO_E_REFUSED;
    return 0;
}

void M6050Driver::Execute(DriverHost& host, const Command& c, Millis now) {
    switch (c.kind) {
        case Command::Kind::Go:
            power_.push_back(true);
            break;
        case Command::Kind::Stop:
            // A Go or Stop not yet sent is older than this Stop.
            host.CountPurged(static_cast<uint32_t>(power_.size()));
            power_.clear();
            power_.push_back(false);
            // The turnouts not yet on the wire never go: the interface takes none without
            // track power. The solenoid in hand goes off before the Stop (NextStep).
            DropWaitingTurnouts(host);
            break;
        case Command::Kind::EnableSensorGroup: {
            uint32_t module = ModuleOfGroup(c.target);
            bool first = std::none_of(enabled_.begin(), enabled_.end(), [](bool e) { return e; });
            enabled_[module] = true;
            // Carried out here: the module joins the s88 cycle.
            host.CountSent();
            if (first) {
                nextRoundAt_ = now;
                Heard(std::max(HeardAt(), now));  // silence counts from the first read
            }
            break;
        }
        case Command::Kind::Turnout:
            turnoutWaiting_ = c;
            break;
        default:
            waiting_ = c;
            break;
    }
    Pump(host, now);
}

void M6050Driver::DropWaitingTurnouts(DriverHost& host) {
    if (turnoutWaiting_) host.ReportDropped(*turnoutWaiting_);
    turnoutWaiting_.reset();
    for (const PulseStep& dropped : pulses_.TakeWaiting()) {
        turnoutAsked_[dropped.number] = turnoutSent_[dropped.number];
        host.ReportDropped(CommandOf(dropped));
    }
}

// The close runs short: the turnouts not yet on go no more, and the solenoid that is on goes
// off at the next free moment.
void M6050Driver::OffsOnly(DriverHost& host, Millis now) {
    DropWaitingTurnouts(host);
    pulses_.Hurry(now);
    Pump(host, now);
}

// Speed -127..+127 to a step and, when the sign changes, a direction change in the order the
// interface needs: stop, toggle, the new speed (so a toggle never follows a toggle).
void M6050Driver::BuildLocoSpeed(uint32_t address, int32_t speed) {
    LocoRecord& r = locos_[address];
    uint8_t step = StepOfSpeed(static_cast<uint32_t>(speed < 0 ? -speed : speed));
    bool forward = speed > 0 ? true : speed < 0 ? false : r.forward;
    auto add = [&](const Message& m) {
        Step s;
        s.wire = Encode(m);
        s.kind = Kind::Loco;
        s.target = address;
        job_.push_back(s);
    };
    if (forward != r.forward) {
        add(LocoSpeed{address, 0, r.light});
        add(LocoToggle{address, r.light});
        add(LocoSpeed{address, step, r.light});
        r.forward = forward;
    } else if (!r.driven || step != r.step || step == 0) {
        // A stop always goes out: the one before may have been lost, or the locomotive was
        // moved at the 6021 since, and nothing here can tell.
        add(LocoSpeed{address, step, r.light});
    }
    r.step = step;
    r.driven = true;
}

// The light goes with the speed (every speed command carries it); F1..F4 all at once.
// Nothing can be read back, so a watched locomotive shows what was sent from here.
void M6050Driver::RefreshLoco(DriverHost& host, uint32_t address, Millis now) {
    (void)now;
    reports_.LocoRead(host.Image(), address);
}

void M6050Driver::BuildLocoFunctions(uint32_t address, uint32_t bits) {
    LocoRecord& r = locos_[address];
    bool light = (bits & 1u) != 0;
    uint8_t f1to4 = static_cast<uint8_t>((bits >> 1) & 0x0F);
    // The light travels only with a speed: F1..F4 alone never send one, which would stop a
    // locomotive the 6021 drives.
    if (light != r.light) {
        r.light = light;
        r.driven = true;
        Step s;
        s.wire = Encode(LocoSpeed{address, r.step, light});
        s.kind = Kind::Loco;
        s.target = address;
        job_.push_back(s);
    }
    if (!r.functionsSent || f1to4 != r.f1to4) {
        r.functionsSent = true;
        r.f1to4 = f1to4;
        Step s;
        s.wire = Encode(Functions{address, f1to4});
        s.kind = Kind::Functions;
        s.target = address;
        job_.push_back(s);
    }
}

// A locomotive command as its steps; one that changes nothing the interface has is merged
// into what went before and never goes out.
void M6050Driver::BuildJob(DriverHost& host, const Command& c) {
    size_t before = job_.size();
    if (c.kind == Command::Kind::LocSpeed) BuildLocoSpeed(c.target, c.value);
    if (c.kind == Command::Kind::LocFunction)
        BuildLocoFunctions(c.target, static_cast<uint32_t>(c.value));
    if (job_.size() == before)
        host.CountPurged(1);
    else
        job_[before].first = true;
}

// A turnout that cannot go out after a Stop: the image shows again what was last sent, and
// the refusal is reported at once. It never went out, so it counts as purged.
void M6050Driver::RefuseTurnout(DriverHost& host, const Command& command) {
    uint32_t number = command.target;
    uint8_t& shown = host.Image().turnouts[number];
    if (shown == turnoutAsked_[number]) shown = turnoutSent_[number];
    turnoutAsked_[number] = turnoutSent_[number];
    host.CountPurged(1);
    host.ReportRefusal(command, TAMO_E_REFUSED);
}

bool M6050Driver::ReadDue(Millis now) const {
    if (closing_ || restartPending_ || !Ready() || now * kMicrosPerMilli < quietUntil_)
        return false;
    if (!cycle_.empty()) return true;
    bool any = std::any_of(enabled_.begin(), enabled_.end(), [](bool e) { return e; });
    return (any || options_.keepAlive != 0) && now >= nextRoundAt_;
}

// How long the next read holds the line: its byte, its answer and the gap after it.
uint64_t M6050Driver::NextReadMicros() const {
    uint32_t modules = 1;
    if (!cycle_.empty()) {
        modules = cycle_.front().modules;
    } else {
        for (uint32_t m = 1; m <= kMaxModule; ++m)
            if (enabled_[m]) modules = m;
    }
    return (1 + 2 * modules) * ByteMicros() + options_.commandGap * kMicrosPerMilli;
}

// How long a step holds the line: its bytes, the pause inside it, an answer, the gap.
uint64_t M6050Driver::StepMicros(const Step& step) const {
    uint64_t bytes = step.wire.size + (step.kind == Kind::Read ? 2u * step.modules : 0u);
    return bytes * ByteMicros() + (step.wire.size == 2 ? options_.bytePauseMicros : 0) +
           options_.commandGap * kMicrosPerMilli;
}

// A solenoid is on, and a step that holds the line this long from now would hold its off
// past its time by more than a quarter of its on-time: the output would stay on at the rails
// well beyond what was asked. So a read waits until it is off, and a locomotive command goes
// during an on-time only where it fits.
bool M6050Driver::WouldHoldOff(Millis now, uint64_t busyMicros) const {
    if (solenoidOn_ == 0) return false;
    Millis off = pulses_.NextWake(now);
    if (off == kNever) return false;
    return off * kMicrosPerMilli + solenoidOnTime_ * kMicrosPerMilli / 4 <
           now * kMicrosPerMilli + busyMicros;
}

bool M6050Driver::ReadWouldHoldOff(Millis now) const {
    if (solenoidOn_ == 0) return false;
    Millis off = pulses_.NextWake(now);
    return off != kNever && off * kMicrosPerMilli < now * kMicrosPerMilli + NextReadMicros();
}

// A locomotive command waiting to be taken holds back for the off of the solenoid that is on.
bool M6050Driver::WaitingHeld(Millis now) const {
    return waiting_ && waiting_->kind != Command::Kind::Turnout &&
           WouldHoldOff(now, 2 * ByteMicros() + options_.bytePauseMicros +
                                 options_.commandGap * kMicrosPerMilli);
}

// The step in hand waits for the off of the solenoid that is on.
bool M6050Driver::JobHeld(Millis now) const {
    return !job_.empty() && WouldHoldOff(now, StepMicros(job_.front()));
}

// The next read of this round; a new round reads the enabled modules in one go (modules 1..n)
// or one by one, whichever takes the line for less time.
M6050Driver::Step M6050Driver::NextRead(Millis now) {
    if (cycle_.empty()) {
        nextRoundAt_ = now + options_.sensorCycle;
        uint32_t highest = 0;
        if (std::none_of(enabled_.begin(), enabled_.end(), [](bool e) { return e; })) {
            nextRoundAt_ = now + options_.keepAlive;
            Step probe;
            probe.wire = Encode(ReadModule{1});
            probe.kind = Kind::Read;
            probe.target = 1;
            probe.modules = 1;
            probe.probe = true;
            return probe;
        }
        uint32_t count = 0;
        for (uint32_t m = 1; m <= kMaxModule; ++m)
            if (enabled_[m]) {
                highest = m;
                ++count;
            }
        uint64_t together = (1 + uint64_t{2} * highest) * ByteMicros();
        uint64_t apart = uint64_t{count} * 3 * ByteMicros() +
                         uint64_t{count - 1} * options_.commandGap * kMicrosPerMilli;
        auto add = [&](const Message& m, uint32_t first, uint32_t modules) {
            Step s;
            s.wire = Encode(m);
            s.kind = Kind::Read;
            s.target = first;
            s.modules = static_cast<uint8_t>(modules);
            cycle_.push_back(s);
        };
        if (apart < together) {
            for (uint32_t m = 1; m <= kMaxModule; ++m)
                if (enabled_[m]) add(ReadModule{static_cast<uint8_t>(m)}, m, 1);
        } else {
            add(ReadModules{static_cast<uint8_t>(highest)}, 1, highest);
        }
    }
    Step s = cycle_.front();
    cycle_.pop_front();
    return s;
}

// The next turnout step: a due off; an on once no solenoid is on, refused after a Stop.
std::optional<M6050Driver::Step> M6050Driver::PulseNext(DriverHost& host, Millis now) {
    for (;;) {
        std::optional<PulseStep> p = pulses_.Next(now);
        if (!p) return std::nullopt;
        bool on = p->kind == PulseStep::Kind::On;
        if (on && stopped_) {
            pulses_.Sent(*p, now);
            pulses_.Refused(p->number);
            RefuseTurnout(host, CommandOf(*p));
            continue;
        }
        Step s;
        s.wire = on ? Encode(Turnout{p->number, p->thrown}) : Encode(SolenoidOff{});
        s.kind = on ? Kind::TurnoutOn : Kind::SolenoidOff;
        s.target = p->number;
        s.first = on;
        s.pulse = *p;
        return s;
    }
}

// What goes next: Go and Stop first (a solenoid that is on goes off before a Stop), turnout
// pulses, the rest of the command in hand, then s88 reads and the next command by turns.
std::optional<M6050Driver::Step> M6050Driver::NextStep(DriverHost& host, Millis now) {
    for (;;) {
        if (!power_.empty()) {
            Step s;
            if (solenoidOn_ != 0 && !power_.front()) {
                s.wire = Encode(SolenoidOff{});
                s.kind = Kind::SolenoidOff;
                s.target = solenoidOn_;
                s.pulse = PulseStep{PulseStep::Kind::Off, solenoidOn_, false, 0, 0};
                return s;
            }
            s.go = power_.front();
            s.wire = s.go ? Encode(Go{}) : Encode(Stop{});
            s.kind = Kind::Power;
            s.first = true;
            power_.pop_front();
            return s;
        }
        // A solenoid's off first; a locomotive before the next turnout's on, so that a key
        // waits at most for the solenoid in hand and the gap.
        std::optional<PulseStep> pulse = pulses_.Next(now);
        if (pulse && pulse->kind == PulseStep::Kind::Off) return PulseNext(host, now);
        if (!job_.empty()) {
            // The open's read waits for a quiet line too.
            if (job_.front().kind == Kind::Read && now * kMicrosPerMilli < quietUntil_)
                return std::nullopt;
            if (JobHeld(now)) return std::nullopt;
            Step s = job_.front();
            job_.pop_front();
            return s;
        }
        // Never two solenoids on: one turnout waits for the other's off, the next one in the
        // channel's queue. It goes to the pulses as soon as they have room.
        if (turnoutWaiting_ && pulses_.CanTake()) {
            const Command c = *turnoutWaiting_;
            turnoutWaiting_.reset();
            turnoutAsked_[c.target] = static_cast<uint8_t>(c.value);
            host.CountPurged(pulses_.Take(c, now));
            continue;
        }
        // No read while a solenoid is on whose off it would hold.
        bool read = ReadDue(now) && !ReadWouldHoldOff(now);
        if (waiting_) {
            if (read && !lastWasRead_) return NextRead(now);
            if (WaitingHeld(now)) return std::nullopt;  // taken once it can go
            Command c = *waiting_;
            waiting_.reset();
            BuildJob(host, c);
            continue;
        }
        // A read that is due goes before the next turnout's on, so that a sweep does not
        // starve the s88 cycle.
        if (read && !lastWasRead_ && pulse && pulse->kind == PulseStep::Kind::On)
            return NextRead(now);
        if (std::optional<Step> p = PulseNext(host, now)) return p;
        if (read) return NextRead(now);
        return std::nullopt;
    }
}

// A read is a request on the exchange whose answer is its length: nothing goes while it is in
// flight, and its answer is missing once that has had its line time and the time-out.
void M6050Driver::SendRead(DriverHost& host, const Step& step, Millis now) {
    Request read;
    read.bytes.assign(step.wire.View().begin(), step.wire.View().end());
    read.kind = step.probe ? kKeepAliveRead : kShownRead;
    read.target = step.target;
    read.answerBytes = 2u * step.modules;
    read.monitoring = Ready();
    answer_.clear();
    exchange_.Submit(std::move(read));
    exchange_.Pump(host, now);
    lastWasRead_ = true;
    readyAt_ = exchange_.Line().FreeAt();  // the answer itself holds the line
}

void M6050Driver::Send(DriverHost& host, const Step& step, uint64_t at) {
    if (step.kind == Kind::Read) {
        SendRead(host, step, at / kMicrosPerMilli);
        return;
    }
    uint8_t first = step.wire.bytes[0];
    host.Write(std::span<const uint8_t>(&first, 1));
    LineClock& line = exchange_.Line();
    line.Write(1, at);
    uint64_t end =
        line.FreeAt() + (step.wire.size == 2 ? options_.bytePauseMicros + ByteMicros() : 0);
    uint64_t hold = options_.commandGap * kMicrosPerMilli;
    switch (step.kind) {
        case Kind::TurnoutOn:
            // No answer says the solenoid is on: its on-time runs from the end of the command.
            // The next byte comes the gap later at the earliest, so an on-time shorter than
            // the gap comes out as long as the gap.
            pulses_.Sent(step.pulse, CeilMillis(at));
            pulses_.Started(step.target, CeilMillis(end));
            solenoidOn_ = step.target;
            solenoidOnTime_ = step.pulse.onTime;
            turnoutSent_[step.target] = turnoutAsked_[step.target];
            break;
        case Kind::SolenoidOff:
            pulses_.Sent(step.pulse, CeilMillis(at));
            solenoidOn_ = 0;
            break;
        case Kind::Power:
            stopped_ = !step.go;
            break;
        case Kind::Read:  // sent by SendRead
        case Kind::Loco:
        case Kind::Functions:
        case Kind::ResetMode:
            break;
    }
    lastWasRead_ = false;
    if (step.first) host.CountSent();
    if (step.wire.size == 2) {
        second_ = step.wire.bytes[1];
        secondAt_ = line.FreeAt() + options_.bytePauseMicros;
        holdAfterSecond_ = hold;
    } else {
        readyAt_ = line.FreeAt() + hold;
    }
}

void M6050Driver::Pump(DriverHost& host, Millis now) {
    if (Failed() || closed_ || restarted_) return;
    uint64_t t = now * kMicrosPerMilli;
    for (;;) {
        if (second_) {
            if (t < secondAt_) return;
            uint8_t b = *second_;
            second_.reset();
            host.Write(std::span<const uint8_t>(&b, 1));
            readyAt_ = exchange_.Line().Write(1, t) + holdAfterSecond_;
            continue;
        }
        if (ReadInFlight() || t < readyAt_) return;
        std::optional<Step> step = NextStep(host, now);
        if (!step) return;
        Send(host, *step, t);
    }
}

uint32_t M6050Driver::BytesAwaited() const {
    return ReadInFlight() ? exchange_.Oldest().answerBytes - static_cast<uint32_t>(answer_.size())
                          : 0;
}

void M6050Driver::AnswerDone(DriverHost& host, Millis now) {
    Request read = exchange_.Finish();
    StateImage& image = host.Image();
    auto modules = DecodeAnswer(static_cast<uint8_t>(read.target), answer_);
    answer_.clear();
    if (modules && read.kind == kShownRead) {
        for (const ModuleInputs& m : *modules) {
            reports_.SensorGroup(image, 2u * m.module - 1, m.inputs1to8);
            reports_.SensorGroup(image, 2u * m.module, m.inputs9to16);
        }
    }
    Heard(now);
    // The gap runs from the end of the answer on the line, even when its bytes came at once.
    readyAt_ = std::max(readyAt_, std::max(read.answerEndMicros, now * kMicrosPerMilli) +
                                      options_.commandGap * kMicrosPerMilli);
    if (Pending()) {
        // Nothing tells the track power: Go is shown only once this program has sent it. Opened
        // again (after a slow answer, a hang, a lost line) the state stays what was last sent.
        if (!host.OpenedBefore()) reports_.Track(image, TrackState::Stop);
        MarkReady();
        nextRoundAt_ = now + options_.keepAlive;
    }
}

void M6050Driver::Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) {
    uint32_t stray = 0;
    for (uint8_t b : bytes) {
        // The interface says nothing but the answer to the read in flight.
        if (!ReadInFlight()) {
            ++stray;
            continue;
        }
        answer_.push_back(b);
        if (answer_.size() == exchange_.Oldest().answerBytes) AnswerDone(host, now);
    }
    if (stray > 0) {
        host.CountGarbage(stray);
        // No read until the line is quiet, so that these bytes cannot be taken for an answer.
        quietUntil_ = now * kMicrosPerMilli + options_.reads.answerTimeout * kMicrosPerMilli;
        // The interface says nothing unasked: the line is out of step, or the interface
        // restarted (its emulator shows that so). What the driver holds still goes out, then
        // on a quiet line the open runs again from a known mode (a fresh driver).
        if (Ready() && !closing_) restartPending_ = true;
    }
    Pump(host, now);
}

void M6050Driver::CheckAnswer(DriverHost& host, Millis now) {
    if (!exchange_.Overdue(now)) return;
    exchange_.Finish();
    size_t partial = answer_.size();
    answer_.clear();
    if (partial > 0) host.CountGarbage(static_cast<uint32_t>(partial));
    ++missedAnswers_;
    if (Pending() && now < openStartedAt_ + options_.openPatience) {
        // Still starting, perhaps: the reset mode and the read go again.
        QueueOpen();
        if (partial > 0)
            quietUntil_ = now * kMicrosPerMilli + options_.reads.answerTimeout * kMicrosPerMilli;
        return;
    }
    if (Pending()) {
        Fail(TAMO_E_NO_RESPONSE, std::string("the ") + options_.name +
                                     " does not answer an s88 read at " +
                                     std::to_string(options_.baud) +
                                     " baud (check the cable, its CTS line and its power)");
        return;
    }
    cycle_.clear();
    quietUntil_ = now * kMicrosPerMilli + options_.reads.answerTimeout * kMicrosPerMilli;
    readyAt_ = std::max(readyAt_, now * kMicrosPerMilli + options_.commandGap * kMicrosPerMilli);
}

bool M6050Driver::Idle() const {
    return !second_ && !ReadInFlight() && power_.empty() && job_.empty() && !waiting_ &&
           !turnoutWaiting_ && pulses_.Idle();
}

Millis M6050Driver::Tick(DriverHost& host, Millis now) {
    if (closed_ || Failed() || restarted_) return kNever;
    CheckAnswer(host, now);
    if (Failed()) return kNever;
    Pump(host, now);
    if (closing_ && Idle() && now * kMicrosPerMilli >= exchange_.Line().FreeAt()) {
        closed_ = true;
        return kNever;
    }
    if (restartPending_ && Idle() &&
        now * kMicrosPerMilli >= std::max(exchange_.Line().FreeAt(), quietUntil_)) {
        restarted_ = true;
        host.ReportRestart();
        return kNever;
    }
    constexpr uint64_t kNothing = ~uint64_t{0};
    uint64_t want = kNothing;
    if (second_) {
        want = secondAt_;
    } else if (ReadInFlight()) {
        want = exchange_.Oldest().deadline * kMicrosPerMilli;
    } else {
        bool turnoutReady = turnoutWaiting_ && pulses_.CanTake();
        bool work = !power_.empty() || (!job_.empty() && !JobHeld(now)) ||
                    (waiting_ && !WaitingHeld(now)) || turnoutReady;
        if (work) want = readyAt_;
        if (Millis pulse = pulses_.NextWake(now); pulse != kNever)
            want = std::min(want, std::max(readyAt_, pulse * kMicrosPerMilli));
        if (Ready() && !closing_ && !ReadWouldHoldOff(now) &&
            (!cycle_.empty() || options_.keepAlive != 0 ||
             std::any_of(enabled_.begin(), enabled_.end(), [](bool e) { return e; }))) {
            uint64_t round = cycle_.empty() ? nextRoundAt_ * kMicrosPerMilli : 0;
            want = std::min(want, std::max({readyAt_, round, quietUntil_}));
        }
        if (closing_) want = std::min(want, std::max(exchange_.Line().FreeAt(), readyAt_));
        if (restartPending_ || (!job_.empty() && job_.front().kind == Kind::Read))
            want = std::min(want, std::max({exchange_.Line().FreeAt(), readyAt_, quietUntil_}));
    }
    if (want == kNothing) return kNever;
    return std::max(CeilMillis(want), now + 1);
}

void M6050Driver::BeginClose(DriverHost& host, Millis now) {
    closing_ = true;
    cycle_.clear();
    pulses_.Hurry(now);  // every solenoid on goes off at the next free moment
    Tick(host, now);
}

}  // namespace tamo::m6050
