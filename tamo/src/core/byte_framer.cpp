// Cutting a byte stream into messages.
#include "byte_framer.h"

#include <algorithm>

namespace tamo {

void ByteFramer::Push(std::span<const uint8_t> bytes, Millis now) {
    if (bytes.empty()) return;
    // Set only when bytes arrive in an empty buffer; bytes left behind a cut message keep the
    // earlier time.
    if (buffer_.empty()) firstAt_ = now;
    lastAt_ = now;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void ByteFramer::Drop(DriverHost& host, size_t count) {
    count = std::min(count, buffer_.size());
    if (count == 0) return;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
    host.CountGarbage(static_cast<uint32_t>(count));
    dropped_ += count;
    // A run of drops ends only when Next cuts a whole message: three bad bytes before one add 3 to
    // dropped_ but 1 to faults_.
    if (!dropping_) ++faults_;
    dropping_ = true;
    if (buffer_.empty()) firstAt_ = 0;
}

void ByteFramer::DropAll(DriverHost& host) {
    Drop(host, buffer_.size());
}

std::vector<uint8_t> ByteFramer::TakeAll() {
    std::vector<uint8_t> out;
    // The swap leaves buffer_ empty; dropping_ stays as it was, so a run of drops can continue
    // across this call.
    out.swap(buffer_);
    firstAt_ = 0;
    return out;
}

std::optional<std::vector<uint8_t>> ByteFramer::Next(DriverHost& host, const Measure& measure) {
    while (!buffer_.empty()) {
        FrameCut cut = measure(buffer_);
        if (cut.scan == FrameCut::Scan::NeedMore) return std::nullopt;
        // A zero length would loop without progress and one past the buffer would read beyond its
        // end, so both count as Bad.
        if (cut.scan == FrameCut::Scan::Bad || cut.length == 0 || cut.length > buffer_.size()) {
            Drop(host, 1);
            continue;
        }
        std::vector<uint8_t> message(buffer_.begin(),
                                     buffer_.begin() + static_cast<std::ptrdiff_t>(cut.length));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(cut.length));
        if (buffer_.empty()) firstAt_ = 0;
        dropping_ = false;
        ++messages_;
        return message;
    }
    return std::nullopt;
}

}  // namespace tamo
