// The --trace option: the line trace started before anything is opened.
#include "control/trace_option.h"

#include <cstring>

#include "config/text_output.h"
#include "control/key_trace.h"
#include "tamo_trace.h"

namespace {

// Drops count parameters from index at on.
void Remove(int& argc, char** argv, int at, int count) {
    // The loop also copies the entry at argv[argc], so the null that ends the list moves down with
    // the rest: with argc 4, at 1 and count 2, entries 3 and 4 go to 1 and 2, and argc becomes 2.
    for (int i = at; i + count <= argc; ++i) argv[i] = argv[i + count];
    argc -= count;
}

}  // namespace

int TakeTraceOption(int& argc, char** argv) {
    const char* path = nullptr;
    // After a removal the next parameter stands at i, so i moves on only past a parameter that is
    // kept. When the option is repeated, the last file name wins.
    for (int i = 1; i < argc;) {
        if (std::strcmp(argv[i], "--trace") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                PrintMessage("--trace needs the name of the file to write the trace to\n");
                FlushMessages();
                return 1;
            }
            path = argv[i + 1];
            Remove(argc, argv, i, 2);
        } else if (std::strncmp(argv[i], "--trace=", 8) == 0 && argv[i][8] != '\0') {
            path = argv[i] + 8;
            Remove(argc, argv, i, 1);
        } else {
            ++i;
        }
    }
    if (path == nullptr) return -1;
    char why[512];
    if (TamoTraceStart(path, 0, why, sizeof why) != 0) {
        PrintMessage("The line trace cannot be written: %s\n", why);
        FlushMessages();
        return 1;
    }
    // The hook is set only once the trace has started, so a failed start leaves it untouched.
    keyTraceHook = TamoTraceKey;
    return -1;
}
