// The whole screen in a real terminal for the terminal tests: default settings, the recording
// fake of the library, BuildScreen in the 34-row mode; then idle passes as the main loop makes
// them, a log line after each stage, and keys logged with the time they were read. Ends on
// 'q' or a caught signal, with the signal's number as exit status.
#include <time.h>

#include <cstdio>

#include "config/settings.h"
#include "fake_tamo.h"
#include "link/channels.h"
#include "screen/console.h"
#include "screen/decoder_panel.h"
#include "screen/screen_layout.h"
#include "screen/switch_panel.h"

namespace {

long NowMicroseconds() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::FILE* log = std::fopen(argv[1], "w");
    if (log == nullptr) return 2;
    InstallSignalRecorder();
    settings = DefaultSettings();
    fake_tamo::Reset();
    commandChannel = 1;
    feedbackChannel = 1;
    VioModeInfo saved = {};
    saved.cb = 34;
    VioGetMode(&saved);
    VioModeInfo mode = saved;
    mode.row = 34;
    mode.hres = 640;
    mode.vres = 480;
    VioSetMode(&mode);
    BuildScreen();
    ShowState();
    ShowClock(0);
    KbdKeyAvailable();  // the screen goes out here
    std::fprintf(log, "drawn\n");
    std::fflush(log);
    // Idle passes that change nothing: the same decoder row, state field and switch.
    for (int i = 0; i < 300; ++i) {
        ShowState();
        ShowClock(0);
        ShowDecoders();
        ShowSwitch(1);
        if (KbdKeyAvailable()) break;
        DosSleep(1);
    }
    std::fprintf(log, "idle done\n");
    std::fflush(log);
    for (;;) {
        if (CaughtSignal() != 0) break;
        if (KbdKeyAvailable()) {
            const uint8_t c = KbdReadKey();
            std::fprintf(log, "key %u at %ld\n", static_cast<unsigned>(c), NowMicroseconds());
            std::fflush(log);
            if (c == 'q') break;
        } else {
            DosSleep(1);
        }
    }
    const int signal = CaughtSignal();
    VioSetMode(&saved);
    std::fprintf(log, "ended %d\n", signal);
    std::fclose(log);
    return signal;
}
