// The simulated layout behind every station emulator: track power, halt, turnouts, sensor
// inputs and locomotives that drive round a loop of sensors at their speed.
//
// Time: the layout never reads a clock. Advance(now) moves the trains to time now; tests call
// it with made-up times, the station emulators with the time their runner gives them.
//
// Who changed what: every change goes into one journal, tagged with its origin. A station
// takes its own origin with NewOrigin() and uses it for whatever its PC commands, so that it
// can tell its PC's commands from everybody else's (P50X reports only non-PC turnout and loco
// commands; LocoNet echoes everything). Each observer keeps a cursor (start with Cursor()) and
// calls ReadChanges(cursor, out) now and then: it gets the changes made since, oldest first.
// The journal keeps the last Options::journalLimit entries; an observer that fell further
// behind is told so (ReadChanges returns false) and should treat every item as changed.
//
// Outputs: the time each turnout coil went on and off at the rails, kept apart from the
// turnouts' positions (see SetOutput and rail_outputs.h).
//
// What gets a journal entry: every command to power, halt, a turnout or a locomotive, even
// one that sets the value it already had (a real station reports commands, not changes); and
// every input that really turns on or off, whether set by hand or by a train.
//
// Threads: none of its own and no lock. Whoever shares a layout between threads guards it
// (a station runner's lock covers its station and that station's layout).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/rail_outputs.h"

namespace tamo {

using Origin = uint32_t;

// The trains themselves (inputs they occupy) and the station's own keys or another controller.
inline constexpr Origin kOriginLayout = 0;
inline constexpr Origin kOriginKeys = 1;

struct SimLoco {
    uint8_t speed = 0;  // 0..127, magnitude; direction apart so it survives speed 0
    bool forward = true;
    uint32_t functions = 0;  // bit 0 light, bit n Fn
    bool onTrack = false;    // once driven, it stands on the loop and occupies an input
    uint64_t position = 0;   // along the loop, in units of kLocoUnitsPerInput(options)
};

class SimLayout {
  public:
    static constexpr uint32_t kTurnouts = 2048;  // numbered 1..kTurnouts
    static constexpr uint32_t kInputs = 4096;    // numbered 1..kInputs (group = (n-1)/8+1)
    static constexpr uint32_t kMaxLocoAddress = 10239;

    struct Options {
        uint32_t loopFirstInput = 1;  // the loop covers inputs loopFirstInput..+loopInputs-1
        uint32_t loopInputs = 16;
        Millis fullSpeedMillisPerInput = 500;  // at speed 127 a train passes one input this fast
        uint32_t journalLimit = 4096;
    };

    enum class Item : uint8_t { Power, Halt, Turnout, Input, Loco, LocoFunctions };
    struct Change {
        uint64_t sequence;  // 1, 2, 3 ... in the order made
        Item item;
        uint32_t number;  // turnout, input or loco address; 0 for power and halt
        Origin origin;
    };

    SimLayout();
    explicit SimLayout(const Options& options);

    const Options& Settings() const { return options_; }
    // A fresh origin for a station (never kOriginLayout or kOriginKeys).
    Origin NewOrigin() { return nextOrigin_++; }

    // Power off stops every train where it stands (speeds are kept for when it comes back);
    // power on also ends halt.
    bool PowerOn() const { return powerOn_; }
    void SetPower(bool on, Origin origin);
    // Halt: power on, every locomotive's speed set to 0. Speeds set while halted are kept but
    // nothing moves until power is switched on again.
    bool Halted() const { return halted_; }
    void Halt(Origin origin);

    // Turnouts: false straight, true thrown. Out-of-range numbers are ignored.
    bool TurnoutThrown(uint32_t number) const;
    void SetTurnout(uint32_t number, bool thrown, Origin origin);

    // A switch command reaches the rails at time at (when the station's queue puts it there,
    // not when the PC sent it): the output (number, the thrown or the straight coil) goes on or
    // off in Outputs(), and an output switched on also sets the turnout (journalled as a
    // turnout command of origin). Out-of-range numbers are ignored.
    void SetOutput(uint32_t number, bool thrown, bool on, Millis at, Origin origin);
    // The outputs at the rails: what is on, the pulses so far and the longest on-time. For
    // tests and benchmarks, e.g. Outputs().LongestOn(now) against the on-time asked.
    const RailOutputs& Outputs() const { return outputs_; }
    RailOutputs& Outputs() { return outputs_; }

    // Inputs: on when set on by hand or occupied by a train.
    bool InputOn(uint32_t number) const;
    void SetInput(uint32_t number, bool on, Origin origin);

    // Locomotives 0..kMaxLocoAddress; an address out of range reads as a standing loco and
    // commands to it are ignored.
    const SimLoco& Loco(uint32_t address) const;
    // speed 0..127 (higher is clamped). A speed above 0 puts the loco on the track.
    void SetLoco(uint32_t address, uint8_t speed, bool forward, Origin origin);
    // Signed speed -127..+127; the sign is the direction, 0 keeps the direction.
    void SetLocoSpeed(uint32_t address, int32_t speed, Origin origin);
    void SetLocoFunctions(uint32_t address, uint32_t functions, Origin origin);
    // The input (1-based) a loco on the track stands on, 0 when it is not on the track.
    uint32_t LocoInput(uint32_t address) const;

    // Moves the trains to time now. The first call only sets the start; time going backwards
    // is ignored.
    void Advance(Millis now);
    // True while some train would move on Advance.
    bool Moving() const;

    // Journal: see the top of this file.
    uint64_t Cursor() const { return nextSequence_ - 1; }
    bool ReadChanges(uint64_t& cursor, std::vector<Change>& out) const;

  private:
    void Record(Item item, uint32_t number, Origin origin);
    void UpdateOccupancy();
    void ApplyInput(uint32_t number);
    uint64_t UnitsPerInput() const;

    Options options_;
    bool powerOn_ = true;
    bool halted_ = false;
    std::array<bool, kTurnouts + 1> thrown_{};
    std::array<bool, kInputs + 1> manual_{};
    std::array<bool, kInputs + 1> occupied_{};
    std::array<bool, kInputs + 1> shown_{};  // manual_ || occupied_, as last journalled
    std::vector<SimLoco> locos_;
    std::vector<uint32_t> onTrack_;  // addresses of locos on the track
    Millis lastAdvance_ = 0;
    bool started_ = false;
    Origin nextOrigin_ = 2;
    uint64_t nextSequence_ = 1;
    std::deque<Change> journal_;
    RailOutputs outputs_;
};

}  // namespace tamo
