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

// Who may open a device file: the group when it may read and write the device (the group a
// user can join), else the owner alone; both empty when the file cannot be looked at.
struct DeviceAccess {
    std::string group;
    std::string owner;
};

// The text for a device that could not be opened: which device, and why, from the errno of
// the failing step; for a permission denied, what would let the user in.
std::string DescribeOpenError(std::string_view name, const std::string& path, int error,
                              const DeviceAccess& access = {});

DeviceAccess DeviceAccessOf(const std::string& path);

}  // namespace tamo
