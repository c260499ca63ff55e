// Serial device open and set-up, in the order libserialport uses.
#include "serial_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "device_names.h"

namespace tamo {

namespace {

template <typename F>
int RetryOnInterrupt(F call) {
    int rc;
    do rc = call();
    while (rc == -1 && errno == EINTR);
    return rc;
}

speed_t StandardRate(uint32_t baud) {
    switch (baud) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        default:
            return B0;
    }
}

tcflag_t DataBits(uint8_t bits) {
    switch (bits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

int Fail(int fd, int& error) {
    error = errno;
    ::close(fd);
    return -1;
}

// Sets or clears modem output lines. A pseudo-terminal has none and answers ENOTTY: that is
// the one failure tolerated, so the same open works against a station on a pty.
int SetModemLines(int fd, const LineSettings& line) {
    int status = 0;
    if (::ioctl(fd, TIOCMGET, &status) != 0) return errno == ENOTTY ? 0 : errno;
    int on = 0;
    int off = 0;
    auto choose = [&](LineSettings::ModemLine wanted, int bit) {
        if (wanted == LineSettings::ModemLine::On) on |= bit;
        if (wanted == LineSettings::ModemLine::Off) off |= bit;
    };
    choose(line.rts, TIOCM_RTS);
    choose(line.dtr, TIOCM_DTR);
    if (on != 0 && ::ioctl(fd, TIOCMBIS, &on) != 0 && errno != ENOTTY) return errno;
    if (off != 0 && ::ioctl(fd, TIOCMBIC, &off) != 0 && errno != ENOTTY) return errno;
    return 0;
}

// The device is the terminal on the program's standard input, output or error. The node is
// compared, not the device number: pseudo-terminals of another devpts instance (a container,
// a terminal multiplexer started elsewhere) share numbers with ours.
bool IsOwnTerminal(int fd) {
    struct stat device {};
    if (::fstat(fd, &device) != 0 || !S_ISCHR(device.st_mode)) return false;
    for (int standard = 0; standard <= 2; ++standard) {
        struct stat st {};
        if (::fstat(standard, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device.st_rdev &&
            st.st_dev == device.st_dev && st.st_ino == device.st_ino)
            return true;
    }
    return false;
}

class SerialTransport final : public Transport {
  public:
    SerialTransport(int fd, const termios& original) : Transport(fd, true), original_(original) {}
    ~SerialTransport() override {
        DiscardUnsent();
        ::tcsetattr(Fd(), TCSANOW, &original_);
        ::ioctl(Fd(), TIOCNXCL);
    }

  private:
    termios original_;
};

int OpenAndSetUp(const std::string& path, const LineSettings& line, int& error, termios* original) {
    error = 0;
    // No controlling terminal, no descriptor leaks into children, and no wait for carrier.
    int fd = RetryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // Raw mode on the screen's own terminal would wreck the screen and the line both.
    if (IsOwnTerminal(fd)) {
        ::close(fd);
        error = kOwnTerminalError;
        return -1;
    }
    // Exclusive use: further opens of the device fail with EBUSY, even by root-less programs.
    if (::ioctl(fd, TIOCEXCL) != 0) return Fail(fd, error);
    // Advisory lock as well, which programs honouring flock check before TIOCEXCL matters.
    if (RetryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        if (errno == EWOULDBLOCK) errno = EBUSY;
        return Fail(fd, error);
    }
    struct termios tio {};
    if (RetryOnInterrupt([&] { return ::tcgetattr(fd, &tio); }) != 0) return Fail(fd, error);
    if (original != nullptr) *original = tio;
    // Raw mode: every byte passes untouched; XON/XOFF and CR are ordinary protocol bytes.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The frame of the protocol; CLOCAL so a missing carrier never blocks or hangs up the line.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
    tio.c_cflag |= CLOCAL | CREAD | DataBits(line.dataBits);
    if (line.parity == 'E' || line.parity == 'O') tio.c_cflag |= PARENB;
    if (line.parity == 'O') tio.c_cflag |= PARODD;
    if (line.stopBits == 2) tio.c_cflag |= CSTOPB;
    if (line.ctsHandshake) tio.c_cflag |= CRTSCTS;
    // Reads return at once with what is there; the I/O thread waits in poll, not in read.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    speed_t rate = StandardRate(line.baud);
    if (rate != B0) {
        ::cfsetispeed(&tio, rate);
        ::cfsetospeed(&tio, rate);
    }
    if (RetryOnInterrupt([&] { return ::tcsetattr(fd, TCSANOW, &tio); }) != 0)
        return Fail(fd, error);
    // Rates without a Bxxx constant (LocoNet's 16457) go through termios2.
    if (rate == B0) {
        if (int rc = SetCustomRate(fd, line.baud); rc != 0) {
            errno = rc;
            return Fail(fd, error);
        }
    }
    if (int rc = SetModemLines(fd, line); rc != 0) {
        errno = rc;
        return Fail(fd, error);
    }
    // Bytes that waited in the driver from before the open belong to nobody.
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

}  // namespace

int SetStandardOrCustomRate(int fd, uint32_t baud) {
    speed_t rate = StandardRate(baud);
    if (rate == B0) return SetCustomRate(fd, baud);
    struct termios tio {};
    if (RetryOnInterrupt([&] { return ::tcgetattr(fd, &tio); }) != 0) return errno;
    ::cfsetispeed(&tio, rate);
    ::cfsetospeed(&tio, rate);
    if (RetryOnInterrupt([&] { return ::tcsetattr(fd, TCSANOW, &tio); }) != 0) return errno;
    return 0;
}

int OpenSerialLine(const std::string& path, const LineSettings& line, int& error) {
    return OpenAndSetUp(path, line, error, nullptr);
}

std::unique_ptr<Transport> OpenSerialTransport(const std::string& path, const LineSettings& line,
                                               int& error) {
    termios original{};
    int fd = OpenAndSetUp(path, line, error, &original);
    if (fd < 0) return nullptr;
    auto transport = std::make_unique<SerialTransport>(fd, original);
    // A serial line (or a station on a pseudo-terminal) brings its bytes at the line's pace.
    transport->SetPace(BitsPerCharacter(line), line.baud);
    return transport;
}

}  // namespace tamo
