// A driver on a recording host with its own clock, stepped as the I/O thread steps it; the
// protocols' harnesses add their open and their own ways to feed the driver.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/driver.h"
#include "recording_host.h"

namespace tamo::test {

template <typename DriverType>
class DriverHarness {
  public:
    template <typename Options>
    explicit DriverHarness(Options options) : driver(options) {}

    void Start() { driver.Start(host, now); }
    void Feed(const Bytes& bytes) { driver.Receive(host, bytes, now); }
    void Advance(Millis ms) {
        Millis end = now + ms;
        // Step through every time the driver asks for, as the I/O thread would.
        while (now < end) {
            Millis want = driver.Tick(host, now);
            now = std::min(end, std::max(want, now + 1));
        }
        driver.Tick(host, now);
    }
    void Run(const Command& c) {
        ASSERT_EQ(driver.Validate(c), 0u);
        driver.Execute(host, c, now);
    }
    // The writes since the last call.
    std::vector<Bytes> Sent() {
        std::vector<Bytes> out(host.written.begin() + static_cast<ptrdiff_t>(seen_),
                               host.written.end());
        seen_ = host.written.size();
        return out;
    }

    DriverType driver;
    RecordingHost host;
    Millis now = 1000;

  private:
    size_t seen_ = 0;
};

}  // namespace tamo::test
