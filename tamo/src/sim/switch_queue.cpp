/*
 * Gives each accepted command a turn on the rails and plays the turns back in order when Run is
 * called. Entries stay queued after reaching the layout until their rail time ends, since Held
 * counts them against capacity. Outputs left on are tracked separately, so their automatic off can
 * come after the entry is gone.
 */
#include "switch_queue.h"

#include <algorithm>

namespace tamo {

uint32_t SwitchQueue::Held(Millis now) const {
    uint32_t held = 0;
    for (const Entry& e : entries_)
        if (!e.done || e.turn + options_.perCommand > now) ++held;
    return held;
}

bool SwitchQueue::Push(const Command& command, Millis now) {
    if (Held(now) >= options_.capacity) return false;
    // With 25 ms per command, arrivals at 0, 0 and 10 get turns 0, 25 and 50.
    Millis turn = anyTurn_ ? std::max(now, lastTurn_ + options_.perCommand) : now;
    entries_.push_back({command, turn, false});
    lastTurn_ = turn;
    anyTurn_ = true;
    return true;
}

void SwitchQueue::Run(SimLayout& layout, Origin origin, Millis now) {
    for (Entry& e : entries_) {
        if (e.turn > now) break;
        if (e.done) continue;
        // Automatic offs due by this turn go first, so a late Run still applies them ahead of the
        // command.
        SwitchOffOverdue(layout, origin, e.turn);
        e.done = true;
        const Command& c = e.command;
        layout.SetOutput(c.number, c.thrown, c.on, e.turn, origin);
        if (options_.longestOn == 0) continue;
        // A repeated on keeps the first time, as emplace leaves an existing key alone.
        if (c.on)
            on_.emplace(std::make_pair(c.number, c.thrown), e.turn);
        else
            on_.erase({c.number, c.thrown});
    }
    SwitchOffOverdue(layout, origin, now);
    while (!entries_.empty() && entries_.front().done &&
           entries_.front().turn + options_.perCommand <= now)
        entries_.pop_front();
}

Millis SwitchQueue::NextTurn() const {
    Millis next = 0;
    for (const Entry& e : entries_) {
        if (!e.done) {
            next = e.turn;
            break;
        }
    }
    for (const auto& [output, since] : on_) {
        const Millis off = since + options_.longestOn;
        if (next == 0 || off < next) next = off;
    }
    return next;
}

void SwitchQueue::SwitchOffOverdue(SimLayout& layout, Origin origin, Millis now) {
    for (auto it = on_.begin(); it != on_.end();) {
        const Millis off = it->second + options_.longestOn;
        if (off > now) {
            ++it;
            continue;
        }
        // Stamped with the time the off fell due, which may be earlier than now.
        layout.SetOutput(it->first.first, it->first.second, false, off, origin);
        it = on_.erase(it);
    }
}

void SwitchQueue::Clear() {
    // on_ is left as it is, so outputs already on still get their automatic off.
    std::erase_if(entries_, [](const Entry& e) { return !e.done; });
    // The next command follows the last one that reached the rails.
    anyTurn_ = !entries_.empty();
    if (anyTurn_) lastTurn_ = entries_.back().turn;
}

}  // namespace tamo
