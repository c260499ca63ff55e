// Custom line rates through termios2. Kept apart: <asm/termbits.h> clashes with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "serial_line.h"

namespace tamo {

int SetCustomRate(int fd, uint32_t baud) {
    struct termios2 tio {};
    int rc;
    do rc = ::ioctl(fd, TCGETS2, &tio);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return errno;
    // BOTHER takes the rate as a number instead of a Bxxx constant.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_ospeed = baud;
    // Input rate follows the output rate.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
    tio.c_cflag |= BOTHER << IBSHIFT;
    tio.c_ispeed = baud;
    do rc = ::ioctl(fd, TCSETS2, &tio);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

uint32_t ReadCustomRate(int fd) {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

}  // namespace tamo
