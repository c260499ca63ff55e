// Turnout pulses paced to the command station: each output goes on, and off again after its
// on-time; switch messages, on and off alike, leave no faster than the station puts them on
// the rails; and no more than a few outputs are on at once. So a sweep of many switches is
// metered but pipelined: the next switches go on while earlier ones wait for their off.
//
// The pacing models the station's queue of switch commands: each message adds `spacing` to
// the time the queue needs to empty, and a message goes only while fewer than `queueDepth`
// are in it. With queueDepth 1 every message is at least `spacing` after the one before. A
// station that says its queue is fuller than the model thinks (SlowDown) also makes the model
// slower, so the pacing settles at the station's real rate.
//
// The driver asks Next for the message to send now, writes it, and tells Sent; it tells
// Started when the station confirmed an on (answer or echo), from when its on-time runs.
// No I/O and no clock; runs on the channel's I/O thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "driver.h"
#include "growing_pause.h"

namespace tamo {

struct PulseOptions {
    Millis defaultOnTime = 100;   // for a command that gives 0
    Millis longestOnTime = 5000;  // longer on-times are cut to this
    Millis spacing = 0;           // the station's time per switch message on the rails
    uint32_t queueDepth = 1;      // switch messages the station may hold at once
    Millis slowestSpacing = 100;  // the pacing never gets slower than this
    uint32_t maxOn = 4;           // outputs on at once
    uint32_t waitingLimit = 2;    // commands taken and not yet on (see CanTake)
    uint32_t resends = 20;        // sends again of an on the station did not take
    Millis staleBound = 2000;     // an on not taken this long after the command is given up
};

struct PulseStep {
    enum class Kind : uint8_t { On, Off };
    Kind kind = Kind::On;
    uint32_t number = 0;
    bool thrown = false;
    Millis onTime = 0;
    uint32_t attempts = 0;  // sends of this message before
    // The command's value as taken (bit 0 is thrown; bit 1 as the program gave it), for a
    // report of the command. Its on-time is onTime: nothing reads the one it gave.
    int32_t value = 0;
    Millis takenAt = 0;  // when the command was taken
};

// The queued command a pulse step stands for, as the driver took it.
Command CommandOf(const PulseStep& step);
// The pause before a step the station did not take goes again: growing for an on, the first
// pause every time for an off, which must reach the rails as soon as the station has room.
Millis RetryPause(const PulseStep& step, Millis first);

class TurnoutPulses {
  public:
    explicit TurnoutPulses(PulseOptions options = {});
    const PulseOptions& Options() const { return options_; }

    // Room for one more command (the rest waits in the channel's queue).
    bool CanTake() const { return waiting_.size() < options_.waitingLimit; }
    // A command to set a switch. Returns the number of waiting commands it replaced (0 or
    // 1), for the caller to count as purged. An output of the same switch still on goes off
    // first, at once.
    uint32_t Take(uint32_t number, bool thrown, Millis onTime, Millis now);
    // The same, keeping the command's own value and on-time for a later report of it.
    uint32_t Take(const Command& command, Millis now);
    // The message to send now, if any: a due off first, else the next on while fewer than
    // maxOn are on; nothing while the station's queue is full by the model.
    std::optional<PulseStep> Next(Millis now) const;
    // The step from Next was written now.
    void Sent(const PulseStep& step, Millis now);
    // Another switch message of the driver's (not a pulse) was written now: it takes a turn
    // in the station's queue all the same.
    void Occupy(Millis now);
    // The station took the on: its output is on from now, or from when the model has it reach
    // the rails if that is later (so that no output is on at the rails for less than its
    // on-time).
    void Started(uint32_t number, Millis now);
    // The station refused the on: no off is needed.
    void Refused(uint32_t number);
    // The station did not take the step (busy, lost): it goes again, not before notBefore.
    // False for an on that has used its resends or is stale by then (the caller reports the
    // refusal); an off always goes again, until it is taken.
    bool Again(PulseStep step, Millis notBefore);
    // The station refused an off because its track power is off: the output stays on at the
    // station and its off waits for the power to come back (PowerOn).
    void OffRefused(const PulseStep& step);

    // The track power went off (Stop): the ons not yet sent are returned (the caller reports
    // each as dropped), and every output that may be on keeps its off for when the power is
    // back. Until PowerOn no off goes out; ons taken meanwhile go (the station may refuse).
    std::vector<PulseStep> PowerOff();
    // Takes the ons not yet sent out of the pulses (a Stop on a station that switches its
    // outputs off before the power goes): the caller reports each as dropped.
    std::vector<PulseStep> TakeWaiting();
    // The track power is back (Go): the offs kept go first, before any other message.
    void PowerOn();
    bool Powered() const { return powered_; }
    // The station says about queued switch messages are waiting in it: the model takes that
    // many, and the pacing becomes slower (up to slowestSpacing).
    void SlowDown(uint32_t queued, Millis now);
    // Closing: every output on goes off by latest at the latest.
    void Hurry(Millis latest);
    // A command for the switch waits to go on.
    bool IsWaiting(uint32_t number) const;
    // Commands taken that have not gone on yet.
    uint32_t WaitingCount() const { return static_cast<uint32_t>(waiting_.size()); }
    // Switches whose output may be on at the station: sent on and not yet off, or an off kept
    // for when the power is back.
    std::vector<uint32_t> MaybeOn() const;
    size_t OffsKept() const { return kept_.size(); }

    size_t OnCount() const { return on_.size(); }
    size_t MostOnAtOnce() const { return mostOn_; }
    Millis Spacing() const { return spacing_; }
    // Nothing to send: offs kept while the power is off cannot go, so they do not count.
    bool Idle() const { return waiting_.empty() && on_.empty() && (kept_.empty() || !powered_); }
    // When Next may have something new; kNever for nothing to do.
    Millis NextWake(Millis now) const;

  private:
    struct Waiting {
        PulseStep step;
        Millis notBefore = 0;
    };
    struct Output {
        PulseStep on;          // the on that was sent
        Millis railAt = 0;     // when the model has it reach the rails
        bool started = false;  // confirmed by the station
        Millis offAt = 0;      // with started: when its off is due
        uint32_t offAttempts = 0;
    };
    bool StationHasRoom(Millis now) const;
    Millis StationRoomAt() const;
    Millis OffAt(const Output& o) const;
    const Output* DueOff(Millis now) const;
    std::optional<PulseStep> NextOn(Millis now) const;
    std::vector<Output>::iterator Find(uint32_t number);
    // Keeps the off of step's switch for when the power is back, in place of one kept before.
    void KeepOff(PulseStep off);

    PulseOptions options_;
    Millis spacing_;
    std::deque<Waiting> waiting_;
    std::vector<Output> on_;
    std::vector<PulseStep> kept_;  // offs kept for when the power is back
    bool powered_ = true;
    Millis stationEmptyAt_ = 0;  // the model: when the station's queue is empty
    Millis hurry_ = 0;           // 0: no hurry
    size_t mostOn_ = 0;
    bool lastWasOff_ = false;
};

}  // namespace tamo
