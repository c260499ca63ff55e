// What every driver keeps the same way: the state of its open and why it failed, when the
// station was last heard, the count of bytes its framer dropped, and the check of a command
// against the protocol's limits row. A protocol's driver derives from DriverBase and writes
// only what its protocol does differently.
//
// Giving up after Ready, the one rule for every driver: a driver that was ready fails again
// (GiveUp) only when the station's own answers show that it cannot be driven as this protocol
// (an Intellibox that still reads P50 after the mode change, say). Silence is never a reason
// (the channel's silence bound and its re-open see to that), nor is a command the station
// refused. The channel then puts a fresh driver on the line after retryAfterFailure.
#pragma once

#include <cstdint>
#include <string>

#include "driver.h"
#include "driver_limits.h"

namespace tamo {

class DriverBase : public Driver {
  public:
    explicit DriverBase(const DriverLimits& limits) : limits_(limits) {}

    OpenState State() const final { return openState_; }
    uint32_t FailureCode() const final { return failureCode_; }
    std::string FailureText() const final { return failureText_; }
    // The limits row first, then what the driver's own state forbids (CheckState).
    uint32_t Validate(const Command& command) const final;
    Millis LastHeard() const override { return lastHeard_; }

    const DriverLimits& Limits() const { return limits_; }

  protected:
    // A check of the driver's own beyond its row (a write the bus would share, a turnout the
    // interface cannot take now); 0 lets the command through.
    virtual uint32_t CheckState(const Command& command) const {
        (void)command;
        return 0;
    }
    // The driver's own clean-up once it has failed (what it holds will never go out).
    virtual void OnFailed() {}

    bool Pending() const { return openState_ == OpenState::Pending; }
    bool Ready() const { return openState_ == OpenState::Ready; }
    bool Failed() const { return openState_ == OpenState::Failed; }
    // The open is done: commands may come.
    void MarkReady() {
        if (openState_ == OpenState::Pending) openState_ = OpenState::Ready;
    }
    // The open failed: why, and a text for the user. Only while the open is pending; the
    // first failure stays, a later one changes nothing.
    void Fail(uint32_t code, std::string text);
    // After Ready (see the rule above): fails, and reports it at once. Only once ready.
    void GiveUp(DriverHost& host, uint32_t code, std::string text);

    // The station said something that made sense now.
    void Heard(Millis now) { lastHeard_ = now; }
    Millis HeardAt() const { return lastHeard_; }
    // The framer has dropped this many bytes in all: the ones not yet counted go to the host.
    void CountDropped(DriverHost& host, uint64_t droppedSoFar);
    // A fresh framer, counting from 0 again (count the old one's first).
    void FramerReplaced() { droppedCounted_ = 0; }

  private:
    void Become(OpenState state, uint32_t code, std::string text);

    DriverLimits limits_;
    OpenState openState_ = OpenState::Pending;
    uint32_t failureCode_ = 0;
    std::string failureText_;
    Millis lastHeard_ = 0;
    uint64_t droppedCounted_ = 0;
};

}  // namespace tamo
