// Clearing the published image for a new channel.
#include "published_image.h"

namespace tamo {

namespace {
template <typename Array>
void ClearAll(Array& values) {
    // The elements are atomics, so each is stored on its own; a reader running alongside can see
    // an array partly cleared.
    for (auto& v : values) v.store(0, std::memory_order_relaxed);
}
}  // namespace

void PublishedImage::Clear() {
    state.store(0, std::memory_order_relaxed);
    ClearAll(turnouts);
    ClearAll(sensorGroups);
    ClearAll(speeds);
    ClearAll(functions);
    ClearAll(locoRead);
    ClearAll(statistics);
    garbage.store(0, std::memory_order_relaxed);
    sent.store(0, std::memory_order_relaxed);
    turnoutsPending.store(0, std::memory_order_relaxed);
    // Zero is even, so ReadRefusal takes it as a finished write and returns serial 0, meaning no
    // refusal yet.
    refusalSequence.store(0, std::memory_order_relaxed);
    refusalObject.store(0, std::memory_order_relaxed);
    refusalNumber.store(0, std::memory_order_relaxed);
    refusalStatus.store(0, std::memory_order_relaxed);
}

// One writer (under the channel's lock); readers on any thread take no lock and try again
// when a write overlapped their read.
void PublishedImage::PublishRefusal(uint32_t serial, uint32_t object, uint32_t number,
                                    uint32_t status) {
    // Serials start at 1: refusal 3 stores 5 while its fields change and 6 once they are complete.
    refusalSequence.store(serial * 2 - 1, std::memory_order_relaxed);
    // Keeps the odd number ahead of the field stores, so a reader that catches a new field also
    // finds the sequence changed and retries.
    std::atomic_thread_fence(std::memory_order_release);
    refusalObject.store(object, std::memory_order_relaxed);
    refusalNumber.store(number, std::memory_order_relaxed);
    refusalStatus.store(status, std::memory_order_relaxed);
    // Pairs with the acquire load in ReadRefusal: whoever sees this even number also sees the
    // fields stored before it.
    refusalSequence.store(serial * 2, std::memory_order_release);
}

uint32_t PublishedImage::ReadRefusal(uint32_t& object, uint32_t& number, uint32_t& status) const {
    for (;;) {
        uint32_t before = refusalSequence.load(std::memory_order_acquire);
        if (before % 2 != 0) continue;
        object = refusalObject.load(std::memory_order_relaxed);
        number = refusalNumber.load(std::memory_order_relaxed);
        status = refusalStatus.load(std::memory_order_relaxed);
        // Keeps the field loads before the second look at the sequence; otherwise a mixed set
        // could pass the check.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (refusalSequence.load(std::memory_order_relaxed) == before) return before / 2;
    }
}

}  // namespace tamo
