// The library's change descriptor: an eventfd that counts publications until it is read.
#include "change_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tamo {

int ChangeDescriptor() {
    // A function-local static makes it once, thread-safely; it lives as long as the process.
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void SignalChange() {
    const int fd = ChangeDescriptor();
    if (fd < 0) return;
    uint64_t one = 1;
    // Only a counter at its maximum refuses the write, and that counter is readable anyway.
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;
}

}  // namespace tamo
