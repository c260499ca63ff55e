// A recording stand-in for the channel and a harness that drives the Selectrix driver with a
// made-up clock: it keeps every command written, answers reads only when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/driver.h"
#include "driver_commands.h"
#include "driver_harness.h"
#include "recording_host.h"
#include "selectrix/selectrix_driver.h"
#include "selectrix/selectrix_messages.h"
#include "tamo.h"

namespace tamo::selectrix::test {

using tamo::test::ApplyToImage;
using tamo::test::Bytes;
using tamo::test::Functions;
using tamo::test::RecordingHost;
using tamo::test::SensorGroup;
using tamo::test::Speed;
using tamo::test::Turnout;

inline Bytes WireOf(const PcCommand& c) {
    Wire w = Encode(c);
    return Bytes(w.begin(), w.end());
}

class Harness : public tamo::test::DriverHarness<SelectrixDriver> {
  public:
    explicit Harness(DriverOptions options = {}) : DriverHarness(options) {}

    void Answer(uint8_t byte) { driver.Receive(host, Bytes{byte}, now); }
    void Run(const Command& c) {
        ASSERT_EQ(driver.Validate(c), 0u);
        ApplyToImage(*host.image, c);
        driver.Execute(host, c, now);
    }
    // Opens with the track power on, and looks at nothing sent so far.
    void Open(uint8_t power = kPowerOnValue) {
        bus[kPowerAddress] = power;
        Start();
        ASSERT_EQ(Sent(), std::vector<Bytes>{WireOf(Read{kPowerAddress})});
        served_ = host.written.size();
        Answer(power);
        ASSERT_EQ(driver.State(), OpenState::Ready);
    }
    // A fake interface for whole milliseconds: reads answered from bus (unless mute), writes
    // taken into bus after writeDelay.
    void Serve(Millis ms) {
        for (Millis end = now + ms; now < end;) {
            for (; served_ < host.written.size(); ++served_) {
                const Bytes& b = host.written[served_];
                if (b[0] & kWriteFlag) {
                    delayed_.push_back({now + writeDelay, static_cast<uint8_t>(b[0] & 0x7F), b[1]});
                } else if (!mute) {
                    answers_.push_back(bus[b[0]]);
                }
            }
            for (auto it = delayed_.begin(); it != delayed_.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                bus[it->address] = it->data;
                it = delayed_.erase(it);
            }
            if (!answers_.empty()) {
                Bytes out;
                out.swap(answers_);
                driver.Receive(host, out, now);
            }
            driver.Tick(host, now);
            ++now;
        }
    }
    // The fake interface lets everything written so far go unanswered.
    void Ignore() { served_ = host.written.size(); }
    // The writes to one address among the commands written since the start.
    std::vector<uint8_t> WritesTo(uint8_t address) const {
        std::vector<uint8_t> out;
        for (const Bytes& b : host.written)
            if (b[0] == (kWriteFlag | address)) out.push_back(b[1]);
        return out;
    }
    size_t WritesBelow(uint8_t address) const {
        return static_cast<size_t>(std::count_if(
            host.written.begin(), host.written.end(),
            [&](const Bytes& b) { return (b[0] & kWriteFlag) && (b[0] & 0x7F) < address; }));
    }

    std::array<uint8_t, 128> bus{};
    Millis writeDelay = 0;
    bool mute = false;

  private:
    struct Delayed {
        Millis due;
        uint8_t address;
        uint8_t data;
    };
    size_t served_ = 0;
    Bytes answers_;
    std::vector<Delayed> delayed_;
};

}  // namespace tamo::selectrix::test
