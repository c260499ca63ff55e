// File-descriptor transport.
#include "transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "line_clock.h"
#include "serial_line.h"

namespace tamo {

Transport::Transport(int fd, bool isTty) : fd_(fd), isTty_(isTty) {
    // The I/O thread must never block in read or write; it waits in poll.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Transport::~Transport() {
    if (fd_ >= 0) {
        // close() of a tty waits for unsent output; a station holding CTS off would hang us.
        DiscardUnsent();
        ::close(fd_);
    }
}

ssize_t Transport::WriteSome(const uint8_t* data, size_t size) {
    ssize_t n;
    do {
        n = isTty_ ? ::write(fd_, data, size) : ::send(fd_, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t Transport::ReadSome(uint8_t* data, size_t size) {
    return ::read(fd_, data, size);
}

void Transport::SetBreak(bool on) {
    if (!isTty_) return;
    // A pseudo-terminal has no break; its ioctl succeeds without effect, errors are harmless.
    (void)::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
}

uint32_t Transport::Unsent() const {
    int pending = 0;
    // TIOCOUTQ and SIOCOUTQ are the same request; both report what the peer has not taken.
    if (::ioctl(fd_, TIOCOUTQ, &pending) != 0 || pending < 0) return 0;
    return static_cast<uint32_t>(pending);
}

uint64_t Transport::CharacterNanos() const {
    if (characterBits_ == 0 || baud_ == 0) return 0;
    return CharNanos(characterBits_, baud_);
}

void Transport::SetPace(uint32_t bitsPerCharacter, uint32_t baud) {
    characterBits_ = bitsPerCharacter;
    baud_ = baud;
}

void Transport::SetLineRate(uint32_t baud) {
    if (!isTty_) return;
    baud_ = baud;
    // A failure leaves the old rate; the driver finds out when nothing answers.
    (void)SetStandardOrCustomRate(fd_, baud);
}

void Transport::DiscardUnsent() {
    if (isTty_) ::tcflush(fd_, TCOFLUSH);
}

void Transport::SetHandshake(bool cts) {
    if (!isTty_) return;
    termios tio{};
    if (::tcgetattr(fd_, &tio) != 0) return;
    if (cts)
        tio.c_cflag |= CRTSCTS;
    else
        tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    // A failure leaves the handshake as it was; the driver finds out when nothing answers.
    (void)::tcsetattr(fd_, TCSANOW, &tio);
}

void Transport::DiscardPending() {
    if (isTty_) ::tcflush(fd_, TCIOFLUSH);
}

}  // namespace tamo
