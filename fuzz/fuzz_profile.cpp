// Fuzzes the profile reader: each input is KORVAN.PRO in a scratch folder.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "config/profile.h"
#include "config/settings.h"

namespace {

void NoBeep(uint32_t, uint32_t) {}
void NoSleep(uint32_t) {}

// The reader works in the current folder; libFuzzer's own paths may be relative to the one
// it started in, so each input switches to the scratch folder and back.
int startFolder = -1;
int scratchFolder = -1;
char folder[] = "/tmp/korvan_fuzz_profile_XXXXXX";

// The scratch folder goes when the run ends (libFuzzer ends with exit).
void RemoveScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

bool MakeScratchFolder() {
    if (mkdtemp(folder) == nullptr) abort();
    atexit(RemoveScratchFolder);
    startFolder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    scratchFolder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (startFolder < 0 || scratchFolder < 0) abort();
    // The reader's messages would only slow the run down.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    profileBeep = NoBeep;
    profileSleep = NoSleep;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = MakeScratchFolder();
    (void)ready;
    if (fchdir(scratchFolder) != 0) abort();
    FILE* file = fopen("KORVAN.PRO", "wb");
    if (file == nullptr) abort();
    fwrite(data, 1, size, file);
    fclose(file);
    settings = DefaultSettings();
    ReadProfile();
    for (const char* device : {settings.commandDevice, settings.feedbackDevice}) {
        bool terminated = false;
        for (int i = 0; i < kDeviceNameSize; ++i) terminated = terminated || device[i] == '\0';
        if (!terminated) abort();
    }
    if (fchdir(startFolder) != 0) abort();
    return 0;
}
