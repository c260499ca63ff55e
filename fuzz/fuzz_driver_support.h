// What the fuzz targets of the protocol drivers share: a driver host that keeps what the
// driver writes, a script that turns fuzz input into time, commands and line bytes, the
// command a chunk of four bytes stands for, and a station fed the input in pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/driver.h"
#include "sim/station.h"

namespace tamo::fuzz {

class FuzzHost final : public DriverHost {
  public:
    void Write(std::span<const uint8_t> bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
    }
    StateImage& Image() override { return image; }
    void CountMonitoring() override {}
    void CountGarbage(uint32_t) override {}
    void ReportFailure(uint32_t) override {}
    std::vector<uint8_t> written;
    StateImage image;
};

struct ScriptScale {
    Millis tickUnit = 1;      // one step of time in the input is this many milliseconds
    uint32_t targetUnit = 1;  // a command's target byte times this is its address or number
    Millis settle = 5000;     // time given at the end, so retries and offs run out
};

// Runs the driver through the input: 01 t lets t time steps pass; 02 k a v is a command of kind
// k to target a with value v; 03 starts the close; any other byte begins a run of up to eight
// line bytes (all above 03).
inline void RunDriverScript(Driver& driver, FuzzHost& host, std::span<const uint8_t> in,
                            const ScriptScale& scale) {
    Millis now = 1;
    driver.Start(host, now);
    size_t at = 0;
    while (at < in.size()) {
        uint8_t b = in[at++];
        if (b == 0x01 && at < in.size()) {
            now += static_cast<Millis>(in[at++]) * scale.tickUnit;
            driver.Tick(host, now);
        } else if (b == 0x02 && at + 3 <= in.size()) {
            Command c;
            c.kind = static_cast<Command::Kind>(in[at] % 6);
            c.target = static_cast<uint32_t>(in[at + 1]) * scale.targetUnit;
            c.value = static_cast<int8_t>(in[at + 2]);
            if (c.kind == Command::Kind::LocFunction) c.value &= 0x1F;
            if (c.kind == Command::Kind::Turnout) c.value &= 3;
            at += 3;
            if (c.target == 0 &&
                (c.kind == Command::Kind::Turnout || c.kind == Command::Kind::EnableSensorGroup))
                c.target = 1;
            if (driver.Validate(c) == 0 && driver.CanAcceptLane(LaneOf(c.kind)))
                driver.Execute(host, c, now);
        } else if (b == 0x03) {
            driver.BeginClose(host, now);
        } else {
            size_t n = 1;
            while (at + n - 1 < in.size() && n < 8 && in[at + n - 1] > 0x03) ++n;
            driver.Receive(host, in.subspan(at - 1, n), now);
            at += n - 1;
        }
    }
    driver.Tick(host, now + scale.settle);
}

// The command a chunk of four bytes stands for: the first picks the kind, the next two make a
// target below targetLimit, the last is the value. With withExtra the value is also the extra
// (a turnout's on-time) when the third byte is even.
inline Command ChunkCommand(std::span<const uint8_t> c, uint32_t targetLimit, bool withExtra) {
    Command command;
    command.kind = static_cast<Command::Kind>(c[0] % 6);
    command.target = static_cast<uint32_t>(c[1] | (c[2] << 8)) % targetLimit;
    command.value = static_cast<int8_t>(c[3]);
    if (withExtra) command.extra = c[2] & 1 ? 0 : c[3];
    return command;
}

// The station takes the input as if the PC sent it, in pieces of `piece` bytes; each piece's
// first byte lets up to 63 ms pass before the station's next wake-up. Its output stays for the
// caller.
inline void FeedStation(Station& station, std::span<const uint8_t> in, size_t piece) {
    Millis now = 1;
    for (size_t i = 0; i < in.size(); i += piece) {
        station.Receive(in.subspan(i, std::min(piece, in.size() - i)), now);
        now = station.Tick(now + (in[i] & 0x3F));
    }
}

}  // namespace tamo::fuzz
