// A small request/reply driver for the core's tests, over a made-up byte protocol:
//   open: PC 'H', station 'h' (ready), 'g' (ready, and the track power is on, as a station
//     that reports its state at the open) or 'x' (refuses: failure 1007)
//   each command: PC <letter> <target low> <target high> <value low>, station '!' (done) or
//     'r' <code> (refused); letters G go, P stop, S speed, F function, T turnout, E enable
//   station 'R' <switch> <0|1>: a turnout changed at the station; 'I' <input> <0|1>: a sensor
//   station 'm': the driver sends a poll '?' (counted as monitoring), answered by '!'
//   station 'Z': the station restarted (the driver reports it and sends nothing more)
//   close: PC 'C', station 'c'
// Anything else from the station is garbage.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/driver.h"
#include "tamo.h"

namespace tamo::test {

class TestDriver final : public Driver {
  public:
    Millis replyTimeout = 300;
    bool closeNeedsAnswer = true;
    size_t padding = 0;       // extra bytes after each command, to fill the line
    Millis silenceBound = 0;  // the line is silent after this long without a byte (0: never)
    // Turnouts taken but kept back (a station's turnout queue stands in for it) up to this
    // many; 0: each goes out at once.
    size_t turnoutHold = 0;

    void Start(DriverHost& host, Millis now) override { Send(host, {'H'}, now); }
    OpenState State() const override { return state_; }
    uint32_t FailureCode() const override { return TAMO_E_REFUSED + 7; }
    std::string FailureText() const override { return "the station refused the open"; }

    void Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) override {
        ++receives;
        for (uint8_t b : bytes) Take(host, b, now);
    }
    // The rest of an 'R', 'I' (three bytes) or 'r' (two) begun.
    uint32_t BytesAwaited() const override {
        if (pending_.empty()) return 0;
        const size_t whole = pending_[0] == 'r' ? 2 : 3;
        return static_cast<uint32_t>(whole - pending_.size());
    }
    std::atomic<int> receives{0};  // calls of Receive so far
    Millis Tick(DriverHost& host, Millis now) override {
        if (awaiting_ && now >= sentAt_ + replyTimeout) {
            awaiting_ = false;
            if (state_ == OpenState::Ready) Refuse(host, TAMO_E_NO_RESPONSE);
        }
        return awaiting_ ? sentAt_ + replyTimeout : now + 1000;
    }
    bool CanAccept() const override {
        return state_ == OpenState::Ready && !awaiting_ && !closing_;
    }
    bool CanAcceptLane(Lane lane) const override {
        if (lane == Lane::Turnout && turnoutHold != 0)
            return state_ == OpenState::Ready && !closing_ && held_.size() < turnoutHold;
        return CanAccept();
    }
    uint32_t TurnoutsHeld() const override { return static_cast<uint32_t>(held_.size()); }
    void Execute(DriverHost& host, const Command& c, Millis now) override {
        if (c.kind == Command::Kind::Turnout && turnoutHold != 0) {
            held_.push_back(c);
            return;
        }
        static constexpr char kLetters[] = {'G', 'P', 'S', 'F', 'T', 'E'};
        Send(host,
             {static_cast<uint8_t>(kLetters[static_cast<int>(c.kind)]),
              static_cast<uint8_t>(c.target & 0xff), static_cast<uint8_t>(c.target >> 8),
              static_cast<uint8_t>(c.value & 0xff)},
             now);
        if (padding != 0) host.Write(std::vector<uint8_t>(padding, '.'));
        inFlight_ = c;
        commandInFlight_ = true;
    }
    uint32_t Validate(const Command& c) const override {
        if (c.kind == Command::Kind::Turnout && c.target > 1024) return TAMO_E_RANGE;
        if (c.kind == Command::Kind::LocFunction && c.value > 0x1f) return TAMO_E_RANGE;
        if (c.kind == Command::Kind::LocSpeed && c.target == 0) return TAMO_E_RANGE;
        return 0;
    }
    void BeginClose(DriverHost& host, Millis now) override {
        closing_ = true;
        Send(host, {'C'}, now);
        if (!closeNeedsAnswer) closed_ = true;
    }
    bool Closed() const override { return closed_; }
    Millis SilenceBound() const override { return silenceBound; }

  private:
    void Send(DriverHost& host, std::vector<uint8_t> bytes, Millis now) {
        if (restarted_) return;
        host.Write(bytes);
        awaiting_ = true;
        commandInFlight_ = false;
        sentAt_ = now;
    }
    // A command in flight is refused with itself; anything else concerns the channel.
    void Refuse(DriverHost& host, uint32_t status) {
        if (commandInFlight_)
            host.ReportRefusal(inFlight_, status);
        else
            host.ReportFailure(status);
        commandInFlight_ = false;
    }
    void Take(DriverHost& host, uint8_t b, Millis now) {
        if (!pending_.empty()) {
            pending_.push_back(b);
            Finish(host);
            return;
        }
        switch (b) {
            case 'g':
                host.Image().state &= ~(TAMO_STATE_STOPPED | TAMO_STATE_HALTED);
                [[fallthrough]];
            case 'h':
                if (state_ == OpenState::Pending) state_ = OpenState::Ready;
                awaiting_ = false;
                return;
            case 'x':
                state_ = OpenState::Failed;
                awaiting_ = false;
                return;
            case '!':
                awaiting_ = false;
                return;
            case 'c':
                closed_ = true;
                awaiting_ = false;
                return;
            case 'Z':
                restarted_ = true;
                host.ReportRestart();
                return;
            case 'm':
                host.CountMonitoring();
                Send(host, {'?'}, now);
                return;
            case 'r':
            case 'R':
            case 'I':
                pending_.push_back(b);
                return;
            default:
                host.CountGarbage(1);
        }
    }
    void Finish(DriverHost& host) {
        if (pending_[0] == 'r') {
            Refuse(host, TAMO_E_REFUSED + pending_[1]);
            awaiting_ = false;
            pending_.clear();
            return;
        }
        if (pending_.size() < 3) return;
        if (pending_[0] == 'R') host.Image().ReportTurnout(pending_[1], pending_[2] != 0);
        if (pending_[0] == 'I') host.Image().ReportInput(pending_[1], pending_[2] != 0);
        pending_.clear();
    }

    OpenState state_ = OpenState::Pending;
    bool awaiting_ = false;
    bool closing_ = false;
    bool closed_ = false;
    bool restarted_ = false;
    Millis sentAt_ = 0;
    std::vector<uint8_t> pending_;
    std::vector<Command> held_;
    Command inFlight_;
    bool commandInFlight_ = false;
};

}  // namespace tamo::test
