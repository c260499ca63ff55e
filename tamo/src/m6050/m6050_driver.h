// The 6050 interface session (protocols 1 and 4): commands paced as the interface can take
// them, the locomotive image that stands in for the read-back the interface does not have, the
// direction kept by toggling, turnout pulses one at a time, and the s88 cycle.
//
// Pacing, all counted on the line clock of the reads' exchange (when a byte has left the
// wire, from the line rate), where each s88 read is a request whose answer is its length: the
// second byte of a command follows its first after a short pause; the next command follows
// after the command gap (the interface hands each command to the central unit), an s88 read
// too, whose gap runs from the end of its answer. The answer's end is counted from the rate
// as well (its bytes after the read's), not from when they were read: on a pseudo-terminal
// or a USB adapter they arrive at once, long before the line could have carried them. Nothing
// goes while an answer is due by that count. A read does not start while a solenoid is on
// and its off would fall due before the read and its gap are over, so no off waits behind
// one; a locomotive command goes during an on-time only where the off it delays stays within
// a quarter of the on-time of its time, so no output stays on much longer than asked. CTS is the
// interface's own brake: the serial line waits for it before every byte (CRTSCTS), and these waits
// are there for adapters that do not.
//
// Commands: the driver takes one command from the channel's queue at a time and turns it into
// one to three interface commands; later commands for the same target wait in the queue, where
// a newer one replaces them. A turnout waits for the off of the solenoid before it (never two
// on), while locomotive commands go on meanwhile. Go and Stop go ahead of all of these; a
// solenoid that is on is switched off before a Stop (the interface takes no turnout byte
// without track power), so a Stop waits at most for the command in hand and one on-time.
//
// Runs on its channel's I/O thread only (see core/driver.h); it has no lock and no clock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/driver.h"
#include "core/driver_base.h"
#include "core/exchange.h"
#include "core/image_reports.h"
#include "core/turnout_pulses.h"
#include "m6050_messages.h"

namespace tamo::m6050 {

// What the interface addresses: locomotives 1..255 (the address byte; 0 is loco 80 on the
// track, so it is never sent), the light and F1..F4, turnouts 1..256, s88 modules 1..31 as
// sensor groups 1..62.
inline constexpr DriverLimits kLimits{
    .lastLoco = kMaxLocoAddress, .lastTurnout = kMaxTurnout, .lastSensorGroup = 2 * kMaxModule};

struct DriverOptions {
    uint32_t baud = 2400;
    uint32_t bitsPerByte = 11;        // start bit, 8 data bits, 2 stop bits
    Millis commandGap = 100;          // between commands; working drivers use 50..200
    uint32_t bytePauseMicros = 4000;  // between the two bytes of a command; 2..5 ms in use
    // One solenoid current: never two on, one turnout waiting for it (the rest in the
    // channel's queue); 150 ms on when the program gives 0, longer than 2 s refused (a coil
    // would burn).
    PulseOptions pulses{.defaultOnTime = 150, .longestOnTime = 2000, .maxOn = 1, .waitingLimit = 1};
    Millis sensorCycle = 300;  // one round of s88 reads; 200..500 ms in use
    // One s88 read in flight, its answer missing when not whole 200 ms after its line time
    // (the line clock's rate comes from baud and bitsPerByte).
    ExchangeOptions reads{.windowCount = 1, .answerTimeout = 200};
    // With no sensor group enabled, module 1 is read this often all the same (the answer is
    // not shown), so that an interface gone dead shows as a silent line; 0: never.
    Millis keepAlive = 1000;
    // The open asks again while the interface may still be starting, for this long.
    Millis openPatience = 1600;
    const char* name = "6050 interface";  // in failure texts
};

class M6050Driver final : public DriverBase {
  public:
    explicit M6050Driver(DriverOptions options = {});

    void Start(DriverHost& host, Millis now) override;
    void Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) override;
    uint32_t BytesAwaited() const override;
    Millis Tick(DriverHost& host, Millis now) override;
    bool CanAccept() const override;
    // A locomotive command is taken while none waits here, whatever turnouts wait: it goes at
    // the line's next free moment (after the solenoid in hand is off and the gap has passed).
    bool CanAcceptLane(Lane lane) const override;
    uint32_t TurnoutsHeld() const override;
    std::vector<uint32_t> OutputsMaybeOn() const override;
    void Execute(DriverHost& host, const Command& command, Millis now) override;
    // Nothing can be read: the image is what this program sent, and counts as read.
    bool ReadsLocos() const override { return false; }
    void RefreshLoco(DriverHost& host, uint32_t address, Millis now) override;
    void BeginClose(DriverHost& host, Millis now) override;
    void OffsOnly(DriverHost& host, Millis now) override;
    bool Closed() const override { return closed_; }
    // Only s88 answers can be heard: silent only while reads are running and none come.
    Millis SilenceBound() const override;

    // What the driver believes, for tests and diagnostics.
    bool Forward(uint32_t address) const { return locos_[address & 0xFF].forward; }
    uint64_t ByteMicros() const { return exchange_.Line().CharTime(); }
    uint32_t MissedAnswers() const { return missedAnswers_; }

  private:
    enum class Kind : uint8_t { Loco, Functions, TurnoutOn, SolenoidOff, Power, ResetMode, Read };
    struct Step {
        Wire wire;
        Kind kind = Kind::Loco;
        uint32_t target = 0;  // turnout number, or the first module of a read
        uint8_t modules = 0;  // a read: how many modules answer
        bool go = false;      // a power step
        bool first = false;   // the first interface command of a command from the queue
        bool probe = false;   // a keep-alive read: its answer is not shown
        PulseStep pulse;      // a turnout on or a solenoid off
    };
    struct LocoRecord {
        bool forward = true;  // never driven: assumed forward
        bool driven = false;
        uint8_t step = 0;
        bool light = false;
        bool functionsSent = false;
        uint8_t f1to4 = 0;
    };

    // After a Stop of ours, turnouts wait for the next Go.
    uint32_t CheckState(const Command& command) const override;
    void OnFailed() override;
    void QueueOpen();
    void Pump(DriverHost& host, Millis now);
    std::optional<Step> NextStep(DriverHost& host, Millis now);
    void Send(DriverHost& host, const Step& step, uint64_t at);
    void BuildJob(DriverHost& host, const Command& command);
    std::optional<Step> PulseNext(DriverHost& host, Millis now);
    void TakeImage(const StateImage& image);
    void BuildLocoSpeed(uint32_t address, int32_t speed);
    void BuildLocoFunctions(uint32_t address, uint32_t bits);
    void RefuseTurnout(DriverHost& host, const Command& command);
    void DropWaitingTurnouts(DriverHost& host);
    bool ReadDue(Millis now) const;
    uint64_t NextReadMicros() const;
    bool ReadWouldHoldOff(Millis now) const;
    uint64_t StepMicros(const Step& step) const;
    bool WouldHoldOff(Millis now, uint64_t busyMicros) const;
    bool JobHeld(Millis now) const;
    bool WaitingHeld(Millis now) const;
    Step NextRead(Millis now);
    bool ReadInFlight() const { return exchange_.InFlight(); }
    void SendRead(DriverHost& host, const Step& step, Millis now);
    void AnswerDone(DriverHost& host, Millis now);
    void CheckAnswer(DriverHost& host, Millis now);
    bool Idle() const;

    DriverOptions options_;
    // The s88 reads, one in flight until its answer's length is in, and the line clock every
    // byte written is counted on.
    Exchange exchange_;
    bool closing_ = false;
    bool closed_ = false;
    Millis openStartedAt_ = 0;
    bool restartPending_ = false;  // stray bytes came: finish, then the open runs again
    bool restarted_ = false;       // reported a restart: a fresh driver takes over

    // When the next command may start, a second byte due.
    uint64_t readyAt_ = 0;
    std::optional<uint8_t> second_;
    uint64_t secondAt_ = 0;
    uint64_t holdAfterSecond_ = 0;
    bool lastWasRead_ = false;

    std::deque<Step> job_;                   // the steps of the command in hand
    std::optional<Command> waiting_;         // the next locomotive command, taken from the queue
    std::optional<Command> turnoutWaiting_;  // the next turnout, waiting for the solenoid
    std::deque<bool> power_;                 // Go (true) and Stop, ahead of everything else
    // One solenoid on at a time; one turnout waits for it, the rest in the channel's queue.
    TurnoutPulses pulses_;
    uint32_t solenoidOn_ = 0;                              // the turnout whose solenoid is on
    Millis solenoidOnTime_ = 0;                            // and the on-time it was given
    bool stopped_ = false;                                 // this driver sent Stop and no Go since
    std::array<uint8_t, kMaxTurnout + 1> turnoutAsked_{};  // as the program sent it
    std::array<uint8_t, kMaxTurnout + 1> turnoutSent_{};
    ImageReports reports_;
    std::array<LocoRecord, kMaxLocoAddress + 1> locos_{};

    std::array<bool, kMaxModule + 1> enabled_{};
    std::deque<Step> cycle_;  // the reads of this round still to go
    Millis nextRoundAt_ = 0;
    std::vector<uint8_t> answer_;  // of the read in flight, so far
    uint32_t missedAnswers_ = 0;
    uint64_t quietUntil_ = 0;  // us; stray bytes came, so no read before then
};

}  // namespace tamo::m6050
