// The Intellibox's factories for the protocol table. MakeP50xDriver is defined with the
// driver.
#include "p50x_protocol.h"

#include "p50x_station.h"

namespace tamo::p50x {

std::unique_ptr<Station> MakeP50xStation(SimLayout& layout) {
    return std::make_unique<P50xStation>(layout);
}

}  // namespace tamo::p50x
