// Device name table and open-failure texts.
#include "device_names.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tamo {

namespace {

// One row of the name table: the prefix picks the kind, and the number after it, shifted by
// pathOffset, completes the device file's path.
struct Prefix {
    std::string_view text;
    DeviceKind kind;
    const char* pathStem;  // nullptr for the simulated station
    uint32_t firstNumber;  // lowest n the name accepts
    // COM names count from 1 but their files from 0: COM1 gives 1 + -1 = 0, so /dev/ttyS0. A
    // firstNumber of 1 keeps that sum from going negative.
    int pathOffset;        // added to n to give the device file's number
};

// Prefixes must be upper case, since SamePrefix folds only the name. None begins another, so the
// order of rows does not matter.
constexpr std::array<Prefix, 6> kPrefixes{{
    {"COM", DeviceKind::Com, "/dev/ttyS", 1, -1},
    {"USB", DeviceKind::Usb, "/dev/ttyUSB", 0, 0},
    {"ACM", DeviceKind::Acm, "/dev/ttyACM", 0, 0},
    {"AMA", DeviceKind::Ama, "/dev/ttyAMA", 0, 0},
    {"PTS", DeviceKind::Pts, "/dev/pts/", 0, 0},
    {"SIM", DeviceKind::Sim, nullptr, 0, 0},
}};

// Folds ASCII letters by hand, so the result does not depend on the locale: "usb0" matches "USB".
bool SamePrefix(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Plain decimal digits, no sign, no leading zero (one spelling per device), bounded.
std::optional<uint32_t> ParseNumber(std::string_view digits) {
    // Five digits reach 99999 at most, so the sum below cannot overflow 32 bits.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    // "0" alone passes, while "00" and "01" are refused.
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    uint32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > kMaxDeviceNumber) return std::nullopt;
    return n;
}

}  // namespace

// The first matching prefix decides: a bad number after it ends the search with nullopt instead of
// trying later rows.
std::optional<DeviceAddress> ParseDeviceName(std::string_view name) {
    if (name.size() > kMaxDeviceNameLength) return std::nullopt;
    for (const Prefix& p : kPrefixes) {
        if (!SamePrefix(name, p.text)) continue;
        std::string_view rest = name.substr(p.text.size());
        DeviceAddress address;
        address.kind = p.kind;
        // A bare SIM keeps the default number 0 and so gives the same address as SIM0.
        if (p.kind == DeviceKind::Sim && rest.empty()) return address;
        auto n = ParseNumber(rest);
        if (!n || *n < p.firstNumber) return std::nullopt;
        address.number = *n;
        if (p.pathStem != nullptr)
            address.path = p.pathStem + std::to_string(static_cast<int64_t>(*n) + p.pathOffset);
        return address;
    }
    return std::nullopt;
}

std::string DescribeOpenError(std::string_view name, const std::string& path, int error,
                              const DeviceAccess& access) {
    std::string head(name);
    // A simulated station has no path, so its text carries the name alone.
    if (!path.empty()) head += " (" + path + ")";
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return head + ": no such device";
        case EACCES:
        case EPERM:
            // DeviceAccessOf fills either group or owner, never both. With neither, as with the
            // default argument, the general advice further down is given.
            if (!access.group.empty())
                return head + ": permission denied; add the user to the group " + access.group +
                       ", which may read and write the device (sudo usermod -aG " + access.group +
                       " $USER), and log in again";
            if (!access.owner.empty())
                return head + ": permission denied; only its owner, " + access.owner +
                       ", may open it, so joining a group would not help. Such a device is "
                       "usually given to a group by a udev rule, for a USB adapter e.g. a line "
                       "in /etc/udev/rules.d/70-korvan.rules: SUBSYSTEM==\"tty\", "
                       "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", "
                       "GROUP=\"dialout\", MODE=\"0660\" (the adapter's numbers as lsusb shows "
                       "them), then plug the adapter in again and add the user to dialout";
            return head +
                   ": permission denied; add the user to the group that may read and "
                   "write the device, usually dialout";
        case EBUSY:
        case EWOULDBLOCK:
            return head + ": held by another program";
        // Negative, so it cannot collide with an errno value, which is positive.
        case kOwnTerminalError:
            return head + ": is the terminal this program runs in";
        default:
            return head + ": cannot be opened (" + std::strerror(error) + ")";
    }
}

namespace {

// Falls back to the uid in digits when the lookup fails or finds no entry; the latter returns 0
// with found left null, hence both tests.
std::string UserName(uid_t uid) {
    // getpwuid_r: the library may run on several threads.
    std::array<char, 4096> buffer{};
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::to_string(uid);
    // The name points into the local buffer; returning a std::string copies it before the buffer
    // goes away.
    return found->pw_name;
}

// Works as UserName does, with the gid in digits as the fallback.
std::string GroupName(gid_t gid) {
    std::array<char, 4096> buffer{};
    struct group entry {};
    struct group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::to_string(gid);
    return found->gr_name;
}

}  // namespace

// An empty path or a failed stat gives both fields empty, which DescribeOpenError takes as access
// unknown.
DeviceAccess DeviceAccessOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
    DeviceAccess access;
    // Joining the group helps only when the group may both read and write the device.
    constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
    // Both bits must be set: mode 0660 names the group, while 0640 or 0600 names the owner.
    if ((st.st_mode & kGroupReadWrite) == kGroupReadWrite)
        access.group = GroupName(st.st_gid);
    else
        access.owner = UserName(st.st_uid);
    return access;
}

}  // namespace tamo
