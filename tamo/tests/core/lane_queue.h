// The channel's queue as a driver test needs it: commands in lanes (power, sensor groups,
// locomotives, turnouts), each handed over while the driver takes its lane; a newer command for the
// same target replaces a queued one; a Stop goes first and drops the turnouts still queued.
// The image is written at each command, as the channel does before the driver sees it.
#pragma once

#include <algorithm>
#include <array>
#include <deque>
#include <vector>

#include "core/driver.h"
#include "driver_commands.h"

namespace tamo::test {

class LaneQueue {
  public:
    void Submit(StateImage& image, const Command& c) {
        ApplyToImage(image, c);
        std::deque<Command>& lane = lanes_[static_cast<size_t>(LaneOf(c.kind))];
        if (c.kind == Command::Kind::Stop) {
            lane.clear();
            auto& turnouts = lanes_[static_cast<size_t>(Lane::Turnout)];
            droppedHere.insert(droppedHere.end(), turnouts.begin(), turnouts.end());
            turnouts.clear();
        }
        auto older = std::find_if(lane.begin(), lane.end(),
                                  [&](const Command& q) { return Supersedes(q, c); });
        if (older != lane.end())
            *older = c;
        else
            lane.push_back(c);
    }
    // Hands over what the driver takes now, lane by lane.
    void Hand(Driver& driver, DriverHost& host, Millis now) {
        for (size_t i = 0; i < kLaneCount; ++i) {
            std::deque<Command>& lane = lanes_[i];
            while (!lane.empty() && driver.CanAcceptLane(static_cast<Lane>(i))) {
                Command c = lane.front();
                lane.pop_front();
                driver.Execute(host, c, now);
            }
        }
    }
    size_t Queued(Lane lane) const { return lanes_[static_cast<size_t>(lane)].size(); }
    bool Empty() const {
        return std::all_of(lanes_.begin(), lanes_.end(), [](const auto& l) { return l.empty(); });
    }

    std::vector<Command> droppedHere;  // turnouts dropped from the queue at a Stop

  private:
    std::array<std::deque<Command>, kLaneCount> lanes_;
};

}  // namespace tamo::test
