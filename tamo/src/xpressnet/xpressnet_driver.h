// The XpressNet session through a Lenz PC interface: the interface found by trying its rates
// at open; one request in flight, matched to its own answer, never to a broadcast; locomotives
// read from the station before they are first driven, when a slot shows them, and again after
// a take-over (then every takenOverPoll while another device drives them); the switches shown
// read two at a time while the line is idle; accessory
// pulses paced to the station's rail rate, several outputs on at once; feedback from
// broadcasts and, for the enabled groups, from information requests.
//
// Runs on its channel's I/O thread only (see core/driver.h); it has no lock and no clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/driver.h"
#include "core/driver_base.h"
#include "core/exchange.h"
#include "core/image_reports.h"
#include "core/pulse_steps.h"
#include "core/switch_reads.h"
#include "core/turnout_pulses.h"
#include "xpressnet/xpressnet_messages.h"

namespace tamo::xpressnet {

// What a request's first send counts as on the host.
enum class Counts : uint8_t {
    None,        // part of the driver's own work (hand-shake, a step of a command already counted)
    Command,     // carries a command taken from the queue: CountSent
    Monitoring,  // a poll the driver makes by itself: CountMonitoring
};

// One way of reaching a Lenz interface: a line rate, and whether frames carry the LI-USB
// prefix.
struct ProbeStep {
    uint32_t baud = 19200;
    bool prefixed = false;
    const char* name = "LI101F";
    // The RS-232 interfaces hold CTS off while their buffer is full, behind a USB adapter
    // too; the LI-USB has no handshake, nor has a pseudo-terminal or a socket.
    bool cts = true;
};

struct DriverOptions {
    std::vector<ProbeStep> probe;  // tried in this order at open
    Millis probeStep = 250;        // wait for the status answer at each step
    // The steps are tried again from the first while a whole step still fits this bound
    // (within the open's two seconds): a station still starting up answers on the second round.
    Millis probeBound = 1900;
    // Requests: the LI takes one at a time; its answer missing 500 ms after its send; after
    // "busy" or "buffer overflow" the same again after 40 ms (growing), 25 times at most. A
    // locomotive command still here 2 s after its key, with the station silent, is dropped: a
    // train never starts seconds after its key.
    ExchangeOptions exchange{.windowCount = 1,
                             .answerTimeout = 500,
                             .busyPause = 40,
                             .busyRetries = 25,
                             .staleBound = 2000};
    uint32_t sendAttempts = 2;    // sends of a request that gets no answer
    Millis broadcastGrace = 100;  // a power broadcast without its "sent" completes after this
    Millis quietFlush = 30;       // a frame cut off for this long is given up
    // Turnout outputs: 100 ms on when the program gives 0, longer than 10 s refused. The
    // station puts one accessory packet on the rails every 18 ms and holds two more; on and
    // off alike are paced to that, four outputs on at once. Resends and the stale bound are
    // those of every request (exchange.busyRetries, exchange.staleBound).
    PulseOptions pulses{
        .defaultOnTime = 100, .longestOnTime = 10000, .spacing = 18, .queueDepth = 2, .maxOn = 4};
    // Re-read of a locomotive another device drives: its changes show within 300 ms.
    Millis takenOverPoll = 200;
    Millis checkInterval = 1000;  // a status request when nothing else was sent this long
    Millis silenceBound = 2500;   // nothing heard from the station this long: the line is silent
};

// The probe orders: LI-USB first on USB and ACM devices, then the serial interfaces.
std::vector<ProbeStep> ProbeOrder(DeviceKind device);

// What XpressNet addresses: locomotives 1..9999 (address 0 is no decoder's), every function,
// turnouts 1..1024, feedback modules 0..127 as sensor groups 1..128.
inline constexpr DriverLimits kLimits{.lastLoco = kMaxLocoAddress,
                                      .lastTurnout = kMaxTurnoutNumber,
                                      .lastSensorGroup = kMaxFeedbackAddress + 1};

// Failures reported for commands: the station said busy too often, or does not know it.
inline constexpr uint32_t kRefusedBusy = 1000 + cs::kBusy;
inline constexpr uint32_t kRefusedNotSupported = 1000 + cs::kNotSupported;

class XpressnetDriver final : public DriverBase {
  public:
    explicit XpressnetDriver(DriverOptions options);

    void Start(DriverHost& host, Millis now) override;
    void Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) override;
    uint32_t BytesAwaited() const override { return static_cast<uint32_t>(framer_.Missing()); }
    Millis Tick(DriverHost& host, Millis now) override;
    bool CanAccept() const override;
    bool CanAcceptLane(Lane lane) const override;
    uint32_t TurnoutsHeld() const override { return pulses_.WaitingCount(); }
    std::vector<uint32_t> OutputsMaybeOn() const override { return pulses_.MaybeOn(); }
    void Execute(DriverHost& host, const Command& command, Millis now) override;
    void BeginClose(DriverHost& host, Millis now) override;
    bool Closed() const override;
    void OffsOnly(DriverHost& host, Millis now) override;
    Millis SilenceBound() const override { return options_.silenceBound; }
    void RefreshLoco(DriverHost& host, uint32_t address, Millis now) override;
    // The switches shown are read from the station (42 requests) while the line is idle.
    void WatchTurnouts(DriverHost& host, uint32_t first, uint32_t last, Millis now) override;

    // For diagnostics, tests and the probe figures.
    struct ProbeRecord {
        ProbeStep step;
        Millis began = 0;
        Millis ended = 0;
        bool answered = false;
    };
    const std::vector<ProbeRecord>& ProbeLog() const { return probeLog_; }
    std::optional<ProbeStep> Found() const;
    const Framer& Framing() const { return framer_; }
    size_t PulsesOn() const { return pulses_.OnCount(); }

  private:
    // What a request waits for; the exchange keeps it as the request's kind.
    enum class Expect : uint32_t {
        Sent,       // 01 04 05
        Power,      // 01 04 05, or the broadcast that goes with it
        Status,     // 62 22
        Info,       // E4 loco information
        Accessory,  // the 42 pair of the group and nibble asked for (target: 2 * group + N)
        PulseOn,    // accessory operations of the pulses, answered by 01 04 05; value: the
        PulseOff,   // step (see CarryStep)
    };
    struct Loco {
        bool known = false;    // read from the station
        bool reading = false;  // an information request is on its way
        bool elsewhere = false;
        Millis pollAt = 0;
        Steps steps = Steps::S128;
        bool forward = true;
        std::optional<int32_t> speed;  // the program's, waiting for the read
        std::optional<uint32_t> functions;
        Millis commandAt = 0;  // when the program gave the command waiting
    };

    // Open.
    void BeginProbeStep(DriverHost& host, Millis now);
    void NextProbeStep(DriverHost& host, Millis now);
    void OnProbeFrame(DriverHost& host, const Message& m, Millis now);
    void OnFailed() override;
    bool Prefixed() const;

    // Requests, through the exchange: one in flight.
    tamo::Request Make(const Message& m, Expect expect, uint32_t target = 0,
                       Counts counts = Counts::None);
    void Queue(tamo::Request r, bool front = false);
    void TrySend(DriverHost& host, Millis now);
    tamo::Request Finish();
    void Complete(DriverHost& host, Millis now);
    void FailFlight(DriverHost& host, uint32_t status, Millis now);
    void Failed(DriverHost& host, const tamo::Request& r, uint32_t status, Millis now);
    void ResendNow(DriverHost& host, Millis now, uint32_t sends, uint32_t status);
    void ResendLater(DriverHost& host, Millis now, uint32_t status);
    void CheckFlight(DriverHost& host, Millis now);

    // What comes in.
    void HandleFrame(DriverHost& host, const Framer::Result& r, Millis now);
    void Match(DriverHost& host, const Message& m, bool unsolicited, Millis now);
    void MatchInterface(DriverHost& host, uint8_t code, Millis now);
    void Track(DriverHost& host, const Message& m, Millis now);
    void TrackPairs(DriverHost& host, const Feedback& f, Millis now);
    void TrackTurnoutPair(DriverHost& host, const AccessoryPair& pair, Millis now);
    void SetPowerState(DriverHost& host, TrackState state);
    void ApplyStatus(DriverHost& host, uint8_t status);

    void CountPurged(DriverHost& host);
    static PulseOptions Pulses(const DriverOptions& options);

    // Locomotives.
    void ExecuteLoco(DriverHost& host, const Command& command, Millis now);
    bool DropStale(DriverHost& host, Millis now);
    void DriveLoco(uint32_t address);
    void SendLoco(uint32_t address, Loco& loco);
    void OnInfo(DriverHost& host, uint32_t address, const LocoInfo& info, Millis now);
    void ReadLoco(uint32_t address, Loco& loco, bool monitoring);
    void PollTakenOver(Millis now);

    // Turnouts.
    bool OwnTurnoutTraffic(uint32_t number, Millis now) const;
    std::optional<tamo::Request> NextAccessory(Millis now);
    static PulseStep StepOf(const tamo::Request& r);
    void OnAccessoryBusy(DriverHost& host, Millis now);
    void OnAccessoryLost(const tamo::Request& r, Millis now);

    DriverOptions options_;
    // Reports land only on numbers XpressNet has.
    ImageReports reports_{kLimits.Image()};
    Framer framer_;
    Millis lastByteAt_ = 0;
    Millis lastSentAt_ = 0;

    bool closing_ = false;
    bool restarted_ = false;  // the station restarted: nothing more goes out
    size_t probeIndex_ = 0;
    Millis probeDeadline_ = 0;
    Millis probeStartedAt_ = 0;
    std::vector<ProbeRecord> probeLog_;
    std::optional<uint32_t> interfaceHeardAt_;  // baud of a step where only the LI answered

    Exchange exchange_;
    uint32_t powerWaiting_ = 0;  // power commands not yet sent: they go before any pulse
    Millis graceUntil_ = 0;      // the power command in flight ends then, its broadcast seen
    uint32_t toPurge_ = 0;       // commands replaced while waiting, for the host's count
    bool silent_ = false;

    std::map<uint32_t, Loco> locos_;
    SwitchReads accessoryReads_{kMaxTurnoutNumber, 2};  // a nibble of a group tells two

    TurnoutPulses pulses_;
    // Until when a turnout's own pulse may still be on its way to the rails: the station's
    // reports about it are old until then.
    std::map<uint32_t, Millis> ownUntil_;
};

// The driver and its line for a kind of device.
DriverChoice MakeXpressnetDriver(DeviceKind device);

}  // namespace tamo::xpressnet
