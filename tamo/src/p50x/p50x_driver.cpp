#include "p50x_driver.h"

#include <algorithm>

#include "tamo.h"

namespace tamo {

using namespace p50x;

namespace {

constexpr uint32_t kGroupsPerModule = 2;

uint32_t ModuleOfGroup(uint32_t group) { return (group + 1) / kGroupsPerModule; }

}  // namespace

P50xDriver::P50xDriver() : P50xDriver(Options{}) {}

P50xDriver::P50xDriver(const Options& options)
    : options_(options), moduleRead_(kMaxModule + 1, false), locos_(p50x::kMaxLocoAddress + 1) {}

LineSettings P50xDriver::Line() {
    LineSettings line;
    line.baud = 19200;
    line.dataBits = 8;
    line.parity = 'N';
    line.stopBits = 2;
    line.ctsHandshake = true;
    return line;
}

void P50xDriver::Fail(uint32_t code, std::string text) {
    phase_ = Phase::Failed;
    openState_ = OpenState::Failed;
    failureCode_ = code;
    failureText_ = std::move(text);
}

// Open: bare XNOP first. Two answer bytes are the P50 "read module 4" (P50 is on), a single
// 00 is P50X-only mode already, a single 'D' is the firmware download mode.
void P50xDriver::Start(DriverHost& host, Millis now) {
    phase_ = Phase::Probe;
    rx_.clear();
    firstByteAt_ = 0;
    openedAt_ = now;
    host.Write(EncodeOpcode(kXNop));
    phaseDeadline_ = now + options_.replyBound;
}

uint64_t P50xDriver::NextKey(Purpose purpose, uint32_t target) {
    return static_cast<uint64_t>(purpose) << 32 | target;
}

void P50xDriver::SendNow(DriverHost& host, Message m, Millis now) {
    m.sentAt = now;
    if (m.firstSentAt == 0) m.firstSentAt = now;
    if (m.purpose == Purpose::Power) m.powerGeneration = ++powerGeneration_;
    else m.powerGeneration = powerGeneration_;
    host.Write(m.bytes);
    switch (m.purpose) {
        case Purpose::Status:
        case Purpose::Event:
        case Purpose::EvtSen:
        case Purpose::EvtLok:
        case Purpose::EvtTrn:
            host.CountMonitoring();
            break;
        default:
            break;
    }
    inFlightBytes_ += static_cast<uint32_t>(m.bytes.size());
    inFlight_.push_back(std::move(m));
}

void P50xDriver::Queue(Message m, bool front) {
    m.serial = ++serial_;
    if (m.key != 0) latest_[m.key] = m.serial;
    if (front) outgoing_.push_front(std::move(m));
    else outgoing_.push_back(std::move(m));
}

// A newer command for the same target has gone out or is waiting: an older one is not sent
// again after it.
bool P50xDriver::Stale(const Message& m) const {
    if (m.key == 0) return false;
    auto it = latest_.find(m.key);
    return it != latest_.end() && it->second != m.serial;
}

uint32_t P50xDriver::OffBytesInFlight() const {
    uint32_t bytes = 0;
    for (const Message& m : inFlight_)
        if (m.purpose == Purpose::TurnoutOff) bytes += static_cast<uint32_t>(m.bytes.size());
    return bytes;
}

bool P50xDriver::TurnoutHeld(const Message& m, Millis now) const {
    bool turnout = m.purpose == Purpose::TurnoutOn || m.purpose == Purpose::TurnoutOff;
    return turnout && now < turnoutHoldUntil_;
}

void P50xDriver::StartPoll(Millis now) {
    nextPoll_ = now + options_.pollInterval;
    if (pollsOutstanding_ > 0) return;  // the last round is still on its way
    Message status;
    status.bytes = EncodeOpcode(kXStatus);
    status.reply = ReplyKind::XStatus;
    status.purpose = Purpose::Status;
    status.periodic = true;
    Queue(std::move(status));
    Message event;
    event.bytes = EncodeOpcode(kXEvent);
    event.reply = ReplyKind::Event;
    event.purpose = Purpose::Event;
    event.periodic = true;
    Queue(std::move(event));
    pollsOutstanding_ += 2;
}

// The station answers in P50X-only mode: the caller may go on. The settings that only matter
// later go first on the running line; commands wait until their answers are in, since the
// scan range decides what a sensor group needs.
void P50xDriver::BecomeReady(DriverHost& host, uint8_t statusBits, Millis now) {
    StateImage& image = host.Image();
    image.state = ((statusBits & kStatusPower) ? 0u : TAMO_STATE_STOPPED) |
                  ((statusBits & kStatusHalt) ? TAMO_STATE_HALTED : 0u);
    phase_ = Phase::Running;
    openState_ = OpenState::Ready;
    lastAnswerAt_ = now;
    nextPoll_ = now + options_.pollInterval;
    // "RT 255": no long CTS hold after a power-off made at the station. Not essential: a
    // station without it only makes the wait after such a power-off longer.
    Message noHold;
    noHold.bytes = EncodeNoCtsHold();
    noHold.reply = ReplyKind::Ascii;
    noHold.purpose = Purpose::Handshake;
    Queue(std::move(noHold));
    // How many s88 half-modules the station reads; an old firmware without it keeps 16.
    Message scan;
    scan.bytes = Bytes{kX88PGet, 0x00};
    scan.reply = ReplyKind::Value;
    scan.purpose = Purpose::ScanGet;
    Queue(std::move(scan));
}

bool P50xDriver::SetupOutstanding() const {
    return std::any_of(inFlight_.begin(), inFlight_.end(), [](const Message& m) {
        return m.purpose == Purpose::Handshake || m.purpose == Purpose::ScanGet;
    });
}

// Sends whatever may go now, in this order: due retries, due turnout offs, the rest in turn,
// while the answers outstanding fit the station's input buffer.
void P50xDriver::Pump(DriverHost& host, Millis now) {
    if (phase_ != Phase::Running && phase_ != Phase::Leaving) return;
    if (now < settleUntil_) return;
    if (phase_ == Phase::Running && !closing_ && now >= nextPoll_) StartPoll(now);
    auto fits = [&](const Message& m) {
        return inFlight_.empty() || inFlightBytes_ + m.bytes.size() <= options_.windowBytes;
    };
    for (;;) {
        // Retries whose pause is over go first, oldest first.
        auto retry = std::min_element(retries_.begin(), retries_.end(),
                                      [](const Message& a, const Message& b) { return a.dueAt < b.dueAt; });
        if (retry != retries_.end() && retry->dueAt <= now && !TurnoutHeld(*retry, now)) {
            if (Stale(*retry)) {
                retries_.erase(retry);
                continue;
            }
            if (!fits(*retry)) return;
            Message m = std::move(*retry);
            retries_.erase(retry);
            SendNow(host, std::move(m), now);
            continue;
        }
        auto pulse = std::min_element(pulses_.begin(), pulses_.end(),
                                      [](const Pulse& a, const Pulse& b) { return a.offAt < b.offAt; });
        if (pulse != pulses_.end() && pulse->offAt <= now && now >= turnoutHoldUntil_) {
            Message off;
            off.bytes = EncodeTurnout(pulse->number, pulse->straight, false);
            off.purpose = Purpose::TurnoutOff;
            off.target = pulse->number;
            if (!fits(off)) return;
            // Offs take at most half the window, so that a sweep's next "on" always finds room:
            // the line stays busy, an off may come a little late (an on-time longer, never shorter).
            bool offsFull = !inFlight_.empty() && OffBytesInFlight() + off.bytes.size() > options_.windowBytes / 2;
            if (!offsFull) {
                pulses_.erase(pulse);
                off.serial = ++serial_;
                SendNow(host, std::move(off), now);
                continue;
            }
        }
        if (outgoing_.empty()) return;
        if (TurnoutHeld(outgoing_.front(), now)) return;
        if (!fits(outgoing_.front())) return;
        Message m = std::move(outgoing_.front());
        outgoing_.pop_front();
        SendNow(host, std::move(m), now);
    }
}

bool P50xDriver::CanAccept() const {
    return phase_ == Phase::Running && !closing_ && outgoing_.empty() &&
           inFlightBytes_ < options_.windowBytes && !SetupOutstanding();
}

uint32_t P50xDriver::Validate(const Command& c) const {
    switch (c.kind) {
        case Command::Kind::Turnout:
            return c.target >= 1 && c.target <= kMaxTurnout ? 0 : TAMO_E_RANGE;
        case Command::Kind::LocSpeed:
            return c.target <= p50x::kMaxLocoAddress ? 0 : TAMO_E_RANGE;
        case Command::Kind::LocFunction:
            if (c.target > p50x::kMaxLocoAddress) return TAMO_E_RANGE;
            return (static_cast<uint32_t>(c.value) & ~0x1Fu) == 0 ? 0 : TAMO_E_RANGE;
        case Command::Kind::EnableSensorGroup:
            return c.target >= 1 && ModuleOfGroup(c.target) <= kMaxModule ? 0 : TAMO_E_RANGE;
        case Command::Kind::Go:
        case Command::Kind::Stop:
            return 0;
    }
    return TAMO_E_RANGE;
}

P50xDriver::Message P50xDriver::MakeLoco(uint32_t address, int32_t speed, bool light) {
    LocoRecord& rec = locos_[address];
    if (speed > 0) rec.forward = true;
    if (speed < 0) rec.forward = false;  // at 0 the direction last sent stays
    rec.light = light;
    LocoCommand lc;
    lc.address = address;
    lc.speed = StationSpeed(speed);
    lc.forward = rec.forward;
    lc.light = light;
    lc.force = options_.force;
    Message m;
    m.bytes = EncodeLoco(lc);
    m.purpose = Purpose::Loco;
    m.target = address;
    m.key = NextKey(Purpose::Loco, address);
    return m;
}

void P50xDriver::Execute(DriverHost& host, const Command& c, Millis now) {
    switch (c.kind) {
        case Command::Kind::Go:
        case Command::Kind::Stop: {
            Message m;
            m.bytes = EncodeOpcode(c.kind == Command::Kind::Go ? kXPwrOn : kXPwrOff);
            m.purpose = Purpose::Power;
            m.key = NextKey(Purpose::Power, 0);
            Queue(std::move(m));
            break;
        }
        case Command::Kind::LocSpeed: {
            bool light = (host.Image().locos[c.target].functions & 1) != 0;
            Queue(MakeLoco(c.target, c.value, light));
            break;
        }
        case Command::Kind::LocFunction: {
            LocoRecord& rec = locos_[c.target];
            uint32_t bits = static_cast<uint32_t>(c.value);
            bool light = (bits & 1) != 0;
            uint8_t f1to4 = static_cast<uint8_t>((bits >> 1) & 0x0F);
            if (!rec.functionsSent || (rec.f1to8 & 0x0F) != f1to4) {
                rec.functionsSent = true;
                rec.f1to8 = static_cast<uint8_t>((rec.f1to8 & 0xF0) | f1to4);
                Message m;
                m.bytes = EncodeFunctions(c.target, rec.f1to8);
                m.purpose = Purpose::Functions;
                m.target = c.target;
                m.key = NextKey(Purpose::Functions, c.target);
                Queue(std::move(m));
            }
            // The light travels only with the loco command, which carries the speed as well.
            if (light != rec.light) Queue(MakeLoco(c.target, host.Image().locos[c.target].speed, light));
            break;
        }
        case Command::Kind::Turnout: {
            // A pulse still running on this turnout ends first.
            auto old = std::find_if(pulses_.begin(), pulses_.end(),
                                    [&](const Pulse& p) { return p.number == c.target; });
            if (old != pulses_.end()) {
                Message off;
                off.bytes = EncodeTurnout(old->number, old->straight, false);
                off.purpose = Purpose::TurnoutOff;
                off.target = old->number;
                pulses_.erase(old);
                Queue(std::move(off));
            }
            Message on;
            bool straight = (c.value & 1) == 0;
            on.bytes = EncodeTurnout(c.target, straight, true);
            on.purpose = Purpose::TurnoutOn;
            on.target = c.target;
            on.onTime = c.extra != 0 ? std::min<Millis>(c.extra, options_.longestOnTime)
                                     : options_.defaultOnTime;
            on.key = NextKey(Purpose::TurnoutOn, c.target);
            Queue(std::move(on));
            break;
        }
        case Command::Kind::EnableSensorGroup: {
            uint32_t module = ModuleOfGroup(c.target);
            if (moduleRead_[module]) break;
            moduleRead_[module] = true;
            // The station raises sensor events only for modules it reads; widen its range if
            // needed, never narrow what the user set up.
            if (module <= 31 && 2 * module > scanHalfModules_) {
                scanHalfModules_ = 2 * module;
                Message scan;
                scan.bytes = EncodeS88Scan(static_cast<uint8_t>(scanHalfModules_));
                scan.purpose = Purpose::ScanSet;
                Queue(std::move(scan));
            }
            Message read;
            read.bytes = EncodeSensor(static_cast<uint8_t>(module));
            read.reply = ReplyKind::Sensor;
            read.purpose = Purpose::Sensor;
            read.target = module;
            Queue(std::move(read));
            break;
        }
    }
    Pump(host, now);
}

void P50xDriver::RefreshLoco(DriverHost& host, uint32_t address, Millis now) {
    if (address > p50x::kMaxLocoAddress) return;
    Message m;
    m.bytes = Bytes{kXLokSts, static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8)};
    m.reply = ReplyKind::LokSts;
    m.purpose = Purpose::LocoState;
    m.target = address;
    Queue(std::move(m));
    Pump(host, now);
}

void P50xDriver::Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) {
    if (bytes.empty()) return;
    if (phase_ == Phase::Closed || phase_ == Phase::Failed) {
        host.CountGarbage(static_cast<uint32_t>(bytes.size()));
        return;
    }
    lastByteAt_ = now;
    if (rx_.empty() && firstByteAt_ == 0) firstByteAt_ = now;
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());

    if (phase_ == Phase::Resync) {
        if (!probeOut_) {
            // Still the tail of whatever went wrong: drop it, wait for quiet.
            host.CountGarbage(static_cast<uint32_t>(rx_.size()));
            rx_.clear();
            firstByteAt_ = 0;
        } else if (rx_.size() >= 2) {
            FinishProbe(host, now);
        }
        return;
    }
    if (phase_ < Phase::Running) {
        Handshake(host, now);
        return;
    }
    if (phase_ == Phase::Leaving) {
        if (FrameReply(ReplyKind::Ascii, rx_).scan != Scan::NeedMore) phase_ = Phase::Closed;
        return;
    }
    while (!rx_.empty()) {
        if (inFlight_.empty() && now < settleUntil_) {
            // Right after the open: P50 still reads the line, the mode never changed.
            host.CountGarbage(static_cast<uint32_t>(rx_.size()));
            rx_.clear();
            outgoing_.clear();
            Fail(TAMO_E_NO_RESPONSE, "the Intellibox did not switch to P50X-only mode");
            host.ReportFailure(TAMO_E_NO_RESPONSE);
            return;
        }
        if (inFlight_.empty()) {
            // Bytes nobody asked for: the line is out of step (or the station restarted).
            host.CountGarbage(static_cast<uint32_t>(rx_.size()));
            StartResync(now);
            return;
        }
        Framed f = FrameReply(inFlight_.front().reply, rx_);
        if (f.scan == Scan::NeedMore) break;
        if (f.scan == Scan::Bad) {
            // Not the start of the answer we wait for: drop one byte and look again.
            host.CountGarbage(1);
            rx_.erase(rx_.begin());
            continue;
        }
        Message m = std::move(inFlight_.front());
        inFlight_.pop_front();
        inFlightBytes_ -= static_cast<uint32_t>(m.bytes.size());
        std::vector<uint8_t> answer(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(f.length));
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(f.length));
        lastAnswerAt_ = now;
        HandleAnswer(host, m, answer, now);
    }
    Pump(host, now);
}

// The steps of the open, driven by bytes and by time.
void P50xDriver::Handshake(DriverHost& host, Millis now) {
    auto framedAscii = [&]() -> bool {
        Framed f = FrameReply(ReplyKind::Ascii, rx_);
        if (f.scan != Scan::Complete) return false;
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<ptrdiff_t>(f.length));
        return true;
    };
    switch (phase_) {
        case Phase::Probe: {
            bool settled = firstByteAt_ != 0 && now >= firstByteAt_ + options_.probeSettle;
            if (rx_.size() >= 2) {
                // P50 is on beside P50X (mixed) or alone; ask in P50X which it is.
                if (rx_.size() > 2) host.CountGarbage(static_cast<uint32_t>(rx_.size() - 2));
                rx_.clear();
                phase_ = Phase::AskMixed;
                host.Write(EncodeEmptyAscii());
                phaseDeadline_ = now + options_.replyBound;
            } else if (rx_.size() == 1 && settled) {
                uint8_t b = rx_[0];
                rx_.clear();
                if (b == 'D') {
                    Fail(TAMO_E_NO_RESPONSE,
                         "the Intellibox is in firmware download mode; restart it before use");
                } else if (b == kOk) {
                    phase_ = Phase::FirstStatus;
                    host.Write(EncodeOpcode(kXStatus));
                    phaseDeadline_ = now + options_.replyBound;
                } else if (++probeAttempts_ < 3) {
                    host.CountGarbage(1);
                    firstByteAt_ = 0;
                    host.Write(EncodeOpcode(kXNop));
                    phaseDeadline_ = now + options_.replyBound;
                } else {
                    host.CountGarbage(1);
                    Fail(TAMO_E_NO_RESPONSE, "the station's answers are not those of an Intellibox");
                }
            }
            break;
        }
        case Phase::AskMixed:
            if (framedAscii()) {
                rx_.clear();
                phase_ = Phase::EnterOnly;
                host.Write(EncodeEnterP50XOnly());
                phaseDeadline_ = now + options_.replyBound;
            }
            break;
        case Phase::EnterOnly:
            if (framedAscii()) {
                rx_.clear();
                phase_ = Phase::Verify;
                Bytes twoNops = EncodeOpcode(kXNop);
                twoNops.push_back(kXNop);
                host.Write(twoNops);
                phaseDeadline_ = now + options_.replyBound;
            }
            break;
        case Phase::Verify: {
            if (rx_.size() < 2) break;
            // No waiting here for bytes that may follow: the status is asked at once (a bare
            // opcode, only a read to P50), and any byte beyond its answer until settleUntil_
            // still shows that P50 reads the line.
            bool ok = rx_.size() == 2 && rx_[0] == kOk && rx_[1] == kOk;
            if (!ok) {
                host.CountGarbage(static_cast<uint32_t>(rx_.size()));
                rx_.clear();
                Fail(TAMO_E_NO_RESPONSE, "the Intellibox did not switch to P50X-only mode");
                break;
            }
            settleUntil_ = firstByteAt_ + options_.probeSettle;
            rx_.clear();
            phase_ = Phase::FirstStatus;
            host.Write(EncodeOpcode(kXStatus));
            phaseDeadline_ = now + options_.replyBound;
            break;
        }
        case Phase::FirstStatus: {
            Framed f = FrameReply(ReplyKind::XStatus, rx_);
            if (f.scan != Scan::Complete) break;
            if (f.length < rx_.size() && now < settleUntil_) {
                host.CountGarbage(static_cast<uint32_t>(rx_.size()));
                rx_.clear();
                Fail(TAMO_E_NO_RESPONSE, "the Intellibox did not switch to P50X-only mode");
                break;
            }
            uint8_t bits = rx_[0];
            if (f.length < rx_.size()) host.CountGarbage(static_cast<uint32_t>(rx_.size() - f.length));
            rx_.clear();
            BecomeReady(host, bits, now);
            break;
        }
        default:
            break;
    }
    if (phase_ < Phase::Running && rx_.empty()) firstByteAt_ = 0;
}

void P50xDriver::HandleAnswer(DriverHost& host, const Message& m, std::span<const uint8_t> a,
                              Millis now) {
    StateImage& image = host.Image();
    switch (m.purpose) {
        case Purpose::Status:
            if (m.periodic && pollsOutstanding_ > 0) --pollsOutstanding_;
            // A power command sent after this poll makes its answer stale.
            if (m.powerGeneration == powerGeneration_) {
                image.state = ((a[0] & kStatusPower) ? 0u : TAMO_STATE_STOPPED) |
                              ((a[0] & kStatusHalt) ? TAMO_STATE_HALTED : 0u);
            }
            return;
        case Purpose::Event:
            if (m.periodic && pollsOutstanding_ > 0) --pollsOutstanding_;
            ApplyEvents(a);
            return;
        case Purpose::EvtSen:
            for (const SensorEntry& e : DecodeSensorEvents(a)) {
                uint32_t group = 2 * e.module - 1;
                if (group + 1 > kMaxSensorGroups) continue;
                image.sensorGroups[group] = e.inputs1to8;
                image.sensorGroups[group + 1] = e.inputs9to16;
            }
            return;
        case Purpose::EvtLok:
            for (const LocoEvent& e : DecodeLocoEvents(a)) {
                if (e.address > p50x::kMaxLocoAddress) continue;  // beyond the records (and the image)
                LocoRecord& rec = locos_[e.address];
                rec.forward = e.forward;
                rec.light = e.light;
                rec.f1to8 = e.f1to8;
                rec.functionsSent = true;
                LocoImage& loco = image.locos[e.address];
                loco.speed = ProgramSpeed(e.speed, e.forward);
                loco.functions = (loco.functions & ~0x1Fu) | (e.light ? 1u : 0u) |
                                 static_cast<uint32_t>(e.f1to8 & 0x0F) << 1;
            }
            return;
        case Purpose::EvtTrn:
            for (const TurnoutEvent& e : DecodeTurnoutEvents(a)) image.ReportTurnout(e.number, !e.straight);
            return;
        case Purpose::Sensor:
            if (a[0] == kOk && a.size() == 3) {
                uint32_t group = 2 * m.target - 1;
                if (group + 1 <= kMaxSensorGroups) {
                    image.sensorGroups[group] = a[1];
                    image.sensorGroups[group + 1] = a[2];
                }
            } else {
                moduleRead_[m.target] = false;
                host.ReportFailure(TAMO_E_REFUSED + a[0]);
            }
            return;
        case Purpose::LocoState: {
            // 00 speed flags: what the station drives; any error: it does not know the loco,
            // so it does not drive it.
            bool known = a[0] == kOk && a.size() == 4;
            bool forward = known && (a[2] & kLokForward) != 0;
            LocoRecord& rec = locos_[m.target];
            rec.forward = known ? forward : rec.forward;
            rec.light = known && (a[2] & kLokLight) != 0;
            LocoImage& loco = image.locos[m.target];
            loco.speed = known ? ProgramSpeed(a[1], forward) : 0;
            loco.functions = known ? (rec.light ? 1u : 0u) | static_cast<uint32_t>(a[2] & 0x0F) << 1 : 0;
            return;
        }
        case Purpose::Handshake:
            return;
        case Purpose::ScanGet:
            if (a.size() == 2 && a[0] == kOk) scanHalfModules_ = a[1];
            return;
        case Purpose::Power:
        case Purpose::Loco:
        case Purpose::Functions:
        case Purpose::TurnoutOn:
        case Purpose::TurnoutOff:
        case Purpose::ScanSet:
            HandleStatusAnswer(host, m, a[0], now);
            return;
    }
}

void P50xDriver::HandleStatusAnswer(DriverHost& host, const Message& m, uint8_t code, Millis now) {
    if (IsSuccess(code)) {
        if (code == kXLowTSp) turnoutHoldUntil_ = now + options_.slowDown;
        if (m.purpose == Purpose::TurnoutOn) {
            bool straight = (m.bytes[2] & kTrntGreen) != 0;
            pulses_.push_back({m.target, straight, now + m.onTime});
        }
        return;
    }
    // An off refused because the track power went off (by another controller, say) has
    // nothing left to switch off: the output lost its current with the power. The caller never
    // asked for this off, so its next control must not fail for it.
    if (m.purpose == Purpose::TurnoutOff && code == kXPwOff) return;
    if (IsRetryable(code) && m.attempts < options_.retryLimit) {
        if (Stale(m)) return;
        Message again = m;
        ++again.attempts;
        again.dueAt = now + options_.retryPause;
        if (m.purpose == Purpose::TurnoutOn || m.purpose == Purpose::TurnoutOff)
            turnoutHoldUntil_ = std::max(turnoutHoldUntil_, again.dueAt);
        retries_.push_back(std::move(again));
        return;
    }
    host.ReportFailure(TAMO_E_REFUSED + code);
}

void P50xDriver::ApplyEvents(std::span<const uint8_t> a) {
    EventFlags f = DecodeEvent(a);
    auto ask = [&](uint8_t opcode, ReplyKind kind, Purpose purpose) {
        Message m;
        m.bytes = EncodeOpcode(opcode);
        m.reply = kind;
        m.purpose = purpose;
        Queue(std::move(m), true);
    };
    // Queued at the front in reverse, so they go out as Lok, Trnt, Sen, status.
    if ((f.byte1 & kEventPwOff) || (f.byte2 & (kEvent2Sts | kEvent2Hot)))
        ask(kXStatus, ReplyKind::XStatus, Purpose::Status);
    if (f.byte1 & kEventSen) ask(kXEvtSen, ReplyKind::EvtSen, Purpose::EvtSen);
    if (f.byte1 & kEventTrnt) ask(kXEvtTrn, ReplyKind::EvtTrn, Purpose::EvtTrn);
    if (f.byte1 & kEventLok) ask(kXEvtLok, ReplyKind::EvtLok, Purpose::EvtLok);
}

// After garbage that broke the order of answers, or an answer that never came: commands that
// were on their way go again once the line is known to be in step.
void P50xDriver::StartResync(Millis now) {
    for (auto it = inFlight_.rbegin(); it != inFlight_.rend(); ++it) {
        switch (it->purpose) {
            case Purpose::Power:
            case Purpose::Loco:
            case Purpose::Functions:
            case Purpose::TurnoutOn:
            case Purpose::TurnoutOff:
            case Purpose::ScanSet:
            case Purpose::Sensor:
                outgoing_.push_front(std::move(*it));
                break;
            default:
                break;
        }
    }
    inFlight_.clear();
    inFlightBytes_ = 0;
    // Polls still waiting are asked afresh once the line is in step.
    std::erase_if(outgoing_, [](const Message& m) {
        return m.purpose == Purpose::Status || m.purpose == Purpose::Event || m.purpose == Purpose::EvtSen ||
               m.purpose == Purpose::EvtLok || m.purpose == Purpose::EvtTrn;
    });
    pollsOutstanding_ = 0;
    rx_.clear();
    phase_ = Phase::Resync;
    probeOut_ = false;
    firstByteAt_ = 0;
    lastByteAt_ = now;
}

// The bare XNOP of the way back has its answer: 00 is P50X-only mode and in step; two bytes
// are P50 reading a module, so the station restarted in its power-on mode: the channel runs
// the whole open again on a fresh driver; anything else, again.
void P50xDriver::FinishProbe(DriverHost& host, Millis now) {
    bool inStep = rx_.size() == 1 && rx_[0] == kOk;
    bool restarted = rx_.size() == 2;
    if (!inStep) host.CountGarbage(static_cast<uint32_t>(rx_.size()));
    rx_.clear();
    probeOut_ = false;
    firstByteAt_ = 0;
    lastByteAt_ = now;
    if (inStep) {
        phase_ = Phase::Running;
        lastAnswerAt_ = now;
        nextPoll_ = now;  // a fresh look at the state and the events
        DropStale(host, now);
        return;
    }
    if (restarted) {
        host.ReportRestart();
        phase_ = Phase::Closed;  // silent from here on: a fresh driver takes over
    }
}

// Commands that went out before a silence and wait to go again: a train must not start, nor
// a turnout switch, seconds after its key. Power commands go again (the user's last word); a
// turnout on becomes its off, in case the station took it and only its answer was lost.
void P50xDriver::DropStale(DriverHost& host, Millis now) {
    auto stale = [&](const Message& m) {
        return m.firstSentAt != 0 && now >= m.firstSentAt + options_.staleBound;
    };
    bool dropped = false;
    for (Message& m : outgoing_) {
        if (m.purpose != Purpose::TurnoutOn || !stale(m)) continue;
        m.bytes = EncodeTurnout(m.target, (m.bytes[2] & kTrntGreen) != 0, false);
        m.purpose = Purpose::TurnoutOff;
        m.key = 0;
        dropped = true;
    }
    size_t gone = std::erase_if(outgoing_, [&](const Message& m) {
        return (m.purpose == Purpose::Loco || m.purpose == Purpose::Functions) && stale(m);
    });
    if (dropped || gone != 0) host.ReportFailure(TAMO_E_NO_RESPONSE);
}

Millis P50xDriver::Tick(DriverHost& host, Millis now) {
    switch (phase_) {
        case Phase::Failed:
        case Phase::Closed:
            return now + 1000;
        case Phase::Probe:
        case Phase::AskMixed:
        case Phase::EnterOnly:
        case Phase::Verify:
        case Phase::FirstStatus: {
            if (!rx_.empty()) Handshake(host, now);
            if (phase_ >= Phase::Running) break;
            if (phase_ == Phase::Failed) return now + 1000;
            if (now >= phaseDeadline_) {
                switch (phase_) {
                    case Phase::Probe:
                        if (firstByteAt_ == 0 && now + options_.replyBound <= openedAt_ + options_.probeBound) {
                            // A slow station: ask again while the open's bound lasts.
                            host.Write(EncodeOpcode(kXNop));
                            phaseDeadline_ = now + options_.replyBound;
                            return phaseDeadline_;
                        }
                        Fail(TAMO_E_NO_RESPONSE,
                             "the Intellibox does not answer at 19200 baud (check the cable, "
                             "its power and its baud rate setting)");
                        break;
                    case Phase::AskMixed:
                        Fail(TAMO_E_NOT_SUPPORTED,
                             "the Intellibox speaks only the 6050 protocol: enable P50X in its "
                             "interface settings (P50X or P50 and P50X)");
                        break;
                    default:
                        Fail(TAMO_E_NO_RESPONSE, "the Intellibox stopped answering during the open");
                        break;
                }
                return now + 1000;
            }
            Millis want = phaseDeadline_;
            if (firstByteAt_ != 0) want = std::min(want, firstByteAt_ + options_.probeSettle);
            return want;
        }
        case Phase::Resync:
            if (!probeOut_) {
                if (now < lastByteAt_ + options_.quietBeforeResync)
                    return lastByteAt_ + options_.quietBeforeResync;
                host.Write(EncodeOpcode(kXNop));
                host.CountMonitoring();
                probeOut_ = true;
                probeSentAt_ = now;
                firstByteAt_ = 0;
                return now + options_.replyBound;
            }
            if (!rx_.empty() && now >= firstByteAt_ + options_.probeSettle) {
                FinishProbe(host, now);
                if (phase_ == Phase::Running) break;
                return now + options_.quietBeforeResync;
            }
            if (rx_.empty() && now >= probeSentAt_ + options_.replyBound) {
                // Silence: try again after the next quiet wait, no faster.
                probeOut_ = false;
                lastByteAt_ = now;
                return now + options_.quietBeforeResync;
            }
            return rx_.empty() ? probeSentAt_ + options_.replyBound : firstByteAt_ + options_.probeSettle;
        case Phase::Leaving:
            if (rx_.size() > 0) {
                Framed f = FrameReply(ReplyKind::Ascii, rx_);
                if (f.scan == Scan::Complete) phase_ = Phase::Closed;
            }
            if (now >= phaseDeadline_) phase_ = Phase::Closed;
            return phase_ == Phase::Closed ? now + 1000 : phaseDeadline_;
        case Phase::Running:
            break;
    }

    // A missing answer: report it (unless it was a poll) and get back in step.
    if (!inFlight_.empty() && now >= inFlight_.front().sentAt + options_.replyBound) {
        Message lost = std::move(inFlight_.front());
        inFlight_.pop_front();
        inFlightBytes_ -= static_cast<uint32_t>(lost.bytes.size());
        if (lost.purpose == Purpose::Power || lost.purpose == Purpose::Loco ||
            lost.purpose == Purpose::Functions || lost.purpose == Purpose::TurnoutOn ||
            lost.purpose == Purpose::TurnoutOff || lost.purpose == Purpose::Sensor ||
            lost.purpose == Purpose::ScanSet) {
            host.ReportFailure(TAMO_E_NO_RESPONSE);
        }
        if (lost.purpose == Purpose::Sensor) moduleRead_[lost.target] = false;
        StartResync(now);
        return now + options_.quietBeforeResync;
    }

    if (closing_) {
        // Solenoids are never left on: offs due much later go now.
        for (Pulse& p : pulses_) p.offAt = std::min(p.offAt, now + 100);
        if (inFlight_.empty() && outgoing_.empty() && retries_.empty() && pulses_.empty()) {
            StartLeaving(host, now);
            return phaseDeadline_;
        }
    }
    Pump(host, now);

    Millis want = closing_ ? now + 100 : nextPoll_;
    if (now < settleUntil_) want = std::min(want, settleUntil_);
    if (!inFlight_.empty()) want = std::min(want, inFlight_.front().sentAt + options_.replyBound);
    for (const Message& r : retries_) want = std::min(want, std::max(r.dueAt, turnoutHoldUntil_));
    for (const Pulse& p : pulses_) want = std::min(want, std::max(p.offAt, turnoutHoldUntil_));
    if (!outgoing_.empty() && turnoutHoldUntil_ > now) want = std::min(want, turnoutHoldUntil_);
    return std::max(want, now + 1);
}

void P50xDriver::BeginClose(DriverHost& host, Millis now) {
    closing_ = true;
    if (phase_ != Phase::Running && phase_ != Phase::Resync) {
        phase_ = Phase::Closed;
        return;
    }
    Tick(host, now);
}

// Turnouts that have not been switched on stay as they are: their commands are dropped, and
// the offs of the pulses still running go out next, due at once.
void P50xDriver::OffsOnly(DriverHost& host, Millis now) {
    auto unswitched = [](const Message& m) { return m.purpose == Purpose::TurnoutOn; };
    size_t dropped = std::erase_if(outgoing_, unswitched) + std::erase_if(retries_, unswitched);
    host.CountPurged(static_cast<uint32_t>(dropped));
    for (Pulse& p : pulses_) p.offAt = std::min(p.offAt, now);
    Pump(host, now);
}

void P50xDriver::StartLeaving(DriverHost& host, Millis now) {
    rx_.clear();
    phase_ = Phase::Leaving;
    host.Write(EncodeLeaveP50XOnly());
    phaseDeadline_ = now + options_.replyBound;
}

DriverChoice MakeP50xDriver(DeviceKind device) {
    (void)device;  // the same bytes and line on every kind of device
    DriverChoice choice;
    choice.driver = std::make_unique<P50xDriver>();
    choice.line = P50xDriver::Line();
    return choice;
}

}  // namespace tamo
