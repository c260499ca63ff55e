// Station runner: an emulated station on a descriptor at line rate.
#include "station_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "clock.h"
#include "serial_line.h"

namespace tamo {

namespace {

constexpr uint64_t kNanosPerMilli = 1000000;
// Bytes taken from the descriptor at once: a UART's receive FIFO.
constexpr size_t kReadChunk = 16;
// Longest sleep when nothing is due; the station's Tick normally asks for sooner.
constexpr uint64_t kLongestWaitNs = 1000 * kNanosPerMilli;
// Bytes that finish crossing the line this soon are handed over at once, stamped with the time
// they finish, when the station has nothing else due before then: its answer is scheduled from
// that time and reaches the PC exactly when it would have, and the runner sleeps once less per
// exchange (20 ms: a command of two characters even at 2400 baud). Longer waits are slept as
// they come.
constexpr uint64_t kEarlyWindowNs = 20 * kNanosPerMilli;

// Bytes sent back to back reach the other side together once the last of them has crossed,
// as a USB adapter hands over a packet or a UART its FIFO: one wake-up per message on the
// other side, not one per byte, and no byte sooner than it would have come. At most this many.
constexpr size_t kBurstBytes = 64;

uint64_t NowNanos() {
    return LibraryMicros() * 1000;
}

}  // namespace

// The bytes from the front of the line that cross it back to back (each one character after
// the one before), at most kBurstBytes.
size_t StationRunner::RunLength(const std::deque<TimedByte>& bytes, size_t from,
                                uint64_t byteNanos) {
    size_t n = 1;
    while (from + n < bytes.size() && n < kBurstBytes &&
           bytes[from + n].due <= bytes[from + n - 1].due + byteNanos)
        ++n;
    return n;
}

LinePacer::LinePacer(const LineSettings& line)
    : clock_(CharNanos(BitsPerCharacter(line), line.baud)) {}

StationRunner::StationRunner(int fd, Station& station, const LineSettings& line)
    : StationRunner(fd, station, line, Options{}) {}

StationRunner::StationRunner(int fd, Station& station, const LineSettings& line, Options options)
    : fd_(fd),
      station_(station),
      options_(options),
      toStation_(line),
      toPc_(line),
      mutex_(options.sharedLock != nullptr ? *options.sharedLock : ownLock_) {
    struct stat st {};
    isSocket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    EnablePacketMode();
}

// On a pseudo-terminal master, packet mode tells when the program on the slave discarded its
// output (tcflush): the bytes it wrote and the station has not yet taken are dropped then, as
// a PC's flush drops what its UART still holds. Only a master can; elsewhere it fails.
void StationRunner::EnablePacketMode() {
    int on = 1;
    packet_ = !isSocket_ && ::ioctl(fd_, TIOCPKT, &on) == 0;
}

StationRunner::~StationRunner() {
    Stop();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void StationRunner::SetObservers(Observer fromPc, Observer toPc) {
    std::lock_guard lock(mutex_);
    fromPcObserver_ = std::move(fromPc);
    toPcObserver_ = std::move(toPc);
}

bool StationRunner::Start() {
    if (thread_.joinable()) return true;
    if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) return false;
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    if (!options_.servedByCaller) thread_ = std::thread([this] { Run(); });
    return true;
}

void StationRunner::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
}

void StationRunner::SetDescriptor(int fd) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;  // only while stopped
    fd_ = fd;
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    inbound_.clear();
    outbound_.clear();
    writeBlocked_ = false;
    retryAt_ = 0;
    EnablePacketMode();
}

void StationRunner::WithStation(const std::function<void(Station&)>& action) {
    {
        std::lock_guard lock(mutex_);
        action(station_);
        // A station hears its own keys and its bus at once, not at its next round.
        nextTick_ = 0;
    }
    Wake();
}

void StationRunner::TickSoonLocked() {
    nextTick_ = 0;
    Wake();
}

bool StationRunner::PeerGone() const {
    std::lock_guard lock(mutex_);
    return peerGone_;
}

void StationRunner::SetMuted(bool muted) {
    {
        std::lock_guard lock(mutex_);
        muted_ = muted;
    }
    Wake();
}

void StationRunner::SetHeld(bool held) {
    {
        std::lock_guard lock(mutex_);
        if (held_ && !held) released_ = true;
        held_ = held;
    }
    Wake();
}

void StationRunner::InjectToPc(std::span<const uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        uint64_t now = NowNanos();
        for (uint8_t b : bytes) outbound_.push_back({b, toPc_.Schedule(now)});
    }
    Wake();
}

void StationRunner::Wake() {
    if (wakeFd_ < 0) return;
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd_, &one, sizeof one);
    (void)n;
}

void StationRunner::DeliverDueLocked(uint64_t now) {
    if (inbound_.empty()) return;
    uint64_t horizon = now;
    // nextTick_ 0: the station wants its time at once, so nothing may overtake it.
    const uint64_t tickAt = nextTick_ * kNanosPerMilli;
    if (nextTick_ != 0 && inbound_.back().due <= now + kEarlyWindowNs &&
        inbound_.back().due < tickAt)
        horizon = inbound_.back().due;
    size_t due = 0;
    while (due < inbound_.size() && inbound_[due].due <= horizon) ++due;
    if (due == 0) return;
    std::vector<uint8_t> bytes;
    bytes.reserve(due);
    for (size_t i = 0; i < due; ++i) bytes.push_back(inbound_[i].byte);
    stationTime_ = std::max({stationTime_, now, inbound_[due - 1].due});
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<ptrdiff_t>(due));
    Millis ms = stationTime_ / kNanosPerMilli;
    // On a pseudo-terminal the master sees the rate the program set on its end.
    if (!isSocket_) {
        if (uint32_t rate = ReadCustomRate(fd_); rate != 0) station_.SetLineRate(rate);
    }
    station_.Receive(bytes, ms);
    if (fromPcObserver_) fromPcObserver_(bytes, ms);
    // What the station took may make it want its time sooner (a command queued for later).
    nextTick_ = 0;
}

void StationRunner::SendDueLocked(uint64_t now) {
    std::vector<uint8_t> out = station_.TakeOutput();
    if (muted_) out.clear();  // said into a dead line
    // An answer to bytes handed over early starts when they have finished, not before.
    const uint64_t from = std::max(now, stationTime_);
    for (uint8_t b : out) outbound_.push_back({b, toPc_.Schedule(from)});
    writeBlocked_ = false;
    // Whole runs only, once their last byte is due.
    size_t due = 0;
    while (due < outbound_.size()) {
        const size_t run = RunLength(outbound_, due, toPc_.ByteNanos());
        if (outbound_[due + run - 1].due > now) break;
        due += run;
    }
    if (due == 0) return;
    if (retryAt_ != 0) {
        // Nobody on the other side: the bytes go into the void, as on an unplugged line.
        outbound_.erase(outbound_.begin(), outbound_.begin() + static_cast<ptrdiff_t>(due));
        return;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(due);
    for (size_t i = 0; i < due; ++i) bytes.push_back(outbound_[i].byte);
    ssize_t n;
    do {
        n = isSocket_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                      : ::write(fd_, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            writeBlocked_ = true;
            return;
        }
        HangUpLocked(now);
        return;
    }
    if (n > 0) {
        outbound_.erase(outbound_.begin(), outbound_.begin() + n);
        if (toPcObserver_)
            toPcObserver_(std::span<const uint8_t>(bytes.data(), static_cast<size_t>(n)),
                          now / kNanosPerMilli);
    }
    if (static_cast<size_t>(n) < due) writeBlocked_ = true;
}

void StationRunner::ReadLocked(uint64_t now) {
    uint8_t buffer[kReadChunk];
    ssize_t n;
    do n = ::read(fd_, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n > 0 && packet_) {
        // A packet's first byte says what it is: 0 data, else a change of the line's state.
        // A flush while the station held the line drops what waited for it; at other times
        // the bytes are on the wire already (and those written after the flush are not
        // told apart from those before), so it changes nothing.
        if (buffer[0] != 0) {
            if ((buffer[0] & TIOCPKT_FLUSHWRITE) && released_) ::tcflush(fd_, TCIFLUSH);
            released_ = false;
            return;
        }
        released_ = false;
        for (ssize_t i = 1; i < n; ++i) inbound_.push_back({buffer[i], toStation_.Schedule(now)});
        return;
    }
    if (n > 0) {
        // Each byte arrives once its bits have crossed the line, after the one before it.
        for (ssize_t i = 0; i < n; ++i) inbound_.push_back({buffer[i], toStation_.Schedule(now)});
        return;
    }
    if (n == 0 && !isSocket_) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    HangUpLocked(now);
}

void StationRunner::HangUpLocked(uint64_t now) {
    inbound_.clear();
    outbound_.clear();
    writeBlocked_ = false;
    if (options_.keepRunningOnHangup) {
        retryAt_ = std::max<uint64_t>(now + options_.hangupRetry * kNanosPerMilli, 1);
        return;
    }
    peerGone_ = true;
    stop_ = true;
}

uint64_t StationRunner::RoundLocked(uint64_t now) {
    if (retryAt_ != 0 && now >= retryAt_) retryAt_ = 0;
    DeliverDueLocked(now);
    // The station's time never goes back behind bytes it was handed early.
    Millis nowMs = std::max(now, stationTime_) / kNanosPerMilli;
    if (nowMs >= nextTick_) nextTick_ = std::max(station_.Tick(nowMs), nowMs + 1);
    SendDueLocked(now);
    uint64_t wakeAt = std::min(nextTick_ * kNanosPerMilli, now + kLongestWaitNs);
    // A message is handed on whole: the wake-up is for the last byte of the run in front.
    if (!inbound_.empty())
        wakeAt = std::min(wakeAt, inbound_[RunLength(inbound_, 0, toStation_.ByteNanos()) - 1].due);
    if (!outbound_.empty() && !writeBlocked_)
        wakeAt = std::min(wakeAt, outbound_[RunLength(outbound_, 0, toPc_.ByteNanos()) - 1].due);
    if (retryAt_ != 0) wakeAt = std::min(wakeAt, retryAt_);
    return wakeAt;
}

uint64_t StationRunner::Service(uint64_t now) {
    std::lock_guard lock(mutex_);
    uint64_t count;
    ssize_t n = ::read(wakeFd_, &count, sizeof count);
    (void)n;
    if (stop_) return 0;
    // What the PC wrote since the last round, taken as the thread would on POLLIN: only when
    // the line has room again.
    if (retryAt_ == 0 && inbound_.empty() && !held_) ReadLocked(now);
    uint64_t wakeAt = RoundLocked(now);
    if (!stop_ && retryAt_ == 0 && inbound_.empty() && !held_) {
        ReadLocked(now);
        if (!inbound_.empty()) wakeAt = RoundLocked(now);
    }
    // A full socket is tried again soon; the channel reads it at once anyway.
    if (writeBlocked_) wakeAt = std::min(wakeAt, now + kNanosPerMilli);
    return stop_ ? 0 : wakeAt;
}

void StationRunner::Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        uint64_t now = NowNanos();
        uint64_t wakeAt = RoundLocked(now);
        if (stop_) break;

        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {-1, 0, 0}};
        // Read only when the line has room again: the sender's bytes wait in the descriptor
        // as they would in a UART's buffer.
        short events = 0;
        if (retryAt_ == 0) {
            if (inbound_.empty() && !held_) events |= POLLIN;
            if (writeBlocked_) events |= POLLOUT;
        }
        if (events != 0) {
            fds[1].fd = fd_;
            fds[1].events = events;
        }
        uint64_t waitNs = wakeAt > now ? wakeAt - now : 0;
        timespec timeout{static_cast<time_t>(waitNs / 1000000000ull),
                         static_cast<long>(waitNs % 1000000000ull)};
        lock.unlock();
        int ready = ::ppoll(fds, 2, &timeout, nullptr);
        lock.lock();
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t n = ::read(wakeFd_, &count, sizeof count);
            (void)n;
        }
        if (fds[1].revents & POLLIN) ReadLocked(NowNanos());
        if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) && (fds[1].revents & POLLIN) == 0)
            HangUpLocked(NowNanos());
    }
}

}  // namespace tamo
