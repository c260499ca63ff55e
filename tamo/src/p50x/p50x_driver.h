// The Intellibox session (protocol 18): finding the station and its mode at open, its mixed
// mode (P50 and P50X) kept with every command behind the lead-in, commands with their answers,
// turnout pulses at the station's pace, retries, polling of events, and the way back after
// garbage, a missing answer or a restart.
//
// Answers carry no tag: requests wait in the exchange in the order sent and each answer is
// framed as the kind its request expects. Up to one station input buffer of bytes (16) waits
// for answers at a time, so the station cannot overrun even if the handshake line is not
// wired. Turnout commands go no faster than the station's FIFO puts them on the rails.
//
// p50x_driver.cpp holds requests, commands and answers; p50x_open.cpp the open and the way
// back; p50x_polling.cpp the polls of state and events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_framer.h"
#include "core/driver.h"
#include "core/driver_base.h"
#include "core/exchange.h"
#include "core/image_reports.h"
#include "core/pulse_steps.h"
#include "core/switch_reads.h"
#include "core/turnout_pulses.h"
#include "p50x_messages.h"

namespace tamo::p50x {

// What the Intellibox addresses: locomotives 0..9999 (address 0 is a locomotive of its own
// on Selectrix and DCC behind it), every function, switches 1..2040, 128 feedback modules of
// two groups each, on-times to the longest the station holds an output on.
inline constexpr DriverLimits kLimits{.locoZero = true,
                                      .lastLoco = kMaxLocoAddress,
                                      .lastTurnout = kLastTurnout,
                                      .lastSensorGroup = kMaxModule * 2,
                                      .longestOnTime = 5000};

class P50xDriver final : public DriverBase {
  public:
    struct Options {
        // Requests: an answer not complete 300 ms after its send is missing; after "buffer
        // full" the same request again after 75 ms (growing), 20 times at most, and not 2 s
        // after its first send (nor a command resent after a silence); as many in flight as
        // fit the station's 16-byte input buffer.
        ExchangeOptions exchange{.windowBytes = 16,
                                 .windowCount = 0,
                                 .answerTimeout = 300,
                                 .busyPause = 75,
                                 .busyRetries = 20,
                                 .staleBound = 2000};
        Millis probeBound = 1800;    // the open asks again this long for a slow station
        Millis silenceBound = 1000;  // no answer for this long: the line is silent
        Millis probeSettle = 40;     // after a first probe answer byte, how long a second may take
        Millis quietBeforeResync = 50;
        Millis pollInterval = 40;      // events: a sensor reaches the image within this and a bit
        Millis statusInterval = 1000;  // the power state, besides when an event asks for it
        // Turnout outputs: 200 ms on when the caller gives 0, at most as long as the station
        // holds one on; 25 ms per command on the rails, two waiting in the station's FIFO,
        // five outputs on at once. Resends and the stale bound are those of every request
        // (exchange.busyRetries, exchange.staleBound).
        PulseOptions pulses{.defaultOnTime = 200,
                            .longestOnTime = kLimits.longestOnTime,
                            .spacing = 25,
                            .queueDepth = 2,
                            .maxOn = 5};
        bool force = true;  // locomotive commands win over a throttle holding the loco
    };

    P50xDriver();
    explicit P50xDriver(const Options& options);

    void Start(DriverHost& host, Millis now) override;
    void Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(DriverHost& host, Millis now) override;
    bool CanAccept() const override;
    bool CanAcceptLane(Lane lane) const override;
    uint32_t TurnoutsHeld() const override { return pulses_.WaitingCount(); }
    std::vector<uint32_t> OutputsMaybeOn() const override { return pulses_.MaybeOn(); }
    void Execute(DriverHost& host, const Command& command, Millis now) override;
    void BeginClose(DriverHost& host, Millis now) override;
    bool Closed() const override { return phase_ == Phase::Closed; }
    void OffsOnly(DriverHost& host, Millis now) override;
    Millis SilenceBound() const override { return options_.silenceBound; }
    // Reads the loco's state from the station (XLokSts) into the image; sends nothing else.
    void RefreshLoco(DriverHost& host, uint32_t address, Millis now) override;
    // The switches shown are read (XTrntSts) one by one while nothing else waits.
    void WatchTurnouts(DriverHost& host, uint32_t first, uint32_t last, Millis now) override;

    // Most turnout outputs that were on at once so far (for the benchmarks).
    size_t MostOutputsOn() const { return pulses_.MostOnAtOnce(); }
    static LineSettings Line();

  private:
    enum class Phase : uint8_t {
        Probe,        // bare XNOP sent, counting answer bytes
        AskMixed,     // "X" CR sent: does P50X answer next to P50?
        LeaveOnly,    // "ZzA0" CR sent: a station found in P50X-only mode back to P50 and P50X
        FirstStatus,  // the state before the program's first look
        Running,
        Resync,   // after stray bytes or a missing answer: quiet, then a bare XNOP
        Leaving,  // unused: the station stays in its mixed mode
        Closed,
        Failed,
    };
    // What a request is for (Request::kind), in the order of ReplyOf's table.
    // clang-format off
    enum Purpose : uint32_t {
        kSetup, kScanGet, kStatus, kEvent, kEvtSen, kEvtLok, kEvtTrn, kPower, kLoco, kFunctions,
        kTurnoutOn, kTurnoutOff, kScanSet, kSensor, kLocoRead, kSensOff, kFree, kTurnoutRead,
    };
    // clang-format on
    // Switches still to read from the station.
    SwitchReads turnoutReads_{kMaxTurnout};
    struct LocoRecord {
        bool known = false;    // read from the station, or sent by this program
        bool reading = false;  // XLokSts on its way; commands wait for it
        bool forward = true;
        bool light = false;
        bool functionsSent = false;
        uint8_t speed = 0;  // the station's speed byte
        uint8_t f1to8 = 0;
        bool speedWaits = false, functionsWait = false;
        int32_t wantSpeed = 0;
        uint32_t wantFunctions = 0;
    };

    void OnFailed() override { phase_ = Phase::Failed; }
    // Puts a request in line; commands: the queued commands it carries (see Request).
    void Submit(uint32_t purpose, Bytes bytes, uint32_t target = 0, uint32_t commands = 0,
                bool front = false, const Command& command = {});
    void Pump(DriverHost& host, Millis now);
    void SendPulses(DriverHost& host, Millis now);
    void StartPoll(Millis now);
    void BecomeReady(DriverHost& host, uint8_t statusBits, Millis now);
    bool SetupOutstanding() const;

    // The open, one function per phase.
    void Ask(DriverHost& host, Phase next, const Bytes& bytes, Millis now);
    void Handshake(DriverHost& host, Millis now);
    void ProbeAnswered(DriverHost& host, Millis now);
    void AsciiAnswered(DriverHost& host, Millis now);
    void FirstStatusAnswered(DriverHost& host, Millis now);
    Millis TickOpen(DriverHost& host, Millis now);
    Millis TickResync(DriverHost& host, Millis now);
    Millis TickRunning(DriverHost& host, Millis now);
    void ReceiveRunning(DriverHost& host, Millis now);

    static TrackState TrackOf(uint8_t statusBits);
    static ReplyKind ReplyOf(uint32_t purpose);
    static PulseStep StepOf(const Request& r);
    void HandleAnswer(DriverHost& host, const Request& r, std::span<const uint8_t> a, Millis now);
    void HandleEvents(DriverHost& host, const Request& r, std::span<const uint8_t> a);
    void AskEvents(std::span<const uint8_t> a);
    void HandleStatusAnswer(DriverHost& host, const Request& r, uint8_t code, Millis now);
    void HandleTurnoutAnswer(DriverHost& host, const Request& r, uint8_t code, Millis now);
    void ReportLocoRefused(DriverHost& host, uint32_t address, uint32_t status);
    void HandleLocoRead(DriverHost& host, const Request& r, std::span<const uint8_t> a, Millis now);
    void LostAnswer(DriverHost& host, Millis now);
    void StartResync(Millis now);
    void FinishProbe(DriverHost& host, Millis now);
    Millis ResyncQuiet() const;
    void DropStale(DriverHost& host, Millis now);
    void StartLeaving(DriverHost& host, Millis now);

    void ExecuteLoco(DriverHost& host, const Command& c);
    void SendWanted(DriverHost& host, uint32_t address);
    void ForgetLoco(DriverHost& host, uint32_t address);
    void ExecuteSensor(DriverHost& host, uint32_t group);

    Options options_;
    Phase phase_ = Phase::Probe;
    bool closing_ = false;
    bool freeSent_ = false;  // XTrntFree went out at close

    ByteFramer rx_;
    Exchange exchange_;
    TurnoutPulses pulses_;
    ImageReports reports_;
    Millis phaseDeadline_ = 0;
    uint32_t probeAttempts_ = 0;
    Millis openedAt_ = 0;
    // The open's bare XNOP was asked again (nothing came in time): an answer may then be a
    // late one to an earlier probe, so it is dropped and one probe asked on a quiet line.
    bool probeRepeated_ = false;
    Millis recheckAt_ = 0;      // that probe goes out then, once nothing more has come
    Millis recheckSentAt_ = 0;  // and went out then (0: not yet)
    // Turnout messages that were on their way when the line lost step, with their first send.
    std::vector<std::pair<PulseStep, Millis>> unanswered_;
    bool probeOut_ = false;    // on the way back: the bare XNOP is out
    uint32_t p50Answers_ = 0;  // probes in a row answered with a single 00 (P50X only)
    Millis probeSentAt_ = 0;
    Millis quietSince_ = 0;
    Millis breakAt_ = 0;  // a lone 00 nobody asked for came then: the station's break?
    Millis nextPoll_ = 0;
    Millis nextStatus_ = 0;
    bool pollOutstanding_ = false;

    uint32_t scanHalfModules_ = 16;
    std::vector<bool> moduleRead_;
    std::vector<LocoRecord> locos_;
};

// The driver with the Intellibox's line: 19200 baud, 8 data bits, no parity, 2 stop bits, CTS.
DriverChoice MakeP50xDriver(DeviceKind device);

}  // namespace tamo::p50x
