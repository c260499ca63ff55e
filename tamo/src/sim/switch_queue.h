// A command station's queue of switch (turnout output) commands and the pace at which it puts
// them on the rails: one command every perCommand milliseconds, in the order received. A
// command is held from its arrival until its time on the rails has ended, so a burst of n
// commands keeps the queue busy for n * perCommand. A PC that sends faster than that only fills
// the queue, and each "off" reaches the rails long after its "on".
//
// perCommand 0 puts every command on the rails at once (no queue at all).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "sim/sim_layout.h"

namespace tamo {

class SwitchQueue {
  public:
    struct Options {
        uint32_t capacity = 16;  // commands held, the one on the rails included
        Millis perCommand = 25;  // rail time of one command
        // The station switches an output off by itself once it has been on this long (the
        // Intellibox's longest on-time, special option 14); 0 for a station that does not.
        Millis longestOn = 0;
    };
    struct Command {
        uint32_t number = 0;  // turnout
        bool thrown = false;  // which output
        bool on = false;
    };

    SwitchQueue() = default;
    explicit SwitchQueue(const Options& options) : options_(options) {}

    const Options& Settings() const { return options_; }
    // Commands held at now: queued, or on the rails until their time there is over.
    uint32_t Held(Millis now) const;
    // Queues a command that arrived at now; false (and nothing queued) when capacity commands
    // are held. Call Run after, so that a command whose turn is now reaches the rails at once.
    bool Push(const Command& command, Millis now);
    // Puts on layout's rails every command whose turn has come by now, each at its own time,
    // as commands of origin, and switches off what has been on longer than longestOn.
    void Run(SimLayout& layout, Origin origin, Millis now);
    // When the next command waiting reaches the rails or an output is due to go off by
    // itself; 0 when there is nothing to come.
    Millis NextTurn() const;
    // Drops what waits (the station restarts); what is on the rails stays there.
    void Clear();

  private:
    struct Entry {
        Command command;
        Millis turn = 0;  // when it reaches the rails
        bool done = false;
    };

    void SwitchOffOverdue(SimLayout& layout, Origin origin, Millis now);

    Options options_;
    std::deque<Entry> entries_;
    std::map<std::pair<uint32_t, bool>, Millis> on_;  // outputs this queue switched on, since
    Millis lastTurn_ = 0;
    bool anyTurn_ = false;
};

}  // namespace tamo
