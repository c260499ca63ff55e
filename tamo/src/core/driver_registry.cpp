// The protocol drivers of the library, by protocol number of the program's protocol table.
#include "driver.h"
#include "loconet/loconet_driver.h"
#include "p50x/p50x_driver.h"
#include "xpressnet/xpressnet_protocol.h"

namespace tamo {

DriverChoice MakeDriver(uint32_t protocol, DeviceKind device) {
    (void)device;
    switch (protocol) {
        // One case per protocol, each returning its folder's driver and line settings.
        case 2: return xpressnet::MakeXpressnetDriver(device);
        case 16: return loconet::MakeLoconetDriver(device);
        case 18: return MakeP50xDriver(device);
        default:
            return {};
    }
}

}  // namespace tamo
