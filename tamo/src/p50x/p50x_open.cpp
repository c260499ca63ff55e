// The P50X driver's open (the station's mode found, left in or put back into P50 and P50X,
// the settings that follow) and its way back after garbage, a missing answer or a silence.
//
// The station is run in its mixed mode (P50 and P50X), every P50X command behind the lead-in:
// a station that restarted unnoticed comes back in its power-on mode, and there it reads what
// comes next as what it is (mixed) or refuses it (P50X only: the lead-in starts a text line it
// does not know), where a bare P50X byte would be a 6050 command to a mixed-mode station. The
// cost is the lead-in, one byte a command: 2 bytes for the event poll instead of 1.
#include <algorithm>

#include "p50x_driver.h"
#include "tamo.h"

namespace tamo::p50x {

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
    phaseDeadline_ = now + options_.exchange.answerTimeout;
}

void P50xDriver::Handshake(DriverHost& host, Millis now) {
    if (phase_ == Phase::Probe)
        ProbeAnswered(host, now);
    else if (phase_ == Phase::AskMixed || phase_ == Phase::LeaveOnly)
        AsciiAnswered(host, now);
    else if (phase_ == Phase::FirstStatus)
        FirstStatusAnswered(host, now);
}

void P50xDriver::ProbeAnswered(DriverHost& host, Millis now) {
    if (recheckSentAt_ == 0 && (probeRepeated_ || recheckAt_ != 0)) {
        // Late answers to earlier probes would be read as the mode's answer (two of them as
        // P50's two bytes): they are dropped, and the probe goes again once the line is quiet.
        rx_.TakeAll();
        recheckAt_ = now + options_.exchange.answerTimeout + options_.probeSettle;
        return;
    }
    if (recheckSentAt_ != 0 &&
        rx_.FirstByteAt() > recheckSentAt_ + options_.exchange.answerTimeout) {
        Fail(TAMO_E_NO_RESPONSE,
             "the Intellibox answers, but " + std::to_string(rx_.FirstByteAt() - recheckSentAt_) +
                 " ms late, more than the " + std::to_string(options_.exchange.answerTimeout) +
                 " ms an answer may take (check the cable and any converter on the line)");
        return;
    }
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
        // P50X only (its power-on mode, or left so by another program): back to P50 and P50X,
        // which is then confirmed as from the power-on mode.
        Ask(host, Phase::LeaveOnly, EncodeLeaveP50XOnly(), now);
    } else if (++probeAttempts_ < 3) {
        host.CountGarbage(1);
        Ask(host, Phase::Probe, EncodeOpcode(kXNop), now);
    } else {
        host.CountGarbage(1);
        Fail(TAMO_E_NO_RESPONSE, "the station's answers are not those of an Intellibox");
    }
}

// "X" CR answered: P50X is on beside P50, the mode it stays in; the state comes next. "ZzA0"
// CR answered: P50 is back beside P50X, which "X" CR confirms.
void P50xDriver::AsciiAnswered(DriverHost& host, Millis now) {
    if (FrameReply(ReplyKind::Ascii, rx_.Waiting()).scan != Scan::Complete) return;
    rx_.TakeAll();
    if (phase_ == Phase::AskMixed)
        Ask(host, Phase::FirstStatus, Bytes{kLeadIn, kXStatus}, now);
    else
        Ask(host, Phase::AskMixed, EncodeEmptyAscii(), now);
}

void P50xDriver::FirstStatusAnswered(DriverHost& host, Millis now) {
    Framed f = FrameReply(ReplyKind::XStatus, rx_.Waiting());
    if (f.scan != Scan::Complete) return;
    uint8_t bits = rx_.Waiting()[0];
    std::vector<uint8_t> all = rx_.TakeAll();
    if (all.size() > f.length) host.CountGarbage(static_cast<uint32_t>(all.size() - f.length));
    BecomeReady(host, bits, now);
}

// The station answers in its mixed mode: the caller may go on. The settings that only matter
// later go first on the running line; commands wait until their answers are in, since the
// scan range decides what a sensor group needs. XSensOff then has the station report every
// input that is on, as events.
void P50xDriver::BecomeReady(DriverHost& host, uint8_t statusBits, Millis now) {
    reports_.Track(host.Image(), TrackOf(statusBits));
    phase_ = Phase::Running;
    MarkReady();
    Heard(now);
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
    if (phase_ >= Phase::Running) return phase_ == Phase::Failed ? kNever : now;
    const Millis last = openedAt_ + options_.probeBound;
    if (recheckAt_ != 0 && recheckSentAt_ == 0) {
        if (now >= last) {
            Fail(TAMO_E_NO_RESPONSE,
                 "the Intellibox answers, but late: answers to earlier probes still came " +
                     std::to_string(options_.probeBound) +
                     " ms into the open, where an answer "
                     "may take " +
                     std::to_string(options_.exchange.answerTimeout) +
                     " ms (check the cable and any converter on the line)");
            return kNever;
        }
        if (now < recheckAt_) return std::min(recheckAt_, last);
        // The line has been quiet: the one probe whose answer tells the mode, with the rest of
        // the open's time for its answer (within the channel's), so a late one is known as late.
        rx_.TakeAll();
        Ask(host, Phase::Probe, EncodeOpcode(kXNop), now);
        recheckSentAt_ = now;
        phaseDeadline_ =
            std::min(std::max(now + options_.exchange.answerTimeout, last), last + 100);
        return phaseDeadline_;
    }
    if (now < phaseDeadline_) {
        Millis want = phaseDeadline_;
        if (!rx_.Empty()) want = std::min(want, rx_.FirstByteAt() + options_.probeSettle);
        return want;
    }
    // Counted from when the answer was due, not from this (perhaps late) tick, so that the
    // last probe goes out and the open lasts its whole bound.
    Millis due = phaseDeadline_;
    if (phase_ == Phase::Probe && rx_.Empty() && recheckSentAt_ == 0 &&
        due + options_.exchange.answerTimeout <= openedAt_ + options_.probeBound) {
        // A slow station: ask again while the open's bound lasts.
        Ask(host, Phase::Probe, EncodeOpcode(kXNop), now);
        probeRepeated_ = true;
        phaseDeadline_ = std::max(due + options_.exchange.answerTimeout, now + 1);
        return phaseDeadline_;
    }
    if (phase_ == Phase::Probe && recheckSentAt_ != 0) {
        Fail(TAMO_E_NO_RESPONSE,
             "the Intellibox answered late to the first probes, then not at all to one asked on a "
             "quiet line (check the cable, its power and its baud rate setting)");
    } else if (phase_ == Phase::Probe) {
        Fail(TAMO_E_NO_RESPONSE,
             "the Intellibox does not answer at 19200 baud (check the cable, its power and its "
             "baud rate setting)");
    } else if (phase_ == Phase::AskMixed) {
        Fail(TAMO_E_NOT_SUPPORTED,
             "the Intellibox answered the probe with two bytes, as in its 6050 mode, and not the "
             "P50X question after it: enable P50X in its interface settings (P50X or P50 and "
             "P50X)");
    } else {
        Fail(TAMO_E_NO_RESPONSE, "the Intellibox stopped answering during the open");
    }
    return kNever;
}

// --- missing answers and the way back ---

// A missing answer: report it (unless it was a poll) and get back in step.
void P50xDriver::LostAnswer(DriverHost& host, Millis now) {
    Request lost = exchange_.Finish();
    // A sensor module whose read is lost is read afresh, whatever becomes of the request.
    if (lost.kind == kSensor) moduleRead_[lost.target] = false;
    if (lost.kind == kFree) {
        exchange_.Clear();
        StartLeaving(host, now);
        return;
    }
    if (lost.kind == kLocoRead && lost.attempts < 3) {
        exchange_.Requeue(std::move(lost));  // asked again once the line is in step
    } else if (lost.kind == kLocoRead) {
        // Without the loco's state nothing is sent for it: a guess could stop its train.
        ForgetLoco(host, lost.target);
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

// The bare XNOP of the way back has its answer: in the mixed mode it is P50's "read module 4",
// two bytes, and the line is in step. A single 00 is P50X-only mode, where a station that
// restarted into it comes back; but a single byte is also what comes when the station catches
// up after a silence with an answer it still owed. So a single 00 is a restart only when the
// next probe, after a quiet wait long enough for anything owed to have come, gets one again.
// Anything else: again after the quiet wait.
void P50xDriver::FinishProbe(DriverHost& host, Millis now) {
    std::vector<uint8_t> in = rx_.TakeAll();
    bool inStep = in.size() == 2;
    if (!inStep) host.CountGarbage(static_cast<uint32_t>(in.size()));
    probeOut_ = false;
    quietSince_ = now;
    p50Answers_ = in.size() == 1 && in[0] == kOk ? p50Answers_ + 1 : 0;
    if (inStep) {
        phase_ = Phase::Running;
        Heard(now);
        nextPoll_ = nextStatus_ = now;  // a fresh look at the state and the events
        DropStale(host, now);
        return;
    }
    if (p50Answers_ >= 2) {
        // P50 no longer reads the line: the station restarted into P50X-only mode. A fresh
        // driver runs the whole open; this one sends nothing more.
        host.ReportRestart();
        phase_ = Phase::Closed;
    }
}

// The quiet before the way back's XNOP: longer before the probe that would confirm a restart,
// so that every answer the station still owed has come.
Millis P50xDriver::ResyncQuiet() const {
    return p50Answers_ != 0 ? options_.exchange.answerTimeout : options_.quietBeforeResync;
}

// What was on its way when the line lost step goes again, unless it waited too long: a train
// must not start, nor a turnout switch, seconds after its key. A turnout on that waited too
// long becomes its off, in case the station took it and only its answer was lost.
void P50xDriver::DropStale(DriverHost& host, Millis now) {
    auto tooOld = [&](Millis firstSent) {
        return firstSent != 0 && now >= firstSent + options_.exchange.staleBound;
    };
    bool dropped = false;
    for (auto& [step, firstSent] : unanswered_) {
        if (step.kind == PulseStep::Kind::On && tooOld(firstSent)) {
            step.kind = PulseStep::Kind::Off;
            dropped = true;
        }
        if (!pulses_.Again(step, now)) host.ReportRefusal(CommandOf(step), TAMO_E_NO_RESPONSE);
    }
    unanswered_.clear();
    std::vector<uint32_t> reads;
    size_t gone = exchange_.Drop([&](const Request& r) {
        bool loco = r.kind == kLoco || r.kind == kFunctions || r.kind == kLocoRead;
        if (!loco || !tooOld(r.firstSentAt)) return false;
        if (r.kind == kLocoRead) reads.push_back(r.target);
        return true;
    });
    for (uint32_t address : reads) ForgetLoco(host, address);  // what waited never went out
    if (dropped || gone != 0) host.ReportFailure(TAMO_E_NO_RESPONSE);
}

Millis P50xDriver::TickResync(DriverHost& host, Millis now) {
    if (!probeOut_) {
        if (now < quietSince_ + ResyncQuiet()) return quietSince_ + ResyncQuiet();
        host.Write(EncodeOpcode(kXNop));
        host.CountMonitoring();
        probeOut_ = true;
        probeSentAt_ = now;
        return now + options_.exchange.answerTimeout;
    }
    if (!rx_.Empty() && now >= rx_.FirstByteAt() + options_.probeSettle) {
        FinishProbe(host, now);
        return phase_ == Phase::Running ? now : now + ResyncQuiet();
    }
    if (rx_.Empty() && now >= probeSentAt_ + options_.exchange.answerTimeout) {
        // Silence: try again after the next quiet wait, no faster.
        probeOut_ = false;
        p50Answers_ = 0;
        quietSince_ = now;
        return now + options_.quietBeforeResync;
    }
    return rx_.Empty() ? probeSentAt_ + options_.exchange.answerTimeout
                       : rx_.FirstByteAt() + options_.probeSettle;
}

}  // namespace tamo::p50x
