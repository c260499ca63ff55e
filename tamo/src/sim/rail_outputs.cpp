/*
 * Turns the on and off commands at the rails into finished pulses. Switch notes the time an output
 * goes on, and both an off and AllOff pass through End, which takes the output out of on_ and into
 * the history and totals.
 */
#include "rail_outputs.h"

#include <algorithm>

namespace tamo {

void RailOutputs::Switch(uint32_t number, bool thrown, bool on, Millis at) {
    auto output = on_.find(Key(number, thrown));
    if (on) {
        if (output == on_.end()) on_.emplace(Key(number, thrown), at);
        totals_.mostOnAtOnce = std::max(totals_.mostOnAtOnce, OnNow());
        return;
    }
    if (output == on_.end()) {
        ++totals_.offWithoutOn;
        return;
    }
    End(output, at);
}

void RailOutputs::End(std::map<uint64_t, Millis>::iterator output, Millis at) {
    Pulse pulse;
    // Undoes Key: turnout 5 thrown has key 11, and 11 >> 1 is 5 with low bit 1.
    pulse.number = static_cast<uint32_t>(output->first >> 1);
    pulse.thrown = (output->first & 1) != 0;
    pulse.on = output->second;
    // An off stamped before its on counts as length 0.
    pulse.off = std::max(at, output->second);
    on_.erase(output);
    ++totals_.pulses;
    if (pulse.Length() >= totals_.longestOn) {
        totals_.longestOn = pulse.Length();
        totals_.longestOnNumber = pulse.number;
    }
    history_.push_back(pulse);
    while (history_.size() > kHistoryLimit) history_.pop_front();
}

void RailOutputs::AllOff(Millis at) {
    while (!on_.empty()) End(on_.begin(), at);
}

Millis RailOutputs::LongestOn(Millis now) const {
    Millis longest = totals_.longestOn;
    for (const auto& [key, since] : on_) longest = std::max(longest, now > since ? now - since : 0);
    return longest;
}

void RailOutputs::ResetStatistics() {
    totals_ = Statistics{};
    // Outputs still on count towards the new peak at once.
    totals_.mostOnAtOnce = OnNow();
    history_.clear();
}

}  // namespace tamo
