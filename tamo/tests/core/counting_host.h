// A driver host for the machinery's tests: keeps each write apart and counts what the
// machinery reports (sent, purged, monitoring, garbage, failures).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/driver.h"

namespace tamo::test {

class CountingHost final : public DriverHost {
  public:
    void Write(std::span<const uint8_t> bytes) override {
        writes.emplace_back(bytes.begin(), bytes.end());
    }
    StateImage& Image() override { return image; }
    void CountMonitoring() override { ++monitoring; }
    void CountGarbage(uint32_t bytes) override { garbage += bytes; }
    void ReportFailure(uint32_t status) override { failures.push_back(status); }
    void CountSent() override { ++sent; }
    void CountPurged(uint32_t commands) override { purged += commands; }

    // The writes since the last call.
    std::vector<std::vector<uint8_t>> Take() {
        std::vector<std::vector<uint8_t>> out;
        out.swap(writes);
        return out;
    }

    std::vector<std::vector<uint8_t>> writes;
    StateImage image;
    uint32_t monitoring = 0;
    uint32_t garbage = 0;
    uint32_t sent = 0;
    uint32_t purged = 0;
    std::vector<uint32_t> failures;
};

}  // namespace tamo::test
