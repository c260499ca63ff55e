// The protocol drivers of the library, by protocol number of the program's protocol table.
#include "driver.h"

namespace tamo {

DriverChoice MakeDriver(uint32_t protocol, DeviceKind device) {
    (void)device;
    switch (protocol) {
        // One case per protocol, each returning its folder's driver and line settings.
        default:
            return {};
    }
}

}  // namespace tamo
