// The channel's queue in lanes, commands dropped or refused after they were taken, and what
// the program is told of them.
#include <algorithm>

#include "change_signal.h"
#include "channel.h"
#include "tamo.h"

namespace tamo {

namespace {

// Commands kept for putting the image back on a late refusal: far more than a station holds
// in flight (a sweep is 256, an answer comes within seconds).
constexpr size_t kExecutedKept = 4096;

uint32_t ObjectOf(const Command* c) {
    if (c == nullptr) return TAMO_OBJECT_CHANNEL;
    switch (c->kind) {
        case Command::Kind::Go:
        case Command::Kind::Stop:
            return TAMO_OBJECT_POWER;
        case Command::Kind::LocSpeed:
            return TAMO_OBJECT_LOC_SPEED;
        case Command::Kind::LocFunction:
            return TAMO_OBJECT_LOC_FUNCTION;
        case Command::Kind::Turnout:
            return TAMO_OBJECT_TURNOUT;
        case Command::Kind::EnableSensorGroup:
            return TAMO_OBJECT_SENSOR_GROUP;
    }
    return TAMO_OBJECT_CHANNEL;
}

bool SameTarget(const Command& a, const Command& b) {
    if (LaneOf(a.kind) == Lane::Power && LaneOf(b.kind) == Lane::Power) return true;
    return a.kind == b.kind && a.target == b.target;
}

}  // namespace

size_t Channel::QueuedLocked() const {
    size_t n = 0;
    for (const auto& lane : lanes_) n += lane.size();
    return n;
}

// Turnouts not yet handed to the driver are dropped: counted as purged, and the image shows
// again what it showed before them.
void Channel::DropQueuedTurnoutsLocked() {
    std::deque<Queued>& turnouts = lanes_[static_cast<size_t>(Lane::Turnout)];
    for (const Queued& q : turnouts) {
        RestoreImageLocked(q);
        // At once, for a caller that reads right after its Stop.
        PublishTurnoutLocked(q.command.target);
    }
    CountPurgedLocked(turnouts.size());
    turnouts.clear();
}

// A Go still waiting when the line is lost is not kept for whatever station comes back.
void Channel::DropQueuedGoLocked() {
    std::deque<Queued>& power = lanes_[static_cast<size_t>(Lane::Power)];
    if (power.empty() || power.front().command.kind != Command::Kind::Go) return;
    RestoreImageLocked(power.front());
    CountPurgedLocked(1);
    const Command go = power.front().command;
    power.clear();
    PublishRefusalLocked(&go, TAMO_E_LINE_LOST);
}

void Channel::RememberExecutedLocked(const Queued& q) {
    if (q.command.kind == Command::Kind::EnableSensorGroup) return;
    executed_.push_back(q);
    if (executed_.size() > kExecutedKept) executed_.pop_front();
}

// The command never took effect at the station: what the image held before it comes back,
// unless something newer (a later command, a report) is shown by now. A later command that
// started from the refused value starts from the value before it instead.
void Channel::PutBackLocked(const Command& command) {
    auto it = std::find_if(executed_.begin(), executed_.end(), [&](const Queued& q) {
        return SameTarget(q.command, command) && q.command.kind == command.kind &&
               q.command.value == command.value;
    });
    if (it == executed_.end()) return;
    const Queued refused = *it;
    executed_.erase(it);
    RestoreImageLocked(refused);
    auto retarget = [&](Queued& q) {
        if (SameTarget(q.command, command) && q.before == refused.command.value)
            q.before = refused.before;
    };
    std::for_each(executed_.begin(), executed_.end(), retarget);
    for (auto& lane : lanes_) std::for_each(lane.begin(), lane.end(), retarget);
}

void Channel::PublishRefusalLocked(const Command* command, uint32_t status) {
    if (status == 0) return;
    ++refusals_;
    published_.PublishRefusal(refusals_, ObjectOf(command), command ? command->target : 0, status);
    refusalToSignal_ = true;
}

bool Channel::PublishPendingLocked() {
    uint32_t pending = static_cast<uint32_t>(lanes_[static_cast<size_t>(Lane::Turnout)].size());
    if (driver_ && openState_ != OpenState::Failed) pending += driver_->TurnoutsHeld();
    if (published_.turnoutsPending.load(std::memory_order_relaxed) == pending) return false;
    published_.turnoutsPending.store(pending, std::memory_order_relaxed);
    return true;
}

std::vector<uint32_t> Channel::OutputsLeftOn() const {
    std::lock_guard lock(mutex_);
    return outputsLeftOn_;
}

}  // namespace tamo
