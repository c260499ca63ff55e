// The channel and its I/O thread.
#include "channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "change_signal.h"
#include "clock.h"
#include "line_trace.h"
#include "tamo.h"

namespace tamo {

namespace {

// Longest sleep of the I/O thread when nobody asks for anything sooner. Every event that
// matters wakes it through the descriptors or a deadline someone asked for, so an idle line
// costs no wake-up for it.
constexpr Millis kLongestWait = 3600 * 1000;
// The rest of a message begun is read at once when it is due later than this.
constexpr uint64_t kLongestReadDeferNs = 100 * 1000000ull;
// While closing, how often the kernel's output queue is looked at.
constexpr Millis kDrainCheck = 5;
// After a close bound that cut the queue short, the driver's own closing sequence gets this.
constexpr Millis kCloseGrace = 500;

// Range checks every protocol shares: they keep the image's indexes safe whatever the driver
// accepts.
uint32_t CheckImageBounds(const Command& c) {
    switch (c.kind) {
        case Command::Kind::Turnout:
            if (c.target == 0 || c.target > kMaxTurnouts || c.value < 0 || c.value > 3)
                return TAMO_E_RANGE;
            return 0;
        case Command::Kind::LocSpeed:
            if (c.target > kMaxLocoAddress || c.value < -127 || c.value > 127) return TAMO_E_RANGE;
            return 0;
        case Command::Kind::LocFunction:
            if (c.target > kMaxLocoAddress || c.value < 0) return TAMO_E_RANGE;
            return 0;
        case Command::Kind::EnableSensorGroup:
            if (c.target == 0 || c.target > kMaxSensorGroups) return TAMO_E_RANGE;
            return 0;
        case Command::Kind::Go:
        case Command::Kind::Stop:
            return 0;
    }
    return TAMO_E_RANGE;
}

// True when the value was new.
template <typename Plain, typename Shadow, typename Atomic>
bool PublishOne(const Plain& value, Shadow& shadow, Atomic& published) {
    if (shadow == value) return false;
    shadow = value;
    published.store(value, std::memory_order_relaxed);
    return true;
}

}  // namespace

Channel::Channel(std::unique_ptr<Transport> transport, std::unique_ptr<Driver> driver,
                 PublishedImage& published, ChannelLimits limits, ChannelFactories factories)
    : transport_(std::move(transport)),
      driver_(std::move(driver)),
      published_(published),
      limits_(limits),
      factories_(std::move(factories)) {
    published_.Clear();
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Channel::~Channel() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Channel::Start() {
    thread_ = std::thread([this] { Run(); });
}

void Channel::Wake() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    // A full counter still wakes the thread; the write can only fail harmlessly.
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
}

bool Channel::Lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

ChannelCounts Channel::Counts() const {
    std::lock_guard lock(mutex_);
    return {published_.Statistic(kAccepted), sent_, published_.Statistic(kPurged), QueuedLocked()};
}

uint32_t Channel::Reopens() const {
    std::lock_guard lock(mutex_);
    return reopens_;
}

uint32_t Channel::WaitOpen(std::string& why, const std::function<bool()>& cancelled) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(limits_.openBound);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (openState_ == OpenState::Ready) return 0;
        if (openState_ == OpenState::Failed) {
            why = driver_->FailureText();
            uint32_t code = driver_->FailureCode();
            return code != 0 ? code : TAMO_E_NO_RESPONSE;
        }
        if (lost_) {
            why = "the line went away during the open";
            return TAMO_E_LINE_LOST;
        }
        if (wakeFd_ < 0) {
            why = "no wake-up descriptor for the channel's thread";
            return TAMO_E_NOT_AVAILABLE;
        }
        if (cancelled && cancelled()) {
            why = "the open was cancelled";
            return TAMO_E_CANCELLED;
        }
        auto now = steady_clock::now();
        if (now >= deadline) {
            why = "the interface does not respond";
            return TAMO_E_NO_RESPONSE;
        }
        // Short slices only when someone may cancel; else one wait to the deadline.
        auto slice = cancelled ? std::min<steady_clock::duration>(deadline - now, milliseconds(10))
                               : deadline - now;
        changed_.wait_for(lock, slice);
    }
}

uint32_t Channel::Submit(const Command& command) {
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::Running || stop_) return TAMO_E_BAD_HANDLE;
        bool power = command.kind == Command::Kind::Go || command.kind == Command::Kind::Stop;
        // While the device is gone only a Stop is kept, for when it is back: nothing switches
        // the track power on by itself, whatever station later answers under that name.
        if (lost_ && command.kind != Command::Kind::Stop) {
            published_.Add(kDiscarded);
            return TAMO_E_LINE_LOST;
        }
        if (openState_ == OpenState::Failed) {
            // The driver gave up after its open (a station in the wrong mode): nothing will go
            // out any more, so no control may look accepted.
            published_.Add(kDiscarded);
            uint32_t code = driver_->FailureCode();
            return code != 0 ? code : TAMO_E_NO_RESPONSE;
        }
        uint32_t status = CheckImageBounds(command);
        if (status == 0) status = driver_->Validate(command);
        if (status != 0) {
            published_.Add(kDiscarded);
            return status;
        }
        std::deque<Queued>& lane = lanes_[static_cast<size_t>(LaneOf(command.kind))];
        Queued entry{command, LibraryMillis(), ImageValueLocked(command)};
        if (power) {
            // The newest Go or Stop is the user's word on power: one waits at most, and it
            // goes out before anything else, even into a full queue.
            published_.Add(kPurged, static_cast<uint32_t>(lane.size()));
            if (!lane.empty()) entry.before = lane.front().before;
            lane.clear();
            lane.push_back(entry);
            // Turnouts not yet out when the power goes off are not sent after it.
            if (command.kind == Command::Kind::Stop) DropQueuedTurnoutsLocked();
        } else if (auto queued = std::find_if(
                       lane.begin(), lane.end(),
                       [&](const Queued& q) { return Supersedes(q.command, command); });
                   queued != lane.end()) {
            // The older command never went out: it is purged, the newer takes its place and
            // what the image held before both.
            entry.before = queued->before;
            *queued = entry;
            published_.Add(kPurged);
        } else {
            if (QueuedLocked() >= limits_.queueLength) {
                published_.Add(kDiscarded);
                return TAMO_E_QUEUE_FULL;
            }
            lane.push_back(entry);
        }
        if (command.kind == Command::Kind::EnableSensorGroup &&
            std::find(enabledGroups_.begin(), enabledGroups_.end(), command.target) ==
                enabledGroups_.end())
            enabledGroups_.push_back(command.target);
        published_.Add(kAccepted);
        if (size_t queued = QueuedLocked(); queued > queueHighWater_) {
            queueHighWater_ = static_cast<uint32_t>(queued);
            published_.statistics[kHighWater - 1].store(queueHighWater_, std::memory_order_relaxed);
        }
        ApplyToImageLocked(command);
        // The program's own control does not signal: it knows.
        PublishPendingLocked();
    }
    Wake();
    return 0;
}

void Channel::ApplyToImageLocked(const Command& c) {
    switch (c.kind) {
        case Command::Kind::Go:
            image_.state &= ~(TAMO_STATE_STOPPED | TAMO_STATE_HALTED);
            PublishOne(image_.state | lineBits_, shadow_.state, published_.state);
            break;
        case Command::Kind::Stop:
            image_.state |= TAMO_STATE_STOPPED;
            PublishOne(image_.state | lineBits_, shadow_.state, published_.state);
            break;
        case Command::Kind::LocSpeed:
            image_.locos[c.target].speed = c.value;
            PublishOne(c.value, shadow_.locos[c.target].speed, published_.speeds[c.target]);
            break;
        case Command::Kind::LocFunction:
            image_.locos[c.target].functions = static_cast<uint32_t>(c.value);
            PublishOne(static_cast<uint32_t>(c.value), shadow_.locos[c.target].functions,
                       published_.functions[c.target]);
            break;
        case Command::Kind::Turnout:
            // Stored as sent, bit 1 included, so the program reads back the form it sent.
            image_.turnouts[c.target] = static_cast<uint8_t>(c.value);
            PublishOne(static_cast<uint8_t>(c.value), shadow_.turnouts[c.target],
                       published_.turnouts[c.target]);
            break;
        case Command::Kind::EnableSensorGroup:
            break;
    }
}

void Channel::PublishTurnoutLocked(uint32_t number) {
    PublishOne(image_.turnouts[number], shadow_.turnouts[number], published_.turnouts[number]);
}

// The block compare below reads whole records; they must have no padding.
static_assert(sizeof(LocoImage) == sizeof(int32_t) + sizeof(uint32_t));

void Channel::PublishLocked() {
    bool changed = PublishOne(image_.state | lineBits_, shadow_.state, published_.state);
    // Blocks that did not change are skipped with one memcmp each; most passes change nothing.
    auto blocks = [](const auto& image, auto& shadow, auto update) {
        constexpr size_t kBlock = 64;
        for (size_t base = 0; base < image.size(); base += kBlock) {
            size_t length = std::min(kBlock, image.size() - base);
            if (std::memcmp(&image[base], &shadow[base], length * sizeof image[0]) == 0) continue;
            for (size_t i = base; i < base + length; ++i) update(i);
        }
    };
    blocks(image_.turnouts, shadow_.turnouts, [&](size_t i) {
        changed |= PublishOne(image_.turnouts[i], shadow_.turnouts[i], published_.turnouts[i]);
    });
    blocks(image_.sensorGroups, shadow_.sensorGroups, [&](size_t i) {
        changed |=
            PublishOne(image_.sensorGroups[i], shadow_.sensorGroups[i], published_.sensorGroups[i]);
    });
    blocks(image_.locoRead, shadow_.locoRead, [&](size_t i) {
        changed |= PublishOne(image_.locoRead[i], shadow_.locoRead[i], published_.locoRead[i]);
    });
    blocks(image_.locos, shadow_.locos, [&](size_t i) {
        changed |= PublishOne(image_.locos[i].speed, shadow_.locos[i].speed, published_.speeds[i]);
        changed |= PublishOne(image_.locos[i].functions, shadow_.locos[i].functions,
                              published_.functions[i]);
    });
    changed |= PublishPendingLocked();
    changed |= refusalToSignal_;
    refusalToSignal_ = false;
    // After the stores, so a program woken by it reads the new values.
    if (changed) {
        std::atomic_thread_fence(std::memory_order_release);
        SignalChange();
    }
}

uint32_t Channel::Close() {
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::Running && !stop_) {
            phase_ = Phase::Draining;
            closeDeadline_ = LibraryMillis() + limits_.closeBound;
        }
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return closeCutShort_ ? TAMO_E_NO_RESPONSE : 0;
}

// DriverHost

void Channel::Write(std::span<const uint8_t> bytes) {
    if (lost_) return;
    if (output_.size() + bytes.size() > limits_.outputLimit) {
        // The line has not taken the earlier bytes for a long time; do not grow without end.
        PublishRefusalLocked(nullptr, TAMO_E_NO_RESPONSE);
        return;
    }
    output_.insert(output_.end(), bytes.begin(), bytes.end());
}

void Channel::CountMonitoring() {
    published_.Add(kAccepted);
    published_.Add(kMonitoring);
    ++sent_;
    published_.sent.fetch_add(1, std::memory_order_relaxed);
}

// What the driver says went out, for diagnostics; the identity counts a command as sent when
// the driver takes it from the queue.
void Channel::CountSent() {
    published_.sent.fetch_add(1, std::memory_order_relaxed);
}

// A command the driver took but will never send (merged, replaced, dropped) was counted as
// sent when it was taken: it moves from sent to purged, so the identity keeps holding.
void Channel::CountPurged(uint32_t commands) {
    if (commands == 0) return;
    published_.Add(kPurged, commands);
    sent_ -= std::min<uint64_t>(sent_, commands);
}

void Channel::CountGarbage(uint32_t bytes) {
    published_.garbage.fetch_add(bytes, std::memory_order_relaxed);
}

void Channel::ReportFailure(uint32_t status) {
    if (status != 0) PublishRefusalLocked(nullptr, status);
}

void Channel::ReportRefusal(const Command& command, uint32_t status) {
    PutBackLocked(command);
    PublishRefusalLocked(&command, status != 0 ? status : TAMO_E_REFUSED);
}

void Channel::ReportDropped(const Command& command) {
    CountPurged(1);
    PutBackLocked(command);
}

void Channel::SetBreak(bool on) {
    if (transport_) transport_->SetBreak(on);
}

void Channel::ReportRestart() {
    restartPending_ = true;
}

void Channel::SetLineRate(uint32_t baud) {
    if (LineTraceOn()) TraceLineChange(this, "rate " + std::to_string(baud));
    transport_->SetLineRate(baud);
}

void Channel::SetHandshake(bool cts) {
    transport_->SetHandshake(cts);
}

// I/O thread

Millis Channel::DriveLocked(Millis now) {
    // The lanes in their order; a lane the driver cannot take now does not hold up the next.
    auto executeQueued = [&] {
        // Nothing goes to a driver that is not ready or whose station is not heard.
        for (size_t i = 0; i < kLaneCount; ++i) {
            std::deque<Queued>& lane = lanes_[i];
            while (!lane.empty() && !restartPending_ && LineUpLocked() &&
                   driver_->CanAcceptLane(static_cast<Lane>(i))) {
                Queued q = lane.front();
                lane.pop_front();
                ++sent_;
                RememberExecutedLocked(q);
                driver_->Execute(*this, q.command, now);
            }
        }
    };
    DeliverWatchedLocked(now);
    executeQueued();
    // Reads held back behind a command go out behind it.
    if (!locosToRead_.empty()) DeliverWatchedLocked(now);
    if (restartPending_) return now;
    Millis want = driver_->Tick(*this, now);
    executeQueued();
    return want;
}

void Channel::FlushOutputLocked(Millis now) {
    if (!transport_) return;
    size_t done = 0;
    while (done < output_.size()) {
        ssize_t n = transport_->WriteSome(output_.data() + done, output_.size() - done);
        if (n > 0) {
            TraceWritten(this, {output_.data() + done, static_cast<size_t>(n)});
            done += static_cast<size_t>(n);
            published_.Add(kBytesWritten, static_cast<uint32_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // EIO, EPIPE, ECONNRESET: the device or the other side is gone.
        MarkLostLocked();
        return;
    }
    output_.erase(output_.begin(), output_.begin() + static_cast<ptrdiff_t>(done));
    if (output_.empty()) {
        outputStalledSince_ = 0;
    } else if (done > 0 || outputStalledSince_ == 0) {
        outputStalledSince_ = now == 0 ? 1 : now;
    } else if (now - outputStalledSince_ >= limits_.writeStallBound) {
        // The station holds the line (CTS off) too long: give up these bytes and say so on the
        // next control, rather than let them go out much later than anyone expects.
        output_.clear();
        transport_->DiscardUnsent();
        outputStalledSince_ = 0;
        PublishRefusalLocked(nullptr, TAMO_E_NO_RESPONSE);
    }
}

void Channel::ReadLineLocked(Millis now) {
    uint8_t buffer[4096];
    // A few reads per pass at most, so a flooding line cannot starve the queue.
    for (int round = 0; round < 8 && !lost_ && !restartPending_; ++round) {
        ssize_t n = transport_->ReadSome(buffer, sizeof buffer);
        const int readError = errno;
        if (n > 0) {
            TraceRead(this, {buffer, static_cast<size_t>(n)});
            published_.Add(kBytesRead, static_cast<uint32_t>(n));
            lastByteAt_ = now;
            driver_->Receive(*this, std::span<const uint8_t>(buffer, static_cast<size_t>(n)), now);
        }
        // After the bytes read with it: a server may echo a message before it refuses it.
        // A driver that saw its station restart sends nothing more and hears nothing more.
        while (std::optional<LineRefusal> refusal = transport_->TakeRefusal())
            if (!restartPending_)
                driver_->MessageRefused(*this, refusal->message, refusal->status, now);
        if (n > 0) {
            if (static_cast<size_t>(n) < sizeof buffer) return;
            continue;
        }
        if (n == 0) {
            if (transport_->EndOfFileMeansLost()) MarkLostLocked();
            return;
        }
        if (readError == EINTR) continue;
        if (readError == EAGAIN || readError == EWOULDBLOCK) return;
        MarkLostLocked();
    }
}

// On a line that brings bytes one at a time, the rest of a message begun comes at the line's
// pace: the next read waits until it is due (and half a character more), so the thread wakes
// once for it, not once per byte.
void Channel::DeferReadLocked() {
    readDueNs_ = 0;
    if (lost_ || !transport_ || restartPending_) return;
    const uint64_t character = transport_->CharacterNanos();
    const uint64_t awaited = driver_->BytesAwaited();
    if (character == 0 || awaited == 0) return;
    const uint64_t wait = std::min(awaited * character + character / 2, kLongestReadDeferNs);
    readDueNs_ = LibraryMicros() * 1000 + wait;
}

void Channel::MarkLostLocked() {
    if (lost_) return;
    TraceLineChange(this, "lost: the device is gone");
    lost_ = true;
    readDueNs_ = 0;
    DropQueuedGoLocked();
    output_.clear();
    outputStalledSince_ = 0;
    // The device is closed at once: a USB adapter plugged in again gets its old name back
    // only when nobody holds the old one. Queued commands wait for the stale bound.
    transport_.reset();
    nextReopenAt_ = LibraryMillis() + limits_.reopenInterval;
    changed_.notify_all();
}

bool Channel::ClosingStepLocked(Millis now) {
    if (lost_) return true;
    if (now >= closeDeadline_ && phase_ == Phase::Draining && openState_ == OpenState::Ready) {
        // The station takes commands slower than they were queued: what is left is dropped,
        // but the driver still switches off what it switched on and lets the station go.
        closeCutShort_ = true;
        for (auto& lane : lanes_) {
            for (const Queued& q : lane) RestoreImageLocked(q);
            CountPurgedLocked(lane.size());
            lane.clear();
        }
        driver_->BeginClose(*this, now);
        phase_ = Phase::DriverClosing;
        closeDeadline_ = now + kCloseGrace;
        FlushOutputLocked(now);
        return false;
    }
    if (now >= closeDeadline_) {
        closeCutShort_ = true;
        return true;
    }
    MakeRoomForOffsLocked(now);
    if (phase_ == Phase::Draining) {
        // A driver that never finished its open has no closing sequence to run.
        if (openState_ != OpenState::Ready) return true;
        if (AnyQueuedLocked() || !driver_->CanAccept()) return false;
        driver_->BeginClose(*this, now);
        phase_ = Phase::DriverClosing;
        FlushOutputLocked(now);
        return false;
    }
    return driver_->Closed() && output_.empty() && transport_->Unsent() == 0;
}

void Channel::MakeRoomForOffsLocked(Millis now) {
    if (closeOffsFirst_ || now + limits_.closeOffReserve < closeDeadline_) return;
    // The bound runs short: turnouts not yet switched are dropped so that the driver's offs
    // for those that are still on get out in time.
    closeOffsFirst_ = true;
    DropQueuedTurnoutsLocked();
    if (openState_ == OpenState::Ready) driver_->OffsOnly(*this, now);
}

void Channel::Run() {
    std::unique_lock lock(mutex_);
    Millis now = LibraryMillis();
    lastByteAt_ = now;
    driver_->Start(*this, now);
    Millis next = now;
    for (;;) {
        passes_.fetch_add(1, std::memory_order_relaxed);
        now = LibraryMillis();
        RunPassLocked(now, next);
        if (stop_) break;
        if (phase_ != Phase::Running && ClosingStepLocked(now)) break;

        pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
        uint64_t serviceAt = 0;
        const uint64_t passNs = LibraryMicros() * 1000;
        // The rest of a message begun is read when it is due, not as each byte comes.
        const bool readDeferred = readDueNs_ > passNs;
        if (!readDeferred) readDueNs_ = 0;
        // A lost line is no longer polled: its descriptor would report hang-up without end.
        if (!lost_ && transport_) {
            fds[1].fd = transport_->Fd();
            fds[1].events =
                static_cast<short>((readDeferred ? 0 : POLLIN) | (output_.empty() ? 0 : POLLOUT));
            // An in-process station takes what this pass wrote and says when it answers.
            serviceAt = transport_->Service(passNs);
            fds[2].fd = transport_->ServiceFd();
            fds[2].events = POLLIN;
        }
        uint64_t waitNs = static_cast<uint64_t>(WaitLocked(now, next)) * 1000000;
        const uint64_t nowNs = LibraryMicros() * 1000;
        if (serviceAt != 0) waitNs = std::min(waitNs, serviceAt > nowNs ? serviceAt - nowNs : 0);
        if (readDeferred) waitNs = std::min(waitNs, readDueNs_ > nowNs ? readDueNs_ - nowNs : 0);
        lock.unlock();
        const timespec timeout{static_cast<time_t>(waitNs / 1000000000),
                               static_cast<long>(waitNs % 1000000000)};
        int ready = ::ppoll(fds, 3, &timeout, nullptr);
        lock.lock();
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t n = ::read(wakeFd_, &count, sizeof count);
            (void)n;
        }
        if (lost_ || !transport_ || fds[1].fd < 0) continue;
        if (fds[1].revents & POLLIN) {
            const uint32_t before = published_.Statistic(kBytesRead);
            ReadLineLocked(LibraryMillis());
            if (published_.Statistic(kBytesRead) != before) DeferReadLocked();
        }
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Take what the other side sent before it went, then mark the line lost.
            if (!lost_ && (fds[1].revents & POLLIN) == 0) ReadLineLocked(LibraryMillis());
            MarkLostLocked();
        }
    }
    for (auto& lane : lanes_) {
        CountPurgedLocked(lane.size());
        lane.clear();
    }
    if (driver_) outputsLeftOn_ = driver_->OutputsMaybeOn();
    PublishLocked();
    phase_ = Phase::Done;
    changed_.notify_all();
}

// One pass: a restart reported or a lost device dealt with, the driver run, output flushed,
// line state and image published.
void Channel::RunPassLocked(Millis now, Millis& next) {
    // A driver that gave up after the first open (noise taken for the wrong mode, a station
    // still starting) gets a fresh one now and then; controls are refused meanwhile.
    if (everReady_ && openState_ == OpenState::Failed && !lost_ &&
        now >= failedAt_ + limits_.retryAfterFailure)
        restartPending_ = true;
    if (restartPending_) ReplaceDriverLocked(now);
    if (lost_) TryReopenLocked(now);
    if (!lost_) next = DriveLocked(now);
    if (restartPending_) ReplaceDriverLocked(now);
    FlushOutputLocked(now);
    if (OpenState s = driver_->State(); s != openState_) {
        openState_ = s;
        if (s == OpenState::Ready) BecameReadyLocked(now);
        if (s == OpenState::Failed) failedAt_ = now;
        changed_.notify_all();
    }
    // The line just came up: what waited goes out on the next pass, not at the driver's next
    // wake-up.
    if (UpdateLineLocked(now) && AnyQueuedLocked()) next = now;
    DropStaleLocked(now);
    PublishLocked();
}

Millis Channel::WaitLocked(Millis now, Millis next) const {
    Millis wait = next > now ? next - now : 1;
    wait = std::clamp<Millis>(wait, 1, kLongestWait);
    if (!output_.empty() && outputStalledSince_ != 0) {
        Millis giveUp = outputStalledSince_ + limits_.writeStallBound;
        wait = std::min(wait, giveUp > now ? giveUp - now : 1);
    }
    if (phase_ == Phase::DriverClosing) wait = std::min(wait, kDrainCheck);
    if (phase_ != Phase::Running)
        wait = std::min(wait, closeDeadline_ > now ? closeDeadline_ - now : 1);
    if (phase_ != Phase::Running && !closeOffsFirst_) {
        Millis offsFrom = closeDeadline_ - std::min(closeDeadline_, limits_.closeOffReserve);
        wait = std::min(wait, offsFrom > now ? offsFrom - now : 1);
    }
    Millis line = LineWakeLocked(now);
    if (line != 0) wait = std::min(wait, line > now ? line - now : 1);
    return std::max<Millis>(wait, 1);
}

}  // namespace tamo
