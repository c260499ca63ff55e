// The least an idle program can cost on this machine: one thread that does nothing but sleep
// in ppoll for the given number of milliseconds, over and over. The harness measures it beside
// Korvan, so that the idle figures can be read against what the machine charges for a wake-up.
#include <poll.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
    const long ms = argc > 1 ? std::atol(argv[1]) : 50;
    if (ms <= 0) return 2;
    const timespec period{ms / 1000, (ms % 1000) * 1000000L};
    for (;;) ::ppoll(nullptr, 0, &period, nullptr);
}
