// The station emulators of the library, by protocol number of the program's protocol table.
#include <memory>

#include "loconet/loconet_station.h"
#include "p50x/p50x_station.h"
#include "sim/station.h"
#include "xpressnet/xpressnet_protocol.h"

namespace tamo {

std::unique_ptr<Station> MakeStation(uint32_t protocol, SimLayout& layout) {
    switch (protocol) {
        case 2: return xpressnet::MakeXpressnetStation(layout);
        case 16: return std::make_unique<loconet::LoconetStation>(layout);
        case 18: return std::make_unique<P50xStation>(layout);
        default: return nullptr;
    }
}

}  // namespace tamo
