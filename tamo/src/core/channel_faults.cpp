// The channel on a faulty line: silence, a lost device and its return, a restarted station,
// commands that grew stale while nothing could go out.
#include <algorithm>

#include "channel.h"
#include "clock.h"
#include "line_trace.h"
#include "tamo.h"

namespace tamo {

namespace {

constexpr uint32_t kPowerBits = TAMO_STATE_STOPPED | TAMO_STATE_HALTED;

// Commands that move something: stale after a while, unlike the user's word on power.
bool CanGoStale(const Command& c) {
    return c.kind == Command::Kind::LocSpeed || c.kind == Command::Kind::LocFunction ||
           c.kind == Command::Kind::Turnout;
}

}  // namespace

bool Channel::LineUpLocked() const {
    return !lost_ && openState_ == OpenState::Ready && (lineBits_ & TAMO_STATE_SILENT) == 0;
}

uint32_t Channel::LineBitsLocked(Millis now) const {
    if (lost_) return TAMO_STATE_LOST;
    if (!everReady_) return 0;  // the first open: TamoOpen itself reports how it went
    // A fresh driver running its open again after a restart or a lost line: not up yet.
    if (openState_ != OpenState::Ready) return TAMO_STATE_SILENT;
    Millis bound = driver_->SilenceBound();
    if (bound == 0) return 0;
    Millis heard = driver_->LastHeard();
    if (heard == 0) heard = lastByteAt_;
    heard = std::max(heard, readyAt_);
    return now > heard + bound ? TAMO_STATE_SILENT : 0;
}

bool Channel::UpdateLineLocked(Millis now) {
    uint32_t bits = LineBitsLocked(now);
    if (bits == lineBits_) return false;
    // The station went silent while ready: what was written and has not reached it yet is
    // given up, here and in the kernel, so that no key pressed before reaches it seconds
    // later when it reads again; what came in half is dropped too. (A lost device is closed,
    // which discards the same.)
    const bool fellSilent = (bits & TAMO_STATE_SILENT) != 0 && (lineBits_ & TAMO_STATE_SILENT) == 0;
    if (fellSilent && openState_ == OpenState::Ready && !lost_) {
        output_.clear();
        outputStalledSince_ = 0;
        if (transport_) transport_->DiscardPending();
    }
    // Output the transport may still hold for a station that fell silent is given up there.
    if (fellSilent && transport_) transport_->LineFellSilent();
    TraceLineChange(this, bits & TAMO_STATE_LOST     ? "state lost"
                          : bits & TAMO_STATE_SILENT ? "state silent"
                                                     : "state up");
    lineBits_ = bits;
    changed_.notify_all();
    return LineUpLocked();
}

// The next time a line fault needs a look: a lost device tried again, the silence bound
// passed, the oldest waiting command gone stale. 0: nothing due.
Millis Channel::LineWakeLocked(Millis now) const {
    Millis wake = 0;
    auto earliest = [&](Millis t) { wake = wake == 0 ? t : std::min(wake, t); };
    if (lost_ && factories_.reopen && factories_.driver) earliest(nextReopenAt_);
    if (!lost_ && everReady_ && openState_ == OpenState::Ready && lineBits_ == 0) {
        if (Millis bound = driver_->SilenceBound(); bound != 0) {
            Millis heard = driver_->LastHeard();
            if (heard == 0) heard = lastByteAt_;
            earliest(std::max(heard, readyAt_) + bound + 1);
        }
    }
    if (everReady_ && openState_ == OpenState::Failed && factories_.driver)
        earliest(failedAt_ + limits_.retryAfterFailure);
    if (everReady_ && !LineUpLocked()) {
        for (const auto& lane : lanes_)
            for (const Queued& q : lane)
                if (CanGoStale(q.command)) earliest(q.at + limits_.staleBound);
    }
    return wake == 0 ? 0 : std::max(wake, now + 1);
}

void Channel::DropStaleLocked(Millis now) {
    if (!everReady_ || LineUpLocked()) return;
    uint64_t dropped = 0;
    Command last;
    for (auto& lane : lanes_) {
        for (auto it = lane.begin(); it != lane.end();) {
            if (CanGoStale(it->command) && now >= it->at + limits_.staleBound) {
                RestoreImageLocked(*it);
                last = it->command;
                it = lane.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
    }
    if (dropped == 0) return;
    CountPurgedLocked(dropped);
    PublishRefusalLocked(&last, lost_ ? TAMO_E_LINE_LOST : TAMO_E_NO_RESPONSE);
}

int64_t Channel::ImageValueLocked(const Command& c) const {
    switch (c.kind) {
        case Command::Kind::LocSpeed:
            return image_.locos[c.target].speed;
        case Command::Kind::LocFunction:
            return image_.locos[c.target].functions;
        case Command::Kind::Turnout:
            return image_.turnouts[c.target];
        case Command::Kind::Go:
        case Command::Kind::Stop:
            return image_.state;
        case Command::Kind::EnableSensorGroup:
            return 0;
    }
    return 0;
}

// A dropped command never reached the station: the image shows again what it showed before,
// unless the station has reported something else meanwhile.
void Channel::RestoreImageLocked(const Queued& q) {
    const Command& c = q.command;
    switch (c.kind) {
        case Command::Kind::LocSpeed:
            if (image_.locos[c.target].speed == c.value)
                image_.locos[c.target].speed = static_cast<int32_t>(q.before);
            break;
        case Command::Kind::LocFunction:
            if (image_.locos[c.target].functions == static_cast<uint32_t>(c.value))
                image_.locos[c.target].functions = static_cast<uint32_t>(q.before);
            break;
        case Command::Kind::Turnout:
            if (image_.turnouts[c.target] == static_cast<uint8_t>(c.value))
                image_.turnouts[c.target] = static_cast<uint8_t>(q.before);
            break;
        case Command::Kind::Go:
            // Still showing the Go: the station's power is as it was before it.
            if ((image_.state & TAMO_STATE_STOPPED) == 0)
                image_.state |= static_cast<uint32_t>(q.before) & kPowerBits;
            break;
        case Command::Kind::Stop:
            if ((image_.state & TAMO_STATE_STOPPED) != 0 && (q.before & TAMO_STATE_STOPPED) == 0)
                image_.state &= ~TAMO_STATE_STOPPED;
            break;
        case Command::Kind::EnableSensorGroup:
            break;
    }
}

void Channel::CountPurgedLocked(uint64_t n) {
    if (n != 0) published_.Add(kPurged, static_cast<uint32_t>(n));
}

// After a restart or on a device that is back: nothing the old driver held goes out; a fresh
// one runs the whole open. Without a factory the driver stays as it is.
void Channel::ReplaceDriverLocked(Millis now) {
    restartPending_ = false;
    if (!factories_.driver) return;
    std::unique_ptr<Driver> fresh = factories_.driver();
    if (!fresh) return;
    output_.clear();
    outputStalledSince_ = 0;
    if (transport_) transport_->DiscardUnsent();
    driver_ = std::move(fresh);
    TraceLineChange(this, "fresh driver: the protocol's start again");
    ++reopens_;
    openState_ = OpenState::Pending;
    readyAt_ = 0;
    lastByteAt_ = now;
    WatchAgainLocked();
    driver_->Start(*this, now);
    changed_.notify_all();
}

void Channel::TryReopenLocked(Millis now) {
    if (!factories_.reopen || !factories_.driver || now < nextReopenAt_) return;
    nextReopenAt_ = now + limits_.reopenInterval;
    std::unique_ptr<Transport> transport = factories_.reopen();
    if (!transport) return;
    transport_ = std::move(transport);
    TraceLineChange(this, "reopened: the device is back");
    lost_ = false;
    ReplaceDriverLocked(now);
}

// The driver finished its open. After a restart or a lost line the sensor groups the
// program enabled are asked for again (behind a waiting Go or Stop), so that the image shows
// the station's inputs; nothing that moves is sent on its own.
void Channel::BecameReadyLocked(Millis now) {
    readyAt_ = now;
    if (everReady_ && !enabledGroups_.empty()) {
        std::deque<Queued>& sensors = lanes_[static_cast<size_t>(Lane::Sensor)];
        std::vector<Queued> again;
        for (uint32_t group : enabledGroups_)
            again.push_back({{Command::Kind::EnableSensorGroup, group, 0, 0}, now, 0});
        sensors.insert(sensors.begin(), again.begin(), again.end());
        published_.Add(kAccepted, static_cast<uint32_t>(again.size()));
        published_.Add(kMonitoring, static_cast<uint32_t>(again.size()));
    }
    if (everReady_) {
        // A Go or Stop kept while the line was away is what the state shows until it has gone
        // out, not what the station said at its open.
        const std::deque<Queued>& power = lanes_[static_cast<size_t>(Lane::Power)];
        if (!power.empty()) ApplyToImageLocked(power.back().command);
        // A loco with a command waiting shows that command; its refresh would undo it.
        const std::deque<Queued>& locos = lanes_[static_cast<size_t>(Lane::Loco)];
        auto waiting = [&](uint32_t address) {
            return std::any_of(locos.begin(), locos.end(), [&](const Queued& q) {
                return q.command.target == address &&
                       (q.command.kind == Command::Kind::LocSpeed ||
                        q.command.kind == Command::Kind::LocFunction);
            });
        };
        for (uint32_t address = 0; address <= kMaxLocoAddress; ++address) {
            const LocoImage& loco = image_.locos[address];
            if ((loco.speed != 0 || loco.functions != 0) && !waiting(address))
                driver_->RefreshLoco(*this, address, now);
        }
    }
    everReady_ = true;
}

}  // namespace tamo
