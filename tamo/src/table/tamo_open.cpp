// TamoOpen and TamoQueryDriven: the protocol number looked up in the protocol table, the rest done
// by the core.
#include "core/api_internal.h"
#include "net/net_open.h"
#include "table/protocol_table.h"
#include "tamo.h"

extern "C" uint32_t TamoOpen(const char* device, uint32_t protocol, uint32_t options) {
    (void)options;  // reserved, 0
    const tamo::ProtocolRow* row = tamo::FindProtocol(protocol);
    if (!row) return tamo::OpenDevice(device, protocol, nullptr);
    const tamo::ProtocolFactories factories{row->driver, row->station};
    // NETn: a server named in KORVAN.NET, reached over TCP.
    if (tamo::net::IsNetDeviceName(device))
        return tamo::net::OpenNetDevice(device, protocol, factories);
    return tamo::OpenDevice(device, protocol, &factories);
}

extern "C" int32_t TamoQueryDriven(uint32_t protocol) {
    const tamo::ProtocolRow* row = tamo::FindProtocol(protocol);
    const bool driven =
        row != nullptr && row->driver != nullptr && row->driver(tamo::DeviceKind::Com).driver;
    return driven ? 1 : 0;
}
