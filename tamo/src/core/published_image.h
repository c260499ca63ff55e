// The copy of a channel's state image and statistics that queries read without a lock, so a
// full idle pass of queries costs a few microseconds. Written under the channel's lock only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "state_image.h"

namespace tamo {

inline constexpr uint32_t kStatisticCount = 7;

struct PublishedImage {
    std::atomic<uint32_t> state{0};
    std::array<std::atomic<uint8_t>, kMaxTurnouts + 1> turnouts{};
    std::array<std::atomic<uint8_t>, kMaxSensorGroups + 1> sensorGroups{};
    std::array<std::atomic<int32_t>, kMaxLocoAddress + 1> speeds{};
    std::array<std::atomic<uint32_t>, kMaxLocoAddress + 1> functions{};
    std::array<std::atomic<uint8_t>, kMaxLocoAddress + 1> locoRead{};
    // Statistics 1..7 at index 0..6 (see TamoQueryStatistics).
    std::array<std::atomic<uint32_t>, kStatisticCount> statistics{};
    // Bytes the driver dropped as belonging to no message (not one of the seven).
    std::atomic<uint64_t> garbage{0};
    // Accepted commands that went out, monitoring polls included (not one of the seven).
    std::atomic<uint64_t> sent{0};

    // Turnout commands accepted whose bytes are not yet on the wire.
    std::atomic<uint32_t> turnoutsPending{0};
    // The newest refusal, written as a sequence: refusalSequence is odd while it is written and
    // twice the refusal's serial number after.
    std::atomic<uint32_t> refusalSequence{0};
    std::atomic<uint32_t> refusalObject{0};
    std::atomic<uint32_t> refusalNumber{0};
    std::atomic<uint32_t> refusalStatus{0};

    void Clear();
    void PublishRefusal(uint32_t serial, uint32_t object, uint32_t number, uint32_t status);
    // The newest refusal's serial number (0: none yet), with its fields.
    uint32_t ReadRefusal(uint32_t& object, uint32_t& number, uint32_t& status) const;
    void Add(uint32_t statistic, uint32_t amount = 1) {
        statistics[statistic - 1].fetch_add(amount, std::memory_order_relaxed);
    }
    uint32_t Statistic(uint32_t statistic) const {
        return statistics[statistic - 1].load(std::memory_order_relaxed);
    }
};

// Statistic numbers.
enum Statistic : uint32_t {
    kAccepted = 1,
    kMonitoring = 2,
    kDiscarded = 3,
    kHighWater = 4,
    kPurged = 5,
    kBytesWritten = 6,
    kBytesRead = 7,
};

}  // namespace tamo
