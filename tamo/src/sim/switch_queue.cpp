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
        e.done = true;
        layout.SetOutput(e.command.number, e.command.thrown, e.command.on, e.turn, origin);
    }
    while (!entries_.empty() && entries_.front().done &&
           entries_.front().turn + options_.perCommand <= now)
        entries_.pop_front();
}

Millis SwitchQueue::NextTurn() const {
    for (const Entry& e : entries_)
        if (!e.done) return e.turn;
    return 0;
}

void SwitchQueue::Clear() {
    std::erase_if(entries_, [](const Entry& e) { return !e.done; });
    // The next command follows the last one that reached the rails.
    anyTurn_ = !entries_.empty();
    if (anyTurn_) lastTurn_ = entries_.back().turn;
}

}  // namespace tamo
