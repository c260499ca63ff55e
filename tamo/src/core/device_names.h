// The fixed table from the device names the program uses (COM1, USB0, SIM...) to transports,
// and the texts that say why a device could not be opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "driver.h"

namespace tamo {

struct DeviceAddress {
    DeviceKind kind = DeviceKind::Sim;
    uint32_t number = 0;  // the n of the name; 0 for a bare SIM
    std::string path;     // the device file; empty for SIM
};

// Longest device name the program keeps (its settings field holds 9 characters).
inline constexpr size_t kMaxDeviceNameLength = 9;
// Highest n accepted after a prefix; keeps the number parse bounded.
inline constexpr uint32_t kMaxDeviceNumber = 99999;

// Maps a name of the table to its device; nullopt for any other name. Only the table's
// prefixes followed by a plain decimal number are accepted, so no name reaches the file
// system as a path of its own.
std::optional<DeviceAddress> ParseDeviceName(std::string_view name);

// Not an errno: the device is the terminal the program itself runs in.
inline constexpr int kOwnTerminalError = -1;

// The text for a device that could not be opened: which device, and why, from the errno of
// the failing step. group is the name of the group owning the device file, or empty.
std::string DescribeOpenError(std::string_view name, const std::string& path, int error,
                              std::string_view group);

// Name of the group that owns a device file (the group a user must join), or empty.
std::string DeviceGroupName(const std::string& path);

}  // namespace tamo
