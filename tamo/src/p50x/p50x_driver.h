// The Intellibox session (protocol 18): finding the station and its mode at open, P50X-only
// mode while open, commands with their answers, turnout pulses, retries, polling of state and
// events, and the way back after garbage or a missing answer.
//
// Answers carry no tag, so every message sent waits in a list in the order sent and each
// answer is framed as the kind its command expects. Up to one station input buffer of bytes
// (16) may wait for answers at a time: the line stays busy, and the station cannot overrun even
// if the handshake line is not wired.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/driver.h"
#include "p50x_messages.h"

namespace tamo {

class P50xDriver final : public Driver {
public:
    struct Options {
        Millis replyBound = 300;     // an answer not complete by then is missing
        Millis probeBound = 1800;    // the open asks again this long for a slow station
        Millis silenceBound = 1000;  // no answer for this long: the line is silent
        Millis staleBound = 2000;    // a command resent after a silence is dropped after this
        Millis probeSettle = 40;     // after a first probe answer byte, how long a second may take
        Millis quietBeforeResync = 50;
        Millis pollInterval = 200;   // state and events, a few times a second
        Millis retryPause = 75;      // after "buffer full"
        uint32_t retryLimit = 20;
        Millis defaultOnTime = 200;  // turnout output on, when the caller gives 0
        Millis longestOnTime = 5000; // the station switches off after this anyway
        Millis slowDown = 50;        // turnout commands wait this long after "FIFO 75 % full"
        uint32_t windowBytes = 16;   // the station's input buffer
        bool force = true;           // locomotive commands win over a throttle holding the loco
    };

    P50xDriver();
    explicit P50xDriver(const Options& options);

    void Start(DriverHost& host, Millis now) override;
    OpenState State() const override { return openState_; }
    uint32_t FailureCode() const override { return failureCode_; }
    std::string FailureText() const override { return failureText_; }

    void Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(DriverHost& host, Millis now) override;

    bool CanAccept() const override;
    void Execute(DriverHost& host, const Command& command, Millis now) override;
    uint32_t Validate(const Command& command) const override;

    void BeginClose(DriverHost& host, Millis now) override;
    bool Closed() const override { return phase_ == Phase::Closed; }
    void OffsOnly(DriverHost& host, Millis now) override;
    Millis SilenceBound() const override { return options_.silenceBound; }
    Millis LastHeard() const override { return lastAnswerAt_; }
    // Reads the loco's state from the station (XLokSts) into the image.
    void RefreshLoco(DriverHost& host, uint32_t address, Millis now) override;

    static LineSettings Line();

private:
    enum class Phase : uint8_t {
        Probe,       // bare XNOP sent, counting answer bytes
        AskMixed,    // "X" CR sent: does P50X answer next to P50?
        EnterOnly,   // "XZzA1" CR sent
        Verify,      // two XNOPs in P50X-only mode: two single 00s, where P50 would send four bytes
        FirstStatus, // the state before the program's first look
        Running,
        Resync,      // after stray bytes or a missing answer: quiet, then a bare XNOP
        Leaving,     // "ZzA0" CR sent at close
        Closed,
        Failed,
    };
    enum class Purpose : uint8_t {
        Handshake, ScanGet, Status, Event, EvtSen, EvtLok, EvtTrn,
        Power, Loco, Functions, TurnoutOn, TurnoutOff, ScanSet, Sensor, LocoState,
    };
    struct Message {
        p50x::Bytes bytes;
        p50x::ReplyKind reply = p50x::ReplyKind::Status;
        Purpose purpose = Purpose::Status;
        uint32_t target = 0;     // turnout, module or loco address
        Millis onTime = 0;       // turnout on: how long before its off
        uint64_t key = 0;        // same target, same kind: a newer one makes a retry pointless
        uint64_t serial = 0;
        uint32_t attempts = 0;
        Millis sentAt = 0;
        Millis firstSentAt = 0;  // the first time it went out (a retry after a silence)
        Millis dueAt = 0;        // retries
        uint32_t powerGeneration = 0;
        bool periodic = false;   // one of the regular state and event polls
    };
    struct Pulse {
        uint32_t number;
        bool straight;
        Millis offAt;
    };
    struct LocoRecord {
        bool forward = true;
        bool light = false;
        bool functionsSent = false;
        uint8_t f1to8 = 0;
    };

    void Fail(uint32_t code, std::string text);
    void SendNow(DriverHost& host, Message message, Millis now);
    void Queue(Message message, bool front = false);
    void Pump(DriverHost& host, Millis now);
    bool TurnoutHeld(const Message& m, Millis now) const;
    uint32_t OffBytesInFlight() const;
    bool Stale(const Message& m) const;
    void StartPoll(Millis now);
    void BecomeReady(DriverHost& host, uint8_t statusBits, Millis now);
    bool SetupOutstanding() const;
    void Handshake(DriverHost& host, Millis now);
    void HandleAnswer(DriverHost& host, const Message& m, std::span<const uint8_t> answer, Millis now);
    void HandleStatusAnswer(DriverHost& host, const Message& m, uint8_t code, Millis now);
    void StartResync(Millis now);
    void DropStale(DriverHost& host, Millis now);
    void FinishProbe(DriverHost& host, Millis now);
    void ApplyEvents(std::span<const uint8_t> answer);
    Message MakeLoco(uint32_t address, int32_t speed, bool light);
    uint64_t NextKey(Purpose purpose, uint32_t target);
    void StartLeaving(DriverHost& host, Millis now);

    Options options_;
    Phase phase_ = Phase::Probe;
    OpenState openState_ = OpenState::Pending;
    uint32_t failureCode_ = 0;
    std::string failureText_;
    bool closing_ = false;

    std::vector<uint8_t> rx_;
    Millis phaseDeadline_ = 0;
    Millis firstByteAt_ = 0;
    Millis lastByteAt_ = 0;
    uint32_t probeAttempts_ = 0;
    Millis openedAt_ = 0;
    Millis lastAnswerAt_ = 0;  // the station's last answer that fitted
    bool probeOut_ = false;  // on the way back: the bare XNOP is out
    Millis probeSentAt_ = 0;
    // Until then a byte nobody asked for means P50 still reads the line: the mode did not
    // change. Nothing is sent before it, so no P50X byte reaches a station that reads P50.
    Millis settleUntil_ = 0;

    std::deque<Message> inFlight_;
    uint32_t inFlightBytes_ = 0;
    std::deque<Message> outgoing_;
    std::vector<Message> retries_;
    std::vector<Pulse> pulses_;
    Millis nextPoll_ = 0;
    uint32_t pollsOutstanding_ = 0;
    Millis turnoutHoldUntil_ = 0;
    uint32_t powerGeneration_ = 0;
    uint64_t serial_ = 0;
    std::unordered_map<uint64_t, uint64_t> latest_;  // key -> serial of the newest message

    uint32_t scanHalfModules_ = 16;
    std::vector<bool> moduleRead_;
    std::vector<LocoRecord> locos_;
};

// The driver with the Intellibox's line: 19200 baud, 8 data bits, no parity, 2 stop bits, CTS.
DriverChoice MakeP50xDriver(DeviceKind device);

}  // namespace tamo
