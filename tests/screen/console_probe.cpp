// A small program on the console layer for the terminal tests: sets the 34-row mode, draws a
// few cells, logs every key it reads to a file, and ends on "q" or a signal. With a second
// argument "exit" or "abort" it ends that way right after drawing, without restoring anything.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::FILE* log = std::fopen(argv[1], "w");
    if (log == nullptr) return 2;
    InstallSignalRecorder();
    VioModeInfo saved = {};
    saved.cb = 34;
    VioGetMode(&saved);
    std::fprintf(log, "rows before %u\n", static_cast<unsigned>(saved.row));
    VioModeInfo mode = saved;
    mode.row = 34;
    mode.hres = 640;
    mode.vres = 480;
    VioSetMode(&mode);
    VioModeInfo now = {};
    VioGetMode(&now);
    std::fprintf(log, "rows now %u\n", static_cast<unsigned>(now.row));
    std::fflush(log);

    const uint8_t clear[] = {' ', 0x07};
    VioScrollUp(0, 0, 255, 255, 255, clear);
    const uint8_t cells[] = {'A', 0x1F, 0xC4, 0x4E, 0x84, 0x8C, 0xF9, 0x07, 'Z', 0xF0, 0x01, 0x0A};
    VioWrtCellStr(cells, sizeof cells, 1, 2);
    const uint8_t attribute = 0x70;
    VioWrtCharStrAtt("READY", 5, 33, 75, &attribute);

    if (argc > 2) {
        KbdKeyAvailable();  // the cells go out
        std::fclose(log);
        if (std::strcmp(argv[2], "abort") == 0) std::abort();
        std::exit(3);
    }

    unsigned keys = 0;
    for (;;) {
        if (CaughtSignal() != 0) {
            std::fprintf(log, "signal %d\n", CaughtSignal());
            break;
        }
        if (KbdKeyAvailable()) {
            const uint8_t c = KbdReadKey();
            if (c == 0) {
                std::fprintf(log, "0 %u\n", static_cast<unsigned>(KbdReadKey()));
            } else {
                std::fprintf(log, "%u\n", static_cast<unsigned>(c));
            }
            std::fflush(log);
            char text[16];
            const int n = std::snprintf(text, sizeof text, "keys %u", ++keys);
            VioWrtCharStrAtt(text, static_cast<uint16_t>(n), 2, 0, &attribute);
            if (c == 'q') break;
        } else {
            DosSleep(1);
        }
    }
    VioSetMode(&saved);
    std::fprintf(log, "end\n");
    std::fclose(log);
    std::printf("probe done\n");
    return 0;
}
