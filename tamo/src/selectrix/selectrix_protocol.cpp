// Selectrix's driver and station for the protocol table.
#include "selectrix/selectrix_protocol.h"

#include "selectrix/selectrix_driver.h"
#include "selectrix/selectrix_station.h"

namespace tamo::selectrix {

DriverChoice MakeSelectrixDriver(DeviceKind device) {
    (void)device;  // every interface of this protocol takes the same line
    LineSettings line;
    line.baud = 9600;
    line.dataBits = 8;
    line.parity = 'N';
    // Two stop bits out: a receiver set for one takes them as well.
    line.stopBits = 2;
    line.ctsHandshake = false;
    // Some level shifters take their supply from the modem lines.
    line.rts = LineSettings::ModemLine::On;
    line.dtr = LineSettings::ModemLine::On;
    DriverOptions options;
    options.reads.charMicros = (BitsPerCharacter(line) * 1000000u + line.baud - 1) / line.baud;
    return {std::make_unique<SelectrixDriver>(options), line};
}

std::unique_ptr<Station> MakeSelectrixStation(SimLayout& layout) {
    return std::make_unique<SelectrixStation>(layout);
}

}  // namespace tamo::selectrix
