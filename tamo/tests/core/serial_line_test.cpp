// The serial open on a real pseudo-terminal through termios, and a channel on it.
#include "core/serial_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>

#include "core/api_internal.h"
#include "core/device_names.h"
#include "tamo.h"
#include "test_driver.h"
#include "test_support.h"

namespace tamo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A pseudo-terminal pair; the slave is reached through its PTSn device name.
struct Pty {
    // Stays -1 when openpty fails. A constructor cannot use ASSERT, so each test checks this
    // first. A test that hands the descriptor on sets it back to -1.
    int master = -1;
    std::string deviceName;
    std::string path;
    Pty() {
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
        // The name can only be asked for while the slave is open, and ttyname returns a shared
        // buffer, so it is copied at once.
        path = ::ttyname(slave);
        // Cuts off the directory and keeps the number: "/dev/pts/7" becomes "PTS7".
        deviceName = "PTS" + path.substr(std::string("/dev/pts/").size());
        ::close(slave);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
};

LineSettings Intellibox() {
    LineSettings line;
    line.baud = 19200;
    line.stopBits = 2;
    line.ctsHandshake = true;
    return line;
}

TEST(SerialLine, PseudoTerminalIsOpenedRawByItsDeviceName) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    auto address = ParseDeviceName(pty.deviceName);
    ASSERT_TRUE(address.has_value());
    // The device name must lead back to the very path the system gave the slave.
    ASSERT_EQ(address->path, pty.path);
    int error = 0;
    int fd = OpenSerialLine(address->path, Intellibox(), error);
    ASSERT_GE(fd, 0) << std::strerror(error);

    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    // With these off, input is not gathered into lines or echoed, and 0x03 raises no interrupt.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // Set because Intellibox() asks for two stop bits.
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    // With VMIN and VTIME both 0, a read returns at once with what is there, even nothing, so
    // waiting has to be done by other means such as poll.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B19200));
    // The open succeeded although a pseudo-terminal has no modem lines to set.
    int modem = 0;
    EXPECT_EQ(::ioctl(fd, TIOCMGET, &modem), -1);
    EXPECT_EQ(errno, ENOTTY);

    // Bytes that a cooked terminal would change or act on pass untouched.
    const Bytes special{'\r', '\n', 0x11, 0x13, 0x03, 0x1a, 0x7f, 0xff};
    // Bytes written to the master arrive as input on the slave, where the flags above act: ICRNL
    // would turn 0x0d into 0x0a, and ISTRIP would turn 0xff into 0x7f.
    ASSERT_EQ(::write(pty.master, special.data(), special.size()),
              static_cast<ssize_t>(special.size()));
    Peer line(fd);
    EXPECT_EQ(line.Read(special.size()), special);
}

TEST(SerialLine, SecondOpenFindsTheDeviceHeld) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    int error = 0;
    int first = OpenSerialLine(pty.path, Intellibox(), error);
    ASSERT_GE(first, 0);
    // The first descriptor is still open here, and that alone makes the device busy. The holder is
    // this same process, yet the text speaks of another program.
    EXPECT_EQ(OpenSerialLine(pty.path, Intellibox(), error), -1);
    EXPECT_EQ(error, EBUSY);
    EXPECT_EQ(DescribeOpenError(pty.deviceName, pty.path, error),
              pty.deviceName + " (" + pty.path + "): held by another program");
    ::close(first);
}

TEST(SerialLine, RateWithoutATermiosConstantGoesThroughTermios2) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    LineSettings ms100;
    ms100.baud = 16457;
    // A pseudo-terminal has no RTS or DTR to set, so asking for them must not make the open fail.
    ms100.rts = LineSettings::ModemLine::On;
    ms100.dtr = LineSettings::ModemLine::Off;
    int error = 0;
    int fd = OpenSerialLine(pty.path, ms100, error);
    ASSERT_GE(fd, 0) << std::strerror(error);
    // The exact rate must come back, not the nearest one that has a constant, such as 19200.
    EXPECT_EQ(ReadCustomRate(fd), 16457u);
    ::close(fd);
}

TEST(SerialLine, DeviceIsGivenBackAsItWasFound) {
    int master = -1;
    int slave = -1;
    // Opened directly and not through Pty, which closes its slave: this descriptor stays open to
    // read the settings before, during and after.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string path = ::ttyname(slave);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);  // a fresh pseudo-terminal is cooked
    int error = 0;
    auto transport = OpenSerialTransport(path, Intellibox(), error);
    ASSERT_TRUE(transport);
    int exclusive = 0;
    // The exclusive mark belongs to the terminal and not to one descriptor, so it shows on the
    // slave opened earlier.
    ASSERT_EQ(::ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    // Ending the transport is what puts the settings back and lifts the exclusive mark.
    transport.reset();
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    // Stop bits and CTS handshake live in this word, so equality shows that what Intellibox()
    // asked for is undone.
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    ASSERT_EQ(::ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ::close(slave);
    ::close(master);
}

TEST(SerialLine, TheProgramsOwnTerminalIsRefused) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // program.
    int slave = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // The pseudo-terminal stands in as this program's standard input for a moment.
    int savedInput = ::dup(0);
    ASSERT_EQ(::dup2(slave, 0), 0);
    int error = 0;
    // The result is only kept here; the checks wait until the real standard input is back.
    int fd = OpenSerialLine(pty.path, Intellibox(), error);
    ::dup2(savedInput, 0);
    ::close(savedInput);
    ::close(slave);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, kOwnTerminalError);
    EXPECT_EQ(DescribeOpenError(pty.deviceName, pty.path, error),
              pty.deviceName + " (" + pty.path + "): is the terminal this program runs in");
}

TEST(SerialLine, MissingDeviceSaysNoSuchDevice) {
    // Parsing looks only at the name, so a device that does not exist is noticed at the open and
    // not here.
    auto address = ParseDeviceName("PTS99999");
    ASSERT_TRUE(address.has_value());
    int error = 0;
    EXPECT_EQ(OpenSerialLine(address->path, Intellibox(), error), -1);
    EXPECT_EQ(DescribeOpenError("PTS99999", address->path, error),
              "PTS99999 (/dev/pts/99999): no such device");
}

TEST(SerialLine, ChannelOnAPseudoTerminal) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    int error = 0;
    int fd = OpenSerialLine(pty.path, Intellibox(), error);
    ASSERT_GE(fd, 0);
    Peer station(pty.master);
    // The peer has taken over the master and closes it below. Without this, Pty would close the
    // same number again, which may by then belong to another file.
    pty.master = -1;
    // The open waits for the station's answer, so it runs on another thread while this one plays
    // the station.
    auto opening = std::async(std::launch::async, [fd] {
        return OpenChannel("PTS", std::make_unique<Transport>(fd, true),
                           std::make_unique<TestDriver>(), {});
    });
    ASSERT_EQ(station.Read(1), Bytes{'H'});
    station.Send({'h'});
    uint32_t handle = opening.get();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(TamoControlTurnout(handle, 17, 3, 0), 0);
    EXPECT_EQ(station.Read(4), (Bytes{'T', 17, 0, 3}));
    // The test protocol's answer to a finished command; it completes the turnout sent above.
    station.Send({'!'});
    // The station's side goes away: the slave sees a hang-up.
    station.Close();
    int32_t status = 0;
    // The channel notices the hang-up in its own time, and a command given before that may still
    // be accepted, so the call is repeated until the loss shows.
    EXPECT_TRUE(WaitFor([&] {
        status = TamoControlTurnout(handle, 18, 3, 0);
        return status == static_cast<int32_t>(TAMO_E_LINE_LOST);
    }));
    // A channel whose line is lost must still be closed, and that close succeeds.
    EXPECT_EQ(TamoClose(handle), 0u);
}

TEST(SerialLine, SilentPseudoTerminalIsNotResponding) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    int error = 0;
    int fd = OpenSerialLine(pty.path, Intellibox(), error);
    ASSERT_GE(fd, 0);
    ChannelLimits limits;
    // Shortens the wait for an answer that never comes. No second thread is needed here, since
    // nobody has to reply.
    limits.openBound = 200;
    EXPECT_EQ(OpenChannel(pty.deviceName, std::make_unique<Transport>(fd, true),
                          std::make_unique<TestDriver>(), limits),
              0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
    // The text begins with the name given to OpenChannel, not with the path of the slave.
    EXPECT_EQ(std::string(TamoQueryErrorText(TamoErrno)),
              pty.deviceName + ": the interface does not respond");
}

TEST(SerialLine, SilentStationThroughTamoOpen) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    // Here the library parses the name, opens the line and picks the driver itself, and its own
    // wait applies instead of the short one above.
    EXPECT_EQ(TamoOpen(pty.deviceName.c_str(), 18, 0), 0u);
    EXPECT_EQ(TamoErrno, TAMO_E_NO_RESPONSE);
}

}  // namespace
}  // namespace tamo::test
