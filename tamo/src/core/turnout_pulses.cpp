// Turnout pulses paced to the station.
#include "turnout_pulses.h"

#include <algorithm>

namespace tamo {

// Decides which turnout message may go to the station next and when. Take queues an on, Next names
// the step that may go without changing anything, and the caller reports back with Sent, which
// moves an on from waiting_ to on_. Started sets the time of its off; Again, Refused and
// OffRefused deal with steps that were not taken. PowerOff turns what is in on_ into offs in
// kept_, which go first after PowerOn. All sending is held to stationEmptyAt_, the estimate of
// when the station will have worked off its messages.
Command CommandOf(const PulseStep& step) {
    return {Command::Kind::Turnout, step.number, step.value, static_cast<uint32_t>(step.onTime)};
}

// An off is retried at the same short pause however often it fails, because its output stays on
// meanwhile; only an on takes its pause from its attempts.
Millis RetryPause(const PulseStep& step, Millis first) {
    return step.kind == PulseStep::Kind::Off ? first : GrowingPause(first, step.attempts);
}

TurnoutPulses::TurnoutPulses(PulseOptions options) : options_(options), spacing_(options.spacing) {}

std::vector<TurnoutPulses::Output>::iterator TurnoutPulses::Find(uint32_t number) {
    return std::find_if(on_.begin(), on_.end(),
                        [&](const Output& o) { return o.on.number == number; });
}

uint32_t TurnoutPulses::Take(uint32_t number, bool thrown, Millis onTime, Millis now) {
    return Take(
        Command{Command::Kind::Turnout, number, thrown ? 1 : 0, static_cast<uint32_t>(onTime)},
        now);
}

// Returns 1 when the command replaced one still waiting for the same switch, else 0.
uint32_t TurnoutPulses::Take(const Command& command, Millis now) {
    uint32_t number = command.target;
    bool thrown = (command.value & 1) != 0;
    Millis onTime = command.extra;
    PulseStep step;
    step.value = command.value;
    step.takenAt = now;
    step.kind = PulseStep::Kind::On;
    step.number = number;
    step.thrown = thrown;
    // 0 asks for the default, and the limit holds for both: with a default of 100 and a longest of
    // 500, 0 gives 100 and 900 gives 500.
    step.onTime = std::min(onTime != 0 ? onTime : options_.defaultOnTime, options_.longestOnTime);
    // A pulse still running on this switch ends first.
    if (auto it = Find(number); it != on_.end() && it->started)
        it->offAt = std::min(it->offAt, now);
    auto same = std::find_if(waiting_.begin(), waiting_.end(),
                             [&](const Waiting& w) { return w.step.number == number; });
    // The newer command takes over the older one's place in the queue and its notBefore, so a
    // switch commanded repeatedly does not lose its turn.
    if (same != waiting_.end()) {
        same->step = step;
        return 1;
    }
    waiting_.push_back({step, 0});
    return 0;
}

// The station has room once at most queueDepth - 1 messages are ahead. With a spacing of 50, a
// depth of 3 and the queue empty at 1000, that is from 900 on.
Millis TurnoutPulses::StationRoomAt() const {
    Millis ahead = spacing_ * (options_.queueDepth > 0 ? options_.queueDepth - 1 : 0);
    return stationEmptyAt_ > ahead ? stationEmptyAt_ - ahead : 0;
}

bool TurnoutPulses::StationHasRoom(Millis now) const {
    return now >= StationRoomAt();
}

Millis TurnoutPulses::OffAt(const Output& o) const {
    return hurry_ != 0 ? std::min(o.offAt, hurry_) : o.offAt;
}

// The longest overdue of the running pulses. An output not yet started has no off time and is
// passed over. The pointer holds only until on_ changes.
const TurnoutPulses::Output* TurnoutPulses::DueOff(Millis now) const {
    const Output* due = nullptr;
    for (const Output& o : on_)
        if (o.started && OffAt(o) <= now && (due == nullptr || OffAt(o) < OffAt(*due))) due = &o;
    return due;
}

std::optional<PulseStep> TurnoutPulses::NextOn(Millis now) const {
    // Only the front is considered: while it has to wait, the ons behind it wait too.
    if (waiting_.empty() || on_.size() >= options_.maxOn) return std::nullopt;
    const Waiting& w = waiting_.front();
    if (now < w.notBefore) return std::nullopt;
    // The same switch still on: its off goes first (Take made it due).
    if (std::any_of(on_.begin(), on_.end(),
                    [&](const Output& o) { return o.on.number == w.step.number; }))
        return std::nullopt;
    // An off kept from a power-off must reach the switch before a new on does, or it would cut the
    // new pulse short.
    if (std::any_of(kept_.begin(), kept_.end(),
                    [&](const PulseStep& k) { return k.number == w.step.number; }))
        return std::nullopt;
    return w.step;
}

std::optional<PulseStep> TurnoutPulses::Next(Millis now) const {
    if (!StationHasRoom(now)) return std::nullopt;
    // Offs kept over a power-off go first once the power is back, before anything else.
    if (powered_ && !kept_.empty()) return kept_.front();
    std::optional<PulseStep> on = NextOn(now);
    const Output* due = DueOff(now);
    // Offs and ons take turns while both can go, so the sweep never waits with nothing on
    // the line; an off already late by a message's time goes first all the same.
    bool late = due != nullptr && OffAt(*due) + spacing_ <= now;
    if (due != nullptr && (!lastWasOff_ || !on || late)) {
        PulseStep off = due->on;
        off.kind = PulseStep::Kind::Off;
        // The off has its own count of tries; those the on needed are not carried over.
        off.attempts = due->offAttempts;
        return off;
    }
    return on;
}

void TurnoutPulses::Sent(const PulseStep& step, Millis now) {
    // The message reaches the rails after those already queued: with the queue empty at 1000, now
    // 900 and a spacing of 50, railAt is 1000 and the queue is then empty at 1050.
    Millis railAt = std::max(stationEmptyAt_, now);
    stationEmptyAt_ = railAt + spacing_;
    lastWasOff_ = step.kind == PulseStep::Kind::Off;
    if (step.kind == PulseStep::Kind::Off) {
        if (auto it = Find(step.number); it != on_.end()) on_.erase(it);
        std::erase_if(kept_, [&](const PulseStep& k) { return k.number == step.number; });
        return;
    }
    // The queue may have been emptied or changed since Next, so the front goes only if it is this
    // switch's.
    if (!waiting_.empty() && waiting_.front().step.number == step.number) waiting_.pop_front();
    Output o;
    o.on = step;
    o.railAt = railAt;
    on_.push_back(o);
    mostOn_ = std::max(mostOn_, on_.size());
}

// Books the time of a message that is no pulse step, so that the pulses leave room for it.
void TurnoutPulses::Occupy(Millis now) {
    stationEmptyAt_ = std::max(stationEmptyAt_, now) + spacing_;
}

void TurnoutPulses::Started(uint32_t number, Millis now) {
    auto it = Find(number);
    // A second report for the same pulse is ignored, or it would lengthen the pulse.
    if (it == on_.end() || it->started) return;
    it->started = true;
    // Counted from the rails, not from the report: railAt 1000, now 950 and an on-time of 200 give
    // 1200.
    it->offAt = std::max(now, it->railAt) + it->on.onTime;
}

void TurnoutPulses::Refused(uint32_t number) {
    // A pulse already started stays, since its output still needs an off.
    if (auto it = Find(number); it != on_.end() && !it->started) on_.erase(it);
    // An on still unanswered when the power went off, refused after all: nothing to switch off.
    std::erase_if(kept_, [&](const PulseStep& k) { return k.number == number; });
}

// False means an on was given up, for too many tries or too great an age. With resends at 3, an on
// whose attempts stand at 3 goes to 4 and is dropped. An off is never given up.
bool TurnoutPulses::Again(PulseStep step, Millis notBefore) {
    bool stale = notBefore > step.takenAt + options_.staleBound;
    if (step.kind == PulseStep::Kind::On && (++step.attempts > options_.resends || stale)) {
        if (auto it = Find(step.number); it != on_.end()) on_.erase(it);
        return false;
    }
    if (step.kind == PulseStep::Kind::Off) ++step.attempts;
    if (step.kind == PulseStep::Kind::On) {
        // Not taken, even if its echo was seen: the output is not on.
        if (auto it = Find(step.number); it != on_.end()) on_.erase(it);
        // Goes back to the front to keep its turn, which holds the ons behind it until notBefore.
        waiting_.push_front({step, notBefore});
        return true;
    }
    // The output is still on: it stays counted until its off is taken.
    if (auto it = Find(step.number); it != on_.end()) on_.erase(it);
    // Sent took the output out of on_ with its off. It goes back as a started pulse ending at
    // notBefore, so DueOff offers the off again.
    Output o;
    o.on = step;
    o.on.kind = PulseStep::Kind::On;
    o.started = true;
    o.offAt = notBefore;
    o.offAttempts = step.attempts;
    on_.push_back(o);
    return true;
}

// Unlike Again, sets no time for a retry: the off stays in kept_ until PowerOn.
void TurnoutPulses::OffRefused(const PulseStep& step) {
    if (auto it = Find(step.number); it != on_.end()) on_.erase(it);
    KeepOff(step);
    powered_ = false;  // the station says so
}

void TurnoutPulses::KeepOff(PulseStep off) {
    off.kind = PulseStep::Kind::Off;
    std::erase_if(kept_, [&](const PulseStep& k) { return k.number == off.number; });
    kept_.push_back(off);
}

std::vector<PulseStep> TurnoutPulses::TakeWaiting() {
    std::vector<PulseStep> dropped;
    for (const Waiting& w : waiting_) dropped.push_back(w.step);
    waiting_.clear();
    return dropped;
}

std::vector<PulseStep> TurnoutPulses::PowerOff() {
    powered_ = false;
    std::vector<PulseStep> dropped = TakeWaiting();
    // Includes ons the station has not answered yet, as they may have switched; Refused removes
    // their kept off if the answer is a refusal.
    for (const Output& o : on_) {
        PulseStep off = o.on;
        off.attempts = 0;
        KeepOff(off);
    }
    on_.clear();
    return dropped;
}

void TurnoutPulses::PowerOn() {
    powered_ = true;
}

std::vector<uint32_t> TurnoutPulses::MaybeOn() const {
    std::vector<uint32_t> out;
    for (const Output& o : on_) out.push_back(o.on.number);
    for (const PulseStep& k : kept_)
        if (std::find(out.begin(), out.end(), k.number) == out.end()) out.push_back(k.number);
    std::sort(out.begin(), out.end());
    return out;
}

void TurnoutPulses::SlowDown(uint32_t queued, Millis now) {
    // Grows by a quarter but by at least 1, as 2 / 4 is 0: 100 becomes 125 and 2 becomes 3. The
    // queue is then reckoned at the new spacing: 4 queued at 1000 last until 1500.
    spacing_ = std::min(std::max(spacing_ + spacing_ / 4, spacing_ + 1), options_.slowestSpacing);
    stationEmptyAt_ = std::max(stationEmptyAt_, now + queued * spacing_);
}

bool TurnoutPulses::IsWaiting(uint32_t number) const {
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [&](const Waiting& w) { return w.step.number == number; });
}

void TurnoutPulses::Hurry(Millis latest) {
    // The earliest limit wins, and 0 stands for none. It brings the offs of running pulses forward
    // through OffAt.
    hurry_ = hurry_ == 0 ? latest : std::min(hurry_, latest);
}

// A result not after now means there is something to try at once. An output not yet started gives
// no time, so ask again after Started.
Millis TurnoutPulses::NextWake(Millis now) const {
    Millis next = kNever;
    if (powered_ && !kept_.empty()) next = now;
    for (const Output& o : on_)
        if (o.started) next = std::min(next, OffAt(o));
    // With maxOn reached no on can go before an off has, so the queue sets no time.
    if (!waiting_.empty() && on_.size() < options_.maxOn)
        next = std::min(next, std::max(now, waiting_.front().notBefore));
    if (next == kNever) return kNever;
    return std::max(next, StationRoomAt());
}

}  // namespace tamo
