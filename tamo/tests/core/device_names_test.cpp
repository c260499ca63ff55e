// The device name table and the texts of open failures.
#include "core/device_names.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tamo.h"

namespace tamo {
namespace {

// Checks how a device name becomes a device kind and path, and how a failed open becomes a number
// and a readable text. The first tests call the helpers directly: name to path, errno and access
// rights to text, file mode to access rights. The later ones go through TamoOpen, which returns 0
// on failure and leaves the reason in TamoErrno for TamoQueryErrorText to put into words. For
// TAMO_E_NOT_AVAILABLE that text belongs to the last failed open, so it is read before the next
// one.
struct NameCase {
    const char* name;
    DeviceKind kind;
    const char* path;
};

// COM counts from 1 but ttyS from 0, so COM10 becomes /dev/ttyS9, while USB12 keeps its number.
// SIM has no device file, hence the empty path.
TEST(DeviceNames, TableMapsEachPrefix) {
    const NameCase cases[] = {
        {"COM1", DeviceKind::Com, "/dev/ttyS0"},
        {"COM10", DeviceKind::Com, "/dev/ttyS9"},
        {"COM200", DeviceKind::Com, "/dev/ttyS199"},
        {"USB0", DeviceKind::Usb, "/dev/ttyUSB0"},
        {"USB12", DeviceKind::Usb, "/dev/ttyUSB12"},
        {"ACM0", DeviceKind::Acm, "/dev/ttyACM0"},
        {"AMA3", DeviceKind::Ama, "/dev/ttyAMA3"},
        {"PTS7", DeviceKind::Pts, "/dev/pts/7"},
        {"PTS999", DeviceKind::Pts, "/dev/pts/999"},
        {"SIM", DeviceKind::Sim, ""},
        {"SIM2", DeviceKind::Sim, ""},
        {"com2", DeviceKind::Com, "/dev/ttyS1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto address = ParseDeviceName(c.name);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->kind, c.kind);
        EXPECT_EQ(address->path, c.path);
    }
}

// The whole name must match, without spaces, signs, leading zeros or trailing characters.
// COM4294967297 is 2^32 + 1 and would pass as COM1 if the number wrapped at 32 bits.
TEST(DeviceNames, AnythingElseIsNotADevice) {
    for (const char* name :
         {"",           "COM",     "COM0",      "COM01", "COM-1", "COM+1",      "COM1 ",
          " COM1",      "COM1x",   "COM999999", "USB",   "TTY0",  "LPT1",       "ttyS0",
          "/dev/ttyS0", "PTS../0", "PTS0/../x", "SIMX",  "SIM 1", "ACM1234567", "COM4294967297"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ParseDeviceName(name).has_value());
    }
}

struct ErrorCase {
    int error;
    DeviceAccess access;
    const char* text;
};

TEST(DeviceNames, OpenErrorSaysWhy) {
    const char* udevHint =
        "USB0 (/dev/ttyUSB0): permission denied; only its owner, root, may open it, so joining a "
        "group would not help. Such a device is usually given to a group by a udev rule, for a "
        "USB adapter e.g. a line in /etc/udev/rules.d/70-korvan.rules: SUBSYSTEM==\"tty\", "
        "ATTRS{idVendor}==\"0403\", ATTRS{idProduct}==\"6001\", GROUP=\"dialout\", "
        "MODE=\"0660\" (the adapter's numbers as lsusb shows them), then plug the adapter in "
        "again and add the user to dialout";
    // On a denied permission the advice follows the access: a named group is one to join, an owner
    // alone calls for a udev rule, and neither leaves the usual group as a suggestion. An errno
    // without wording of its own, such as EIO, gets the system's description.
    const ErrorCase cases[] = {
        {ENOENT, {}, "USB0 (/dev/ttyUSB0): no such device"},
        {ENODEV, {}, "USB0 (/dev/ttyUSB0): no such device"},
        {ENXIO, {}, "USB0 (/dev/ttyUSB0): no such device"},
        {EACCES,
         {"dialout", ""},
         "USB0 (/dev/ttyUSB0): permission denied; add the user to the group dialout, which may "
         "read and write the device (sudo usermod -aG dialout $USER), and log in again"},
        {EPERM,
         {"uucp", ""},
         "USB0 (/dev/ttyUSB0): permission denied; add the user to the group uucp, which may read "
         "and write the device (sudo usermod -aG uucp $USER), and log in again"},
        {EACCES, {"", "root"}, udevHint},
        {EACCES,
         {},
         "USB0 (/dev/ttyUSB0): permission denied; add the user to the group that may read and "
         "write the device, usually dialout"},
        {EBUSY, {}, "USB0 (/dev/ttyUSB0): held by another program"},
        {EWOULDBLOCK, {}, "USB0 (/dev/ttyUSB0): held by another program"},
        {EIO, {}, "USB0 (/dev/ttyUSB0): cannot be opened (Input/output error)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(DescribeOpenError("USB0", "/dev/ttyUSB0", c.error, c.access), c.text);
    }
}

// The group is named only when it may read and write the device; else its owner.
TEST(DeviceNames, AccessOfADeviceFile) {
    char path[] = "/tmp/korvan-device-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(path, &st), 0);
    const struct group* own = getgrgid(st.st_gid);
    const struct passwd* owner = getpwuid(st.st_uid);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(owner, nullptr);
    // Copied, because getgrgid and getpwuid return static storage that a later lookup may
    // overwrite.
    const std::string groupName = own->gr_name;
    const std::string ownerName = owner->pw_name;
    struct ModeCase {
        mode_t mode;
        bool groupNamed;
    };
    // The group needs both read and write: 0640 lacks write and 0620 lacks read. 0666 & ~0060 is
    // 0606, open to others but not to the group, so the owner is named.
    const ModeCase cases[] = {{0660, true},  {0670, true},  {0600, false},
                              {0640, false}, {0620, false}, {0666 & ~0060, false}};
    for (const ModeCase& c : cases) {
        // The trace prints the mode in decimal: 0660 shows as 432.
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(chmod(path, c.mode), 0);
        const DeviceAccess access = DeviceAccessOf(path);
        EXPECT_EQ(access.group, c.groupNamed ? groupName : "");
        EXPECT_EQ(access.owner, c.groupNamed ? "" : ownerName);
    }
    unlink(path);
    // A file that cannot be examined yields neither name, the case for which DescribeOpenError has
    // its general advice.
    const DeviceAccess missing = DeviceAccessOf("/dev/no-such-file");
    EXPECT_EQ(missing.group, "");
    EXPECT_EQ(missing.owner, "");
}

TEST(ErrorText, EveryNumberHasAShortText) {
    // A refusal carries the station's code as an offset from TAMO_E_REFUSED, so adding 0x41 must
    // read as code 65. TAMO_E_NOT_AVAILABLE is left out because its text varies with the last
    // failed open.
    const std::pair<uint32_t, const char*> cases[] = {
        {TAMO_OK, "done"},
        {TAMO_E_BAD_HANDLE, "the handle is not an open channel"},
        {TAMO_E_RANGE, "number or address outside the protocol's range"},
        {TAMO_E_CANCELLED, "the open was cancelled"},
        {TAMO_E_NO_RESPONSE, "the interface does not respond"},
        {TAMO_E_QUEUE_FULL, "command queue full; the command was discarded"},
        {TAMO_E_LINE_LOST, "the line was lost"},
        {TAMO_E_NOT_SUPPORTED, "not supported on this channel"},
        {TAMO_E_REFUSED, "refused by the station (code 0)"},
        {TAMO_E_REFUSED + 0x41, "refused by the station (code 65)"},
        {999, "unknown error number"},
    };
    TamoOpen("NOSUCH", 18, 0);  // leaves a detailed text for 110 only
    for (const auto& [number, text] : cases) {
        SCOPED_TRACE(number);
        EXPECT_STREQ(TamoQueryErrorText(number), text);
    }
}

TEST(Open, NameOutsideTheTableIsNotAvailable) {
    for (const char* name : {"NOSUCH", "/dev/null", "COM0", "SIMX", "COM1234567890"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TamoOpen(name, 18, 0), 0u);
        EXPECT_EQ(TamoErrno, TAMO_E_NOT_AVAILABLE);
        EXPECT_NE(std::string(TamoQueryErrorText(TamoErrno)).find("not a device name"),
                  std::string::npos);
    }
    EXPECT_EQ(TamoOpen(nullptr, 18, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NOT_AVAILABLE);
}

TEST(Open, ControlBytesInANameDoNotReachTheText) {
    // ESC [2J clears a terminal when printed, so the ESC byte must come out as a question mark;
    // the printable rest stays.
    EXPECT_EQ(TamoOpen("\x1b[2J", 18, 0), 0u);
    EXPECT_STREQ(TamoQueryErrorText(TamoErrno),
                 "?[2J: not a device name; use COMn, USBn, ACMn, AMAn, PTSn or SIM");
}

TEST(Open, ProtocolWithoutADriverIsNotAvailable) {
    // COM1 is a valid name, and the exact text must come back whether or not the machine has a
    // /dev/ttyS0.
    EXPECT_EQ(TamoOpen("COM1", 33, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NOT_AVAILABLE);
    EXPECT_STREQ(TamoQueryErrorText(TamoErrno),
                 "COM1: protocol 33 is not supported by the library");
}

TEST(Open, MissingDeviceIsNotAvailable) {
    // Both names are well formed and pass the name check, so the failure must come from the
    // missing device file.
    for (const char* name : {"COM200", "PTS99999"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(TamoOpen(name, 18, 0), 0u);
        EXPECT_EQ(TamoErrno, TAMO_E_NOT_AVAILABLE);
        std::string text = TamoQueryErrorText(TamoErrno);
        EXPECT_NE(text.find("no such device"), std::string::npos) << text;
    }
}

TEST(Clock, LibraryTimeNeverGoesBack) {
    uint32_t first = TamoQueryTime();
    uint32_t second = TamoQueryTime();
    // Equal values are allowed, since both calls may fall within the same clock tick.
    EXPECT_LE(first, second);
}

}  // namespace
}  // namespace tamo
