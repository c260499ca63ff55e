// A recording stand-in for the channel: keeps what the driver writes and the rates it sets,
// injects what the station would say, and drives the driver with a made-up clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/driver.h"
#include "driver_commands.h"
#include "driver_harness.h"
#include "recording_host.h"
#include "xpressnet/xpressnet_driver.h"
#include "xpressnet/xpressnet_messages.h"

namespace tamo::xpressnet::test {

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
inline Bytes Prefixed(const Message& m, uint8_t prefix = kPrefixAnswer) {
    WireBytes w = OnWire(Encode(m), true, prefix);
    return Bytes(w.bytes.begin(), w.bytes.begin() + w.size);
}

inline DriverOptions OptionsFor(DeviceKind device) {
    DriverOptions o;
    o.probe = ProbeOrder(device);
    return o;
}

class Harness : public tamo::test::DriverHarness<XpressnetDriver> {
  public:
    explicit Harness(DriverOptions options = OptionsFor(DeviceKind::Com))
        : DriverHarness(std::move(options)) {}

    using DriverHarness::Feed;
    void Feed(const Message& m) { Feed(Wire(m)); }
    // Opens at the first rate: the status request, the station's answer.
    void Open(uint8_t status = 0) {
        Start();
        Feed(StatusReply{status});
        ASSERT_EQ(driver.State(), OpenState::Ready);
        Sent();
    }
};

inline const Bytes kSent = {0x01, 0x04, 0x05};

}  // namespace tamo::xpressnet::test
