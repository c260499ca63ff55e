// A recording driver host for every driver test: keeps each write apart and every byte with the
// time it was written, and counts what the driver reports; the test injects the replies.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/driver.h"

namespace tamo::test {

using Bytes = std::vector<uint8_t>;

struct TimedByte {
    uint8_t byte;
    Millis at;
};

class RecordingHost final : public DriverHost {
  public:
    void Write(std::span<const uint8_t> bytes) override {
        // Drivers that write whole messages get them back apart.
        written.emplace_back(bytes.begin(), bytes.end());
        for (uint8_t b : bytes) stream.push_back({b, clock ? *clock : 0});
    }
    StateImage& Image() override { return *image; }
    void CountMonitoring() override { ++monitoring; }
    void CountGarbage(uint32_t bytes) override { garbage += bytes; }
    void CountSent() override { ++sent; }
    void CountPurged(uint32_t commands) override { purged += commands; }
    void ReportFailure(uint32_t status) override { failures.push_back(status); }
    // A refusal is also a failure, so tests that look only at the statuses see it.
    void ReportRefusal(const Command& command, uint32_t status) override {
        refusals.push_back({command, status});
        failures.push_back(status);
    }
    void ReportDropped(const Command& command) override {
        dropped.push_back(command);
        ++purged;
    }
    void SetLineRate(uint32_t baud) override { rates.push_back(baud); }
    void SetHandshake(bool cts) override { handshakes.push_back(cts); }
    void ReportRestart() override { ++restarts; }
    bool OpenedBefore() const override { return openedBefore; }

    // The writes since the last take, each apart; forgets them.
    std::vector<Bytes> TakeWrites() {
        std::vector<Bytes> out;
        out.swap(written);
        stream.clear();
        return out;
    }
    // The bytes since the last take, run together; forgets them.
    Bytes TakeBytes() {
        Bytes out;
        for (const TimedByte& b : stream) out.push_back(b.byte);
        written.clear();
        stream.clear();
        return out;
    }

    // The time stamped on each byte; none set stamps 0.
    const Millis* clock = nullptr;
    std::vector<Bytes> written;
    std::vector<TimedByte> stream;
    std::vector<uint32_t> rates;
    std::vector<bool> handshakes;  // CTS on or off, as SetHandshake was called
    std::unique_ptr<StateImage> image = std::make_unique<StateImage>();
    uint32_t monitoring = 0;
    uint32_t garbage = 0;
    uint32_t sent = 0;    // commands whose first message went out
    uint32_t purged = 0;  // commands taken that never go out
    uint32_t restarts = 0;
    bool openedBefore = false;  // the channel's line was up before this driver's open
    std::vector<uint32_t> failures;
    struct Refusal {
        Command command;
        uint32_t status;
    };
    std::vector<Refusal> refusals;
    std::vector<Command> dropped;  // also counted in purged
};

}  // namespace tamo::test
