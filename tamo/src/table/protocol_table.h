// The protocols the library speaks: one row per protocol number of the program's protocol
// table. The library's open, the SIM device, the station tool, the fuzzers and the tests find
// a protocol here and nowhere else.
#pragma once

#include <cstdint>
#include <span>

#include "core/driver.h"
#include "sim/station.h"

namespace tamo {

struct ProtocolRow {
    uint32_t number;         // the protocol number TamoOpen takes
    const char* name;        // as the program's protocol table names it
    char letter;             // its letter in device names ("PTS3:U") and for korvan-station
    DriverFactory driver;    // the driver and its line settings for each kind of device
    StationFactory station;  // the emulated station for SIM, nullptr where there is none
};

// Every row, in protocol-number order.
std::span<const ProtocolRow> Protocols();
// The row of a protocol number or of a letter (either case), nullptr when there is none.
const ProtocolRow* FindProtocol(uint32_t number);
const ProtocolRow* FindProtocolByLetter(char letter);

}  // namespace tamo
