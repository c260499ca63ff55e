// The station emulators of the library, by protocol number of the program's protocol table.
#include <memory>

#include "loconet/loconet_station.h"
#include "m6050/m6050_protocol.h"
#include "p50x/p50x_station.h"
#include "sim/station.h"

namespace tamo {

std::unique_ptr<Station> MakeStation(uint32_t protocol, SimLayout& layout) {
    switch (protocol) {
        case 1: return m6050::MakeM6050Station(layout);
        case 4: return m6050::MakeM6023Station(layout);
        case 16: return std::make_unique<loconet::LoconetStation>(layout);
        case 18: return std::make_unique<P50xStation>(layout);
        default: return nullptr;
    }
}

}  // namespace tamo
