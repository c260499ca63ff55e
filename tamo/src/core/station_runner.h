// Carries the bytes of an emulated station over a descriptor (one end of a socket pair, or a
// pseudo-terminal master) at the line rate of its protocol, and keeps the station's time.
//
// Thread rules: Start, Stop and WithStation are called from any one controlling thread; the
// runner's own thread (or, for a runner served by its caller, the thread that calls Service)
// alone calls the station, except inside WithStation, which holds the same lock (shared by
// every runner whose station is on the same layout). Observers run on that thread with that
// lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

#include "driver.h"
#include "line_clock.h"
#include "sim/station.h"

namespace tamo {

// When bytes finish on a serial line: one after another, each taking the time of its bits, on
// a line clock in nanoseconds of any monotonic clock.
class LinePacer {
  public:
    explicit LinePacer(const LineSettings& line);
    // A byte handed to the line at now finishes at the returned time.
    uint64_t Schedule(uint64_t now) { return clock_.Write(1, now); }
    // When the line is idle again.
    uint64_t FreeAt() const { return clock_.FreeAt(); }
    uint64_t ByteNanos() const { return clock_.CharTime(); }

  private:
    LineClock clock_;
};

class StationRunner {
  public:
    struct Options {
        // A pseudo-terminal master keeps serving when the program on the slave goes away and
        // comes back; a socket pair ends with its other side.
        bool keepRunningOnHangup = false;
        Millis hangupRetry = 100;  // while hung up, how often the descriptor is tried again
        // Stations that share one layout share this lock too (it must outlive the runner);
        // nullptr: the runner's own lock.
        std::mutex* sharedLock = nullptr;
        // No thread of its own: whoever owns the other end calls Service when WakeFd becomes
        // readable or the time Service returned has come (an emulated station in-process,
        // served by the channel's own I/O thread, which then sleeps once for both).
        bool servedByCaller = false;
    };
    using Observer = std::function<void(std::span<const uint8_t> bytes, Millis now)>;

    // fd stays owned by the caller and must outlive the runner; it is made non-blocking.
    StationRunner(int fd, Station& station, const LineSettings& line);
    StationRunner(int fd, Station& station, const LineSettings& line, Options options);
    ~StationRunner();
    StationRunner(const StationRunner&) = delete;
    StationRunner& operator=(const StationRunner&) = delete;

    // Observers see the bytes from the PC as the station receives them and the bytes to the
    // PC as they leave. Set them before Start.
    void SetObservers(Observer fromPc, Observer toPc);
    // Starts the runner's thread; false when no thread or wake-up descriptor could be made.
    bool Start();
    // Stops and joins the thread; bytes still on their way are dropped.
    void Stop();
    // A new descriptor for a stopped runner (a pseudo-terminal opened again); the caller owns
    // it as it did the first.
    void SetDescriptor(int fd);
    // With servedByCaller: readable when the runner has work (a WithStation, an injected
    // byte); Service does one round at now (ns of the library clock) and returns when the next
    // is due, 0 once the runner has stopped.
    int WakeFd() const { return wakeFd_; }
    uint64_t Service(uint64_t nowNanos);
    // Runs action on the station under the runner's lock (a station's own keys, another
    // controller), then lets the runner send whatever the station has to say.
    void WithStation(const std::function<void(Station&)>& action);
    // The station gets its time at the next round (the layout it shares changed elsewhere).
    // The caller holds the runner's lock: the shared lock of the layout.
    void TickSoonLocked();
    // True once the other side of a socket pair has closed.
    bool PeerGone() const;
    // Faults of the line for tests and the station tool: a muted station still takes what the
    // PC sends but nothing it says reaches the PC; injected bytes go to the PC at line rate
    // as if the station had sent them (garbage, a break read as 00).
    void SetMuted(bool muted);
    // A station that holds CTS off: it reads nothing, so what the PC writes waits in the
    // kernel (as in a PC's UART) until it is released, unless the PC discards it meanwhile
    // (on a pseudo-terminal its master sees the flush in packet mode).
    void SetHeld(bool held);
    void InjectToPc(std::span<const uint8_t> bytes);

  private:
    struct TimedByte {
        uint8_t byte;
        uint64_t due;  // ns
    };
    static size_t RunLength(const std::deque<TimedByte>& bytes, size_t from, uint64_t byteNanos);
    void Run();
    uint64_t RoundLocked(uint64_t now);  // returns when the next round is due
    void Wake();
    void DeliverDueLocked(uint64_t now);
    void SendDueLocked(uint64_t now);
    void ReadLocked(uint64_t now);
    void HangUpLocked(uint64_t now);
    void EnablePacketMode();

    int fd_;
    Station& station_;
    Options options_;
    bool isSocket_ = false;
    int wakeFd_ = -1;
    LinePacer toStation_;
    LinePacer toPc_;
    Observer fromPcObserver_;
    Observer toPcObserver_;

    mutable std::mutex ownLock_;
    std::mutex& mutex_;               // ownLock_ or the shared lock of the layout
    std::deque<TimedByte> inbound_;   // from the PC, still on the line
    std::deque<TimedByte> outbound_;  // to the PC, waiting for their time
    bool writeBlocked_ = false;
    Millis nextTick_ = 0;
    uint64_t stationTime_ = 0;  // ns; the latest time the station was handed, never behind now
    uint64_t retryAt_ = 0;      // ns; while hung up, the descriptor is left alone until then
    bool stop_ = false;
    bool peerGone_ = false;
    bool muted_ = false;
    bool held_ = false;
    bool released_ = false;  // held until now: the next read may find a flush of the backlog
    bool packet_ = false;    // a pseudo-terminal master in packet mode: flushes are seen
    std::thread thread_;
};

}  // namespace tamo
