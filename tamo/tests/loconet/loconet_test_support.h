// A recording stand-in for the channel: keeps what the driver writes, echoes only when told,
// and drives the driver with a made-up clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/driver.h"
#include "driver_commands.h"
#include "driver_harness.h"
#include "loconet/loconet_driver.h"
#include "loconet/loconet_messages.h"
#include "recording_host.h"

namespace tamo::loconet::test {

using tamo::test::ApplyToImage;
using tamo::test::Bytes;
using tamo::test::Functions;
using tamo::test::RecordingHost;
using tamo::test::SensorGroup;
using tamo::test::Speed;
using tamo::test::Turnout;

inline Bytes ToBytes(const Frame& f) {
    return Bytes(f.bytes.begin(), f.bytes.begin() + f.size);
}
inline Bytes Wire(const Message& m) {
    return ToBytes(Encode(m));
}

class Harness : public tamo::test::DriverHarness<LoconetDriver> {
  public:
    explicit Harness(DriverOptions options = {}) : DriverHarness(options) {}

    using DriverHarness::Feed;
    void Feed(const Message& m) { Feed(Wire(m)); }
    // Sends back the last message written, as the net does.
    void Echo() {
        ASSERT_FALSE(host.written.empty());
        Feed(host.written.back());
    }
    // Opens: the slot read at open, its echo, the station's answer with the track status.
    void Open(uint8_t track = 0x07) {
        Start();
        Echo();
        Feed(SlotData{false, 1, 0x00, 0, 0, 0, track, 0, 0, 0});
        ASSERT_EQ(driver.State(), OpenState::Ready);
        Sent();
    }
};

// Open, with the sensor interrogation of the open over: from here it is out of the way.
inline Harness OpenQuiet(DriverOptions o = {}) {
    Harness h(o);
    h.Open();
    for (size_t i = 0; i < kInterrogationSteps; ++i) {
        h.Advance(i == 0 ? 0 : 500);
        h.Sent();
        h.Echo();
        h.Advance(20);
    }
    h.Sent();
    return h;
}

}  // namespace tamo::loconet::test
