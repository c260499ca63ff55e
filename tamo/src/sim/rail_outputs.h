// The turnout outputs (coils) as they are at the rails: when a station's queue put each "on"
// and each "off" on the track, so that tests and benchmarks can check that no coil stayed
// energised much longer than the on-time the PC asked for, however the station queued them.
//
// An output is one side of a turnout: its number and whether it is the thrown or the straight
// coil. Times are the layout's (the station's clock), in milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "base/millis.h"

namespace tamo {

class RailOutputs {
  public:
    // The most pulses History() keeps, oldest dropped first.
    static constexpr size_t kHistoryLimit = 4096;

    // One output on, then off, at the rails.
    struct Pulse {
        uint32_t number = 0;  // turnout
        bool thrown = false;  // which coil
        Millis on = 0;
        Millis off = 0;
        Millis Length() const { return off - on; }
    };
    struct Statistics {
        uint64_t pulses = 0;           // pulses ended (output on, then off)
        Millis longestOn = 0;          // the longest of them
        uint32_t longestOnNumber = 0;  // its turnout
        uint32_t mostOnAtOnce = 0;     // the most outputs on together at any time
        uint64_t offWithoutOn = 0;     // "off" for an output that was not on
    };

    // A station put a switch command on the rails at time at. An "on" for an output that is
    // on already keeps its first time.
    void Switch(uint32_t number, bool thrown, bool on, Millis at);
    // Every output goes off at time at (the station restarts or loses power to its outputs).
    void AllOff(Millis at);

    const Statistics& Totals() const { return totals_; }
    // The longest on-time at the rails, outputs still on counted up to now.
    Millis LongestOn(Millis now) const;
    uint32_t OnNow() const { return static_cast<uint32_t>(on_.size()); }
    // The pulses ended, oldest first (at most kHistoryLimit).
    const std::deque<Pulse>& History() const { return history_; }
    // Forgets the statistics and the history (outputs on now stay on).
    void ResetStatistics();

  private:
    static uint64_t Key(uint32_t number, bool thrown) {
        return uint64_t{number} << 1 | (thrown ? 1u : 0u);
    }
    void End(std::map<uint64_t, Millis>::iterator output, Millis at);

    std::map<uint64_t, Millis> on_;  // output -> when it went on
    std::deque<Pulse> history_;
    Statistics totals_;
};

}  // namespace tamo
