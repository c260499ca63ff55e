// A recording stand-in for the channel for the 6050 driver: every byte written with the time it
// was written, the interface's answers injected by the test, a made-up clock.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/driver.h"
#include "driver_commands.h"
#include "m6050/m6050_driver.h"
#include "m6050/m6050_messages.h"
#include "recording_host.h"
#include "tamo.h"

namespace tamo::m6050::test {

using tamo::test::ApplyToImage;
using tamo::test::Bytes;
using tamo::test::Functions;
using tamo::test::RecordingHost;
using tamo::test::SensorGroup;
using tamo::test::Speed;
using tamo::test::TimedByte;
using tamo::test::Turnout;

// The commands in a byte stream, each with the time of its first byte.
struct TimedCommand {
    Bytes bytes;
    Millis at;
};
inline std::vector<TimedCommand> Split(const std::vector<TimedByte>& stream) {
    std::vector<TimedCommand> out;
    for (size_t i = 0; i < stream.size();) {
        size_t length = std::max<size_t>(1, CommandLength(stream[i].byte));
        TimedCommand c{{}, stream[i].at};
        for (size_t k = 0; k < length && i < stream.size(); ++k, ++i)
            c.bytes.push_back(stream[i].byte);
        out.push_back(c);
    }
    return out;
}
inline Bytes WireOf(const Message& m) {
    Wire w = Encode(m);
    return Bytes(w.bytes.begin(), w.bytes.begin() + w.size);
}

// Options for tests that look at the bytes of the controls alone: no keep-alive reads in
// between (those have tests of their own).
inline DriverOptions Quiet(DriverOptions o = {}) {
    o.keepAlive = 0;
    return o;
}

// The driver on a recording host, as the channel runs it: the image updated at each control,
// commands handed over one by one while the driver can take them, Tick at the times it asks.
class Harness {
  public:
    explicit Harness(DriverOptions options = Quiet()) : driver(options) { host.clock = &now; }

    void Start() { driver.Start(host, now); }
    void Feed(const Bytes& bytes) { driver.Receive(host, bytes, now); }
    // Opens: the reset mode, the read of module 1 and its answer.
    void Open(const Bytes& answer = {0x00, 0x00}) {
        Start();
        Advance(150);
        ASSERT_EQ(Sent().size(), 2u);
        Feed(answer);
        ASSERT_EQ(driver.State(), OpenState::Ready);
    }
    void Submit(const Command& c) {
        ASSERT_EQ(driver.Validate(c), 0u);
        ApplyToImage(*host.image, c);
        // As the channel's queue: Stop first, a newer command replaces one for the same target.
        auto older = std::find_if(queue.begin(), queue.end(),
                                  [&](const Command& q) { return Supersedes(q, c); });
        if (c.kind == Command::Kind::Stop)
            queue.insert(queue.begin(), c);
        else if (older != queue.end())
            *older = c;
        else
            queue.push_back(c);
        Hand();
    }
    void Hand() {
        while (!queue.empty() && driver.CanAccept()) {
            Command c = queue.front();
            queue.erase(queue.begin());
            driver.Execute(host, c, now);
        }
    }
    void Advance(Millis ms) {
        Millis end = now + ms;
        while (now < end) {
            Hand();
            Millis want = driver.Tick(host, now);
            Hand();
            now = std::min(end, std::max(want, now + 1));
        }
        Hand();
        driver.Tick(host, now);
        Hand();
    }
    // Commands written since the last call.
    std::vector<TimedCommand> Sent() {
        std::vector<TimedByte> fresh(host.stream.begin() + static_cast<ptrdiff_t>(seen_),
                                     host.stream.end());
        seen_ = host.stream.size();
        return Split(fresh);
    }
    static std::vector<Bytes> BytesOf(const std::vector<TimedCommand>& commands) {
        std::vector<Bytes> out;
        out.reserve(commands.size());
        for (const TimedCommand& c : commands) out.push_back(c.bytes);
        return out;
    }

    M6050Driver driver;
    RecordingHost host;
    Millis now = 1000;
    std::vector<Command> queue;

  private:
    size_t seen_ = 0;
};

inline Command GoCommand() {
    return {Command::Kind::Go, 0, 0, 0};
}
inline Command StopCommand() {
    return {Command::Kind::Stop, 0, 0, 0};
}

}  // namespace tamo::m6050::test
