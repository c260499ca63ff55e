// Cutting a byte stream into a protocol's messages: bytes are kept until the protocol's
// measure says a whole message is at the front; bytes that cannot start one are dropped one
// at a time (resynchronisation) and counted, as garbage on the host and as faults here.
//
// The measure is the protocol's pure framing function, given the bytes waiting (never empty):
// NeedMore, Complete with the message's length, or Bad when the first byte cannot begin
// what is expected. No I/O and no clock; runs on the channel's I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "driver.h"

namespace tamo {

struct FrameCut {
    enum class Scan : uint8_t { NeedMore, Complete, Bad };
    Scan scan = Scan::NeedMore;
    size_t length = 0;  // with Complete
};

class ByteFramer {
  public:
    using Measure = std::function<FrameCut(std::span<const uint8_t> waiting)>;

    // Bytes from the line; now is kept as the time of the first and last byte waiting.
    void Push(std::span<const uint8_t> bytes, Millis now);
    // The next whole message by measure, dropping (and counting) what cannot begin one;
    // nullopt when more bytes are needed or nothing waits.
    std::optional<std::vector<uint8_t>> Next(DriverHost& host, const Measure& measure);
    // Drops everything waiting as garbage (a tail of noise, a line out of step).
    void DropAll(DriverHost& host);
    // Drops count bytes from the front as garbage.
    void Drop(DriverHost& host, size_t count);
    // Takes everything waiting without counting it (a hand-shake reads bytes as they are).
    std::vector<uint8_t> TakeAll();

    std::span<const uint8_t> Waiting() const { return buffer_; }
    bool Empty() const { return buffer_.empty(); }
    size_t Size() const { return buffer_.size(); }
    Millis FirstByteAt() const { return firstAt_; }  // 0 while nothing waits
    Millis LastByteAt() const { return lastAt_; }

    // Counts since construction.
    uint64_t DroppedBytes() const { return dropped_; }
    // Runs of dropped bytes: each resynchronisation counts once.
    uint64_t Faults() const { return faults_; }
    uint64_t Messages() const { return messages_; }

  private:
    std::vector<uint8_t> buffer_;
    Millis firstAt_ = 0;
    Millis lastAt_ = 0;
    uint64_t dropped_ = 0;
    uint64_t faults_ = 0;
    uint64_t messages_ = 0;
    bool dropping_ = false;  // the last thing done was a drop: a further one is the same fault
};

}  // namespace tamo
