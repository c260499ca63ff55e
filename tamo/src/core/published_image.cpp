// Clearing the published image for a new channel.
#include "published_image.h"

namespace tamo {

namespace {
template <typename Array>
void ClearAll(Array& values) {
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
}

}  // namespace tamo
