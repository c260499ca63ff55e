// Plain stand-ins until the console layer lands.
#include <time.h>

#include "screen/console.h"

void DosBeep(uint32_t, uint32_t) {}
void DosSleep(uint32_t milliseconds) {
    timespec t{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}
