// LocoNet's factories for the protocol table. MakeLoconetDriver is defined with the driver.
#include "loconet/loconet_protocol.h"

#include "loconet/loconet_station.h"

namespace tamo::loconet {

std::unique_ptr<Station> MakeLoconetStation(SimLayout& layout) {
    return std::make_unique<LoconetStation>(layout);
}

}  // namespace tamo::loconet
