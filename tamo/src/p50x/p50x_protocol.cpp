// The Intellibox's factories for the protocol table.
#include "p50x_protocol.h"

#include "p50x_driver.h"
#include "p50x_station.h"

namespace tamo::p50x {

// The driver and the station themselves are declared in namespace tamo.
DriverChoice MakeP50xDriver(DeviceKind device) {
    return tamo::MakeP50xDriver(device);
}

std::unique_ptr<Station> MakeP50xStation(SimLayout& layout) {
    return std::make_unique<P50xStation>(layout);
}

}  // namespace tamo::p50x
