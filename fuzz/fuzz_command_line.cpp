// Fuzzes the command-line parser: the input, split at zero bytes, is the parameter list.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/command_line.h"
#include "config/settings.h"

namespace {

// Each run turns the input into a parameter array, puts the shared settings back to their defaults
// and parses, then aborts if a resulting range spans more than 256 switches or 73 sensor groups.
constexpr size_t kMostBytes = 4096;
constexpr int kMostParameters = 64;

bool SilenceOutput() {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = SilenceOutput();
    (void)ready;
    static char text[kMostBytes + 1];
    static char* parameters[kMostParameters + 2];
    if (size > kMostBytes) size = kMostBytes;
    memcpy(text, data, size);
    text[size] = '\0';
    char name[] = "korvan";
    int count = 0;
    parameters[count++] = name;
    size_t start = 0;
    // Index size is included because the terminator there closes the last parameter. count ends at
    // 65 at most, which leaves the last of the 66 slots for the null.
    for (size_t i = 0; i <= size && count <= kMostParameters; ++i) {
        if (text[i] == '\0') {
            parameters[count++] = text + start;
            start = i + 1;
        }
    }
    parameters[count] = nullptr;
    settings = DefaultSettings();
    ParseCommandLine(count, parameters);
    if (settings.lastSwitch > settings.firstSwitch + 255) abort();
    if (settings.lastSensorGroup > settings.firstSensorGroup + 72) abort();
    return 0;
}
