// What the library's tests reach below the Tamo* calls: a channel on a transport and driver
// made by the test, behind an ordinary handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "channel.h"
#include "driver.h"
#include "sim/station.h"
#include "transport.h"

namespace tamo {

inline constexpr uint32_t kMaxChannels = 16;

// Runs the open of TamoOpen from the transport on: starts the channel, waits for the driver.
// Returns the handle, or 0 with TamoErrno and its text set (name starts the text).
// factories give the channel its way back after a restart or a lost line (none: no way back).
uint32_t OpenChannel(const std::string& name, std::unique_ptr<Transport> transport,
                     std::unique_ptr<Driver> driver, const ChannelLimits& limits,
                     ChannelFactories factories = {});

// The counts of an open channel at one moment (accepted = sent + purged + queued); zeros for
// a bad handle.
ChannelCounts CountsOf(uint32_t channel);
// Fresh drivers the channel started after a restart or a lost line; 0 for a bad handle.
uint32_t ReopensOf(uint32_t channel);

// How the library reaches one protocol: its driver, and its emulated station for SIM (nullptr
// where the library has none). The protocol table above the core supplies them.
struct ProtocolFactories {
    DriverFactory driver = nullptr;
    StationFactory station = nullptr;
};

// The whole of TamoOpen once the protocol is looked up: the device name checked, the line or
// the simulated station opened, the channel started. factories is nullptr for a protocol the
// library does not speak. Returns the handle, or 0 with TamoErrno and its text set.
uint32_t OpenDevice(const char* device, uint32_t protocol, const ProtocolFactories* factories);

// Sets TamoErrno and its text for an open that failed before it had a channel (the network
// devices' open, above the core); returns 0, the handle of a failed open.
uint32_t OpenFailed(uint32_t number, std::string detail);
// Changes with every TamoCancelOpen: an open that takes steps of its own before OpenChannel
// (a network connect) ends when it differs from the value it took first.
uint32_t CancelGeneration();

// Bytes of garbage the driver of an open channel dropped; 0 for a bad handle.
uint64_t GarbageCount(uint32_t channel);
// Commands of an open channel that went out (monitoring polls included): with the purged and
// the still queued they make up the accepted ones. 0 for a bad handle.
uint64_t SentCount(uint32_t channel);

}  // namespace tamo
