// The switches the program shows, read from the station in the background: one request at a
// time, while the line has nothing else to do (the driver decides when), each request telling
// one switch or a few neighbours (an XpressNet nibble tells two).
#pragma once

#include <algorithm>
#include <cstdint>

namespace tamo {

class SwitchReads {
  public:
    // Switches 1..lastSwitch exist; one read tells perRead of them, from a multiple of perRead
    // plus one.
    explicit SwitchReads(uint32_t lastSwitch, uint32_t perRead = 1)
        : lastSwitch_(lastSwitch), perRead_(std::max(perRead, 1u)) {}

    // The program shows first..last now: the reads start again from first.
    void Watch(uint32_t first, uint32_t last) {
        first = std::max(first, 1u);
        next_ = (first - 1) / perRead_ * perRead_ + 1;
        last_ = std::min(last, lastSwitch_);
    }
    bool Pending() const { return next_ <= last_; }
    // The first switch the next read tells; the read is off the list then.
    uint32_t Take() {
        uint32_t number = next_;
        next_ += perRead_;
        return number;
    }
    // The station answers no reads: none more.
    void Stop() { next_ = last_ + 1; }

  private:
    uint32_t lastSwitch_;
    uint32_t perRead_;
    uint32_t next_ = 1;
    uint32_t last_ = 0;
};

}  // namespace tamo
