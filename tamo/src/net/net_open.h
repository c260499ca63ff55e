// TamoOpen for a network device name (NET1..NET99): the name looked up in KORVAN.NET, the
// server connected, the transport the URL names put under the protocol's driver.
#pragma once

#include <cstdint>
#include <string>

#include "core/api_internal.h"
#include "net_resolve.h"

namespace tamo::net {

// True for a name of the NETn form, which OpenNetDevice handles.
bool IsNetDeviceName(const char* device);

// Opens the channel; returns the handle, or 0 with TamoErrno and its text set. folder is
// where KORVAN.NET is read (empty: the current directory, where the profile is read);
// resolver looks up the host, at the open and at every reconnect (empty: the system's).
uint32_t OpenNetDevice(const char* device, uint32_t protocol, const ProtocolFactories& factories,
                       const std::string& folder = {}, const Resolver& resolver = {});

}  // namespace tamo::net
