// The LocoNet session: one message in flight, confirmed by its echo; slots for locomotives;
// turnout pulses paced to the command station's switch queue (every switch message at least
// 18 ms after the one before, the next switches' ons between earlier ones' offs, a few outputs
// on at once); sensor interrogation; power state from what the net says.
//
// Runs on its channel's I/O thread only (see core/driver.h); it has no lock and no clock.
// loconet_driver.cpp holds the session, loconet_slots.cpp the slots and the locomotives.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/driver.h"
#include "core/driver_base.h"
#include "core/exchange.h"
#include "core/image_reports.h"
#include "core/pulse_steps.h"
#include "core/switch_reads.h"
#include "core/turnout_pulses.h"
#include "loconet/loconet_messages.h"

namespace tamo::loconet {

// How the PC reaches the net.
enum class Interface : uint8_t {
    Ms100,       // plain serial port: no buffering, the PC checks its own echo for collisions
    LocoBuffer,  // LocoBuffer-USB and alike: collision handling in the interface
    Pr3,         // PR3/PR4: like a LocoBuffer, after its mode message
};

struct DriverOptions {
    Interface interface = Interface::LocoBuffer;
    // The direction bit set means reverse on Digitrax systems in practice; some documents
    // say the opposite, so it can be turned round.
    bool invertDirection = false;
    // One message in flight; its echo missing 250 ms after its send.
    ExchangeOptions exchange{.windowCount = 1, .answerTimeout = 250};
    Millis replyTimeout = 1000;
    uint32_t sendAttempts = 3;  // sends of one message without an echo before giving up
    Millis modeSettle = 100;    // after the PR3 mode message, whether echoed or not
    // Turnout outputs: 100 ms on when the program gives 0, longer than 10 s refused (a coil
    // would burn). Between two switch messages, on or off, 18 ms: the time the command station
    // needs to put the accessory packets of one on the rails (JMRI's figure); four outputs on
    // at once in a sweep. Resends of a switch request the station reports busy, each after a
    // longer pause: an on is given up when its command is older than the stale bound, an off
    // only when the line is.
    PulseOptions pulses{.defaultOnTime = 100,
                        .longestOnTime = 10000,
                        .spacing = 18,
                        .queueDepth = 1,
                        .maxOn = 4,
                        .resends = 100,
                        .staleBound = 2000};
    Millis switchAckWindow = 10;  // a "busy, resend" answer comes right after the echo
    Millis switchRetryPause = 20;
    Millis interrogationGap = 500;
    Millis keepAlive = 50000;      // resend a held slot's speed this long after the last
    Millis carrierWait = 10;       // MS100: how long a half-received message holds our send
    uint32_t acquireAttempts = 3;  // slot requests when another throttle snatches the slot
    // A quiet net: a slot read this often, so that silence and a restart show (0: none).
    Millis checkInterval = 0;
    Millis silenceBound = 2000;       // no message from the net for this long: the line is silent
    Millis openBound = 0;             // the open's slot read is asked again until then (0: once)
    Millis switchStateTimeout = 50;   // for the long ack to a switch state read
    uint32_t switchStatesMissed = 3;  // unanswered in a row: the station remembers none
    size_t acceptDepth = 2;  // messages waiting here before the channel's queue holds the rest
};

// Failures reported for locomotives (TAMO_E_REFUSED + the refused opcode for a station's
// "no" with a long acknowledge, e.g. no free slot).
inline constexpr uint32_t kRefusedNoCode = 1000;  // in use by another throttle, consist member
// Sensors the program's 128 groups of 8 can show; reports of higher numbers are ignored.
inline constexpr uint32_t kMaxSensorInput = 1024;

// What LocoNet addresses: locomotives 1..10239 (DCC's long addresses; address 0 is the analog
// locomotive of zero stretching, not a decoder), every function, switches 1..2048, the sensor
// groups above.
inline constexpr DriverLimits kLimits{
    .lastLoco = 10239, .lastTurnout = kMaxSwitchNumber, .lastSensorGroup = kMaxSensorInput / 8};

// Speed mapping between the program (signed -127..+127) and the slot's speed byte.
// The program's 1 is the lowest running step 2: the byte 1 is the emergency stop.
uint8_t SpeedByte(int32_t speed);
// The magnitude a speed byte means (0 and the emergency stop both read as standing).
int32_t SpeedMagnitude(uint8_t speedByte);

class LoconetDriver final : public DriverBase {
  public:
    explicit LoconetDriver(DriverOptions options);

    void Start(DriverHost& host, Millis now) override;
    void Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) override;
    uint32_t BytesAwaited() const override { return static_cast<uint32_t>(framer_.Missing()); }
    // The message in flight refused by the transport (an LbServer's SENT ERROR) ends at once,
    // with no resend, and its command is refused.
    void MessageRefused(DriverHost& host, std::span<const uint8_t> message, uint32_t status,
                        Millis now) override;
    Millis Tick(DriverHost& host, Millis now) override;
    // A few messages waiting at most, and room for a switch: the rest waits in the channel.
    bool CanAccept() const override;
    bool CanAcceptLane(Lane lane) const override;
    uint32_t TurnoutsHeld() const override { return pulses_.WaitingCount(); }
    std::vector<uint32_t> OutputsMaybeOn() const override { return pulses_.MaybeOn(); }
    void Execute(DriverHost& host, const Command& command, Millis now) override;
    void BeginClose(DriverHost& host, Millis now) override;
    bool Closed() const override;
    void OffsOnly(DriverHost& host, Millis now) override;
    Millis SilenceBound() const override { return options_.silenceBound; }
    // Takes the loco's slot again (its state shows in the image); sends no speed.
    void RefreshLoco(DriverHost& host, uint32_t address, Millis now) override;
    // The switches shown are asked of the station one by one (BC) while the net is idle; a
    // station that leaves a few in a row unanswered remembers none, and is asked no more.
    void WatchTurnouts(DriverHost& host, uint32_t first, uint32_t last, Millis now) override;

    // For diagnostics, tests and benchmarks.
    const Framer& Framing() const { return framer_; }
    // The slot held for an address, 0 when none.
    uint8_t SlotOf(uint32_t address) const;
    size_t MostOutputsOn() const { return pulses_.MostOnAtOnce(); }

  private:
    // What a message is for (Request::kind).
    enum Purpose : uint32_t {
        kPlain,        // no answer expected
        kMode,         // PR3 mode message: its echo is not required
        kOpenRead,     // slot read at open: the station must answer
        kRequest,      // slot request for an address
        kNullMove,     // taking the slot
        kSwitch,       // a switch request of ours, may get "busy, resend"
        kInterrogate,  // sensor interrogation
        kSwitchState,  // a switch's state asked of the station (BC), answered by a long ack
    };
    // Request::value of the message in flight.
    static constexpr uint8_t kOpenSlot = 1;  // read at open: its track status tells power and idle
    static constexpr uint64_t kEchoed = 1;
    static constexpr uint64_t kFirstAfterEcho = 2;  // no other message has come since the echo

    enum class Stage : uint8_t { None, Requesting, Moving, Owned, Refused };
    struct Loco {
        Stage stage = Stage::None;
        uint8_t slot = 0;
        uint8_t stat1 = 0;
        uint32_t attempts = 0;
        // What the program wants and has not been sent yet.
        bool speedPending = false;
        int32_t wantSpeed = 0;
        bool functionsPending = false;
        uint32_t wantFunctions = 0;
        // As last sent or seen on the net.
        uint8_t speedByte = 0;
        bool reverse = false;
        uint32_t functions = 0;
        Millis lastSpeedAt = 0;
    };
    struct SlotView {
        bool known = false;
        uint32_t address = 0;
        uint8_t stat1 = 0;
        uint8_t speedByte = 0;
        uint8_t dirf = 0;
    };

    // carries: the command from the queue the message carries (with commands 1), reported
    // refused when the message never reaches the net.
    void Send(const Message& message, uint32_t purpose = kPlain, uint32_t target = 0,
              uint32_t commands = 0, bool monitoring = false, bool front = false,
              const Command& carries = {});
    void Pump(DriverHost& host, Millis now);
    void SendPulses(Millis now);
    void Finish(DriverHost& host, Millis now);
    void FailFlight(DriverHost& host, uint32_t status, Millis now);
    void OnDeadline(DriverHost& host, Millis now);
    void HandleFrame(DriverHost& host, const Frame& frame, Millis now);
    void OnEcho(DriverHost& host, Millis now);
    void MatchReply(DriverHost& host, const Message& message, Millis now);
    void MatchLocoReply(DriverHost& host, const SlotData* data, bool refused, Millis now);
    void MatchSwitchReply(DriverHost& host, bool busy, Millis now);
    void OnFailed() override { exchange_.Clear(); }
    // A slow station: the open's slot read goes again while the open's bound lasts.
    bool AskAgainAtOpen(DriverHost& host, Millis now);

    // What every message on the net tells us, our own echoes included.
    void Track(DriverHost& host, const Message& message, Millis now, bool ownEcho);
    void TrackLoco(DriverHost& host, const Message& message, Millis now, bool ownEcho);
    void TrackSlot(DriverHost& host, const SlotData& data);
    void TrackSlotChange(DriverHost& host, uint8_t slot);

    // Locomotives.
    void Drive(uint32_t address, Millis now);
    void SendWanted(uint32_t address, Loco& loco, Millis now);
    // A speed or direction message of ours that never reached the net: the loco's slot is
    // held as the net last said it, so that a keep-alive does not send the refused value.
    void ForgetUnsent(const Request& request);
    void OnSlotAnswer(DriverHost& host, uint32_t address, const SlotData& data);
    void OnNullMoveAnswer(DriverHost& host, uint32_t address, const SlotData& data, Millis now);
    void FailLoco(DriverHost& host, uint32_t address, uint32_t status);
    void DropWanted(Loco& loco);
    void KeepAlive(Millis now);
    void CheckNet(Millis now);
    bool HasOwnTraffic(uint8_t slot) const;
    uint8_t Dirf(bool reverse, uint32_t functions) const;
    bool ReverseOf(uint8_t dirf) const;
    uint32_t FunctionsOf(uint8_t dirf) const;
    void ShowLoco(DriverHost& host, uint32_t address, const SlotView& view) const;

    DriverOptions options_;
    Framer framer_;
    Millis lastByteAt_ = 0;
    Millis lastCheckAt_ = 0;
    Millis startedAt_ = 0;

    bool closing_ = false;

    Exchange exchange_;
    TurnoutPulses pulses_;
    ImageReports reports_;
    std::optional<PulseStep> switchInFlight_;  // the switch message in flight, if one is
    uint32_t purged_ = 0;                      // commands dropped, not yet counted on the host

    std::map<uint32_t, Loco> locos_;
    std::array<SlotView, 128> slots_{};

    // Switches still to ask the station for (the next, the last), and reads unanswered in a row.
    SwitchReads stateReads_{kMaxSwitchNumber};
    uint32_t stateReadsMissed_ = 0;
    void SendStateRead();
    size_t interrogationStep_ = kInterrogationSteps;  // kInterrogationSteps: none to send
    Millis interrogationAt_ = 0;
};

// The driver and its line for a kind of device.
DriverChoice MakeLoconetDriver(DeviceKind device);

}  // namespace tamo::loconet
