// One open device: transport, protocol driver, state image, bounded command queue and
// statistics, with the I/O thread that runs the driver.
//
// Thread rules: the program's threads call Submit, WaitOpen, Close and read the published
// image; the I/O thread alone touches the transport. The driver, the image, the queue and the
// output buffer are guarded by mutex_; the I/O thread holds it while the driver runs and
// releases it while it waits in poll, so the program's calls never wait for the line.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "published_image.h"
#include "state_image.h"
#include "transport.h"

namespace tamo {

struct ChannelLimits {
    // Room for everything the program sends in one go: a sweep of 256 switches, the start-up
    // burst of 72 sensor groups and 16 decoder commands.
    uint32_t queueLength = 512;
    Millis openBound = 2000;        // TamoOpen waits this long for the station's first answer
    Millis closeBound = 2000;       // TamoClose sends what is queued within this time
    Millis writeStallBound = 2000;  // output that cannot leave for this long is dropped
    size_t outputLimit = 65536;     // bytes the driver may have waiting for the line
    // A locomotive or turnout command that has waited this long while the line is silent,
    // lost or re-opening is dropped: a train never starts seconds after its key.
    Millis staleBound = 2000;
    Millis reopenInterval = 100;      // how often a lost device is tried again
    Millis retryAfterFailure = 1000;  // a driver that gave up after the first open: a fresh one
    // At close, the last part of closeBound kept for the outputs still on: queued turnout
    // commands not out by then are dropped, so that the offs go out. It covers a station's
    // full turnout queue (an Intellibox's 16 at 25 ms each) and the offs behind it.
    Millis closeOffReserve = 1200;
};

// How a channel gets its line and its driver again. Either may be empty: no way back.
struct ChannelFactories {
    // Opens the same device again; nullptr while it is not there.
    std::function<std::unique_ptr<Transport>()> reopen;
    FreshDriverFactory driver;
};

// The channel's counts, taken at one moment (for tests and diagnostics): the identity
// accepted == sent + purged + queued holds at every moment.
struct ChannelCounts {
    uint64_t accepted = 0;
    uint64_t sent = 0;  // handed to the driver, or a poll the driver sent
    uint64_t purged = 0;
    uint64_t queued = 0;
};

class Channel final : private DriverHost {
  public:
    // published must outlive the channel; it is cleared here.
    Channel(std::unique_ptr<Transport> transport, std::unique_ptr<Driver> driver,
            PublishedImage& published, ChannelLimits limits = {}, ChannelFactories factories = {});
    ~Channel() override;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Starts the I/O thread, which starts the driver's hand-shake.
    void Start();
    // Waits until the driver is ready (0), failed (its code, why filled) or the bound passed
    // (TAMO_E_NO_RESPONSE). cancelled, looked at every few milliseconds, ends it with 103.
    uint32_t WaitOpen(std::string& why, const std::function<bool()>& cancelled = {});
    // A control: checked, put into the image at once, queued in its lane. Returns its own
    // status; a failure that comes later is published (PublishedImage::Refusal) when it comes.
    uint32_t Submit(const Command& command);
    // What the program shows (TamoWatchLoc, TamoWatchTurnouts): status 0, or why not.
    uint32_t WatchLoc(uint32_t slot, uint32_t address);
    uint32_t WatchTurnouts(uint32_t first, uint32_t last);
    // Sends what is queued, runs the driver's closing sequence, stops the thread; within
    // closeBound. Returns 0, or TAMO_E_NO_RESPONSE when the bound cut it short.
    uint32_t Close();

    bool Lost() const;
    ChannelCounts Counts() const;
    // Fresh drivers started after a restart or a lost line.
    uint32_t Reopens() const;
    // Passes of the I/O thread so far: lets tests see that an idle or dead line is not spun on.
    uint64_t Passes() const { return passes_.load(std::memory_order_relaxed); }
    const PublishedImage& Published() const { return published_; }
    // After Close: turnouts whose outputs may still be on at the station.
    std::vector<uint32_t> OutputsLeftOn() const;

  private:
    enum class Phase : uint8_t { Running, Draining, DriverClosing, Done };

    // DriverHost, called on the I/O thread with mutex_ held.
    void Write(std::span<const uint8_t> bytes) override;
    StateImage& Image() override { return image_; }
    void CountMonitoring() override;
    void CountGarbage(uint32_t bytes) override;
    void CountSent() override;
    void CountPurged(uint32_t commands) override;
    void ReportFailure(uint32_t status) override;
    void ReportRefusal(const Command& command, uint32_t status) override;
    void ReportDropped(const Command& command) override;
    void SetBreak(bool on) override;
    void SetLineRate(uint32_t baud) override;
    void SetHandshake(bool cts) override;
    void ReportRestart() override;
    bool OpenedBefore() const override { return everReady_; }

    // A command as it waits, with what the image held before it (put back if it is dropped).
    struct Queued {
        Command command;
        Millis at = 0;
        int64_t before = 0;
    };

    void Run();
    void RunPassLocked(Millis now, Millis& next);
    Millis WaitLocked(Millis now, Millis next) const;
    void Wake();
    // One pass of the driver: queued commands out, Tick. Returns when it wants the next.
    Millis DriveLocked(Millis now);
    void FlushOutputLocked(Millis now);
    void ReadLineLocked(Millis now);
    void DeferReadLocked();
    void MarkLostLocked();
    void PublishLocked();
    void PublishTurnoutLocked(uint32_t number);
    void ApplyToImageLocked(const Command& command);
    bool ClosingStepLocked(Millis now);
    // Line faults (channel_faults.cpp).
    bool LineUpLocked() const;
    uint32_t LineBitsLocked(Millis now) const;
    bool UpdateLineLocked(Millis now);  // true when the line came up
    Millis LineWakeLocked(Millis now) const;
    void DropStaleLocked(Millis now);
    void RestoreImageLocked(const Queued& q);
    int64_t ImageValueLocked(const Command& c) const;
    void ReplaceDriverLocked(Millis now);
    void TryReopenLocked(Millis now);
    void BecameReadyLocked(Millis now);
    void MakeRoomForOffsLocked(Millis now);
    void CountPurgedLocked(uint64_t n);
    // What the program shows (channel_watch.cpp).
    void DeliverWatchedLocked(Millis now);
    void WatchAgainLocked();
    std::vector<uint32_t> WatchedAddressesLocked() const;
    // Lanes (channel_lanes.cpp).
    size_t QueuedLocked() const;
    bool AnyQueuedLocked() const { return QueuedLocked() != 0; }
    void DropQueuedTurnoutsLocked();
    void DropQueuedGoLocked();
    void RememberExecutedLocked(const Queued& q);
    void PutBackLocked(const Command& command);
    void PublishRefusalLocked(const Command* command, uint32_t status);
    bool PublishPendingLocked();  // true when the count changed

    std::unique_ptr<Transport> transport_;
    std::unique_ptr<Driver> driver_;
    PublishedImage& published_;
    const ChannelLimits limits_;
    ChannelFactories factories_;
    int wakeFd_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // open state, lost, closing progress
    StateImage image_;
    StateImage shadow_;  // the image as last published
    // The queue, one deque per Lane; the bound counts them all.
    std::array<std::deque<Queued>, kLaneCount> lanes_;
    // Commands recently handed to the driver, with what the image held before each: a
    // refusal that comes later puts that back.
    std::deque<Queued> executed_;
    std::vector<uint8_t> output_;
    Millis outputStalledSince_ = 0;
    uint32_t refusals_ = 0;  // published so far
    bool refusalToSignal_ = false;
    uint32_t queueHighWater_ = 0;
    bool lost_ = false;
    bool stop_ = false;
    Phase phase_ = Phase::Running;
    Millis closeDeadline_ = 0;
    bool closeCutShort_ = false;
    OpenState openState_ = OpenState::Pending;
    // Line faults: the line state bits as published, when the line was last heard (bytes
    // read; drivers may know better), whether the driver has been ready once, a restart
    // reported during the current driver call, the next try of a lost device.
    uint32_t lineBits_ = 0;
    Millis lastByteAt_ = 0;
    Millis readyAt_ = 0;
    bool everReady_ = false;
    bool restartPending_ = false;
    bool closeOffsFirst_ = false;
    Millis nextReopenAt_ = 0;
    Millis failedAt_ = 0;  // a driver that gave up after the first open: tried afresh later
    uint32_t reopens_ = 0;
    uint64_t sent_ = 0;
    std::vector<uint32_t> enabledGroups_;  // asked for again after a fresh driver's open
    uint64_t readDueNs_ = 0;               // the line is read again from then (0: as bytes come)
    // Decoder slots watched (address + 1, 0 for none), addresses still to be read, and the
    // switches shown (first > last: none), with whether the driver has been told of them.
    static constexpr size_t kWatchSlots = 16;
    std::array<uint32_t, kWatchSlots> watchedSlots_{};
    std::vector<uint32_t> locosToRead_;
    uint32_t watchFirst_ = 1;
    uint32_t watchLast_ = 0;
    bool turnoutsToWatch_ = false;
    std::vector<uint32_t> outputsLeftOn_;  // the driver's word when the channel ended
    std::atomic<uint64_t> passes_{0};
    std::thread thread_;
};

}  // namespace tamo
