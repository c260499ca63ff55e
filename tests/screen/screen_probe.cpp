// The whole screen in a real terminal for the terminal tests: default settings, the recording
// fake of the library, BuildScreen in the 34-row mode; then idle passes as the main loop makes
// them, a log line after each stage, and keys logged with the time they were read. Ends on
// 'q' or a caught signal, with the signal's number as exit status. While it waits for keys it
// sleeps as the main loop does when nothing changes, with a long bound, so only a key, a
// signal or a hang-up ends the sleep in time. Key 'f' fills the grid with a pattern that
// differs from the one before, so that each 'f' sends a screen's worth of output.
#include <time.h>

#include <cstdio>

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console.h"
#include "fake_tamo.h"
#include "screen/decoder_panel.h"
#include "screen/screen_layout.h"
#include "screen/switch_panel.h"

namespace {

long NowMicroseconds() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000L + now.tv_nsec / 1000;
}

// Every cell differs from its neighbours and from the same cell of the fill before; row 0 says
// which fill it is, as "<<N>>".
void Fill(unsigned fill) {
    char label[24];
    const int length = std::snprintf(label, sizeof label, "<<%u>>  ", fill);
    const uint8_t labelAttribute = 0x07;
    VioWrtCharStrAtt(label, static_cast<uint16_t>(length), 0, 0, &labelAttribute);
    uint8_t cells[2 * 80];
    for (uint16_t r = 1; r < 34; ++r) {
        for (size_t c = 0; c < 80; ++c) {
            cells[2 * c] = static_cast<uint8_t>('a' + (fill + r + c) % 26);
            cells[2 * c + 1] = static_cast<uint8_t>(0x10 + (fill + c) % 7);
        }
        VioWrtCellStr(cells, sizeof cells, r, 0);
    }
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
    unsigned fills = 0;
    for (;;) {
        if (CaughtSignal() != 0) break;
        if (KbdKeyAvailable()) {
            const uint8_t c = KbdReadKey();
            std::fprintf(log, "key %u at %ld\n", static_cast<unsigned>(c), NowMicroseconds());
            std::fflush(log);
            if (c == 'q') break;
            if (c == 'f') Fill(++fills);
        } else {
            DosIdleSleep(60000, -1);
        }
    }
    const int signal = CaughtSignal();
    VioSetMode(&saved);
    std::fprintf(log, "ended %d\n", signal);
    std::fclose(log);
    return signal;
}
