// Korvan: profile, command line, channel start-up, then the main loop until the end.
#include <clocale>

#include "config/command_line.h"
#include "config/profile.h"
#include "config/text_output.h"
#include "console/console.h"
#include "control/handle_key.h"
#include "control/main_loop.h"
#include "control/start_checks.h"
#include "control/trace_option.h"
#include "link/exit_handler.h"
#include "link/initial_setup.h"

int main(int argc, char** argv) {
    // The terminal's character set decides how the code page 437 texts are shown.
    std::setlocale(LC_CTYPE, "");
    if (const int status = TakeTraceOption(argc, argv); status >= 0) return status;
    if (IsVersionRequest(argc, argv)) {
        PrintVersion();
        FlushMessages();
        return 0;
    }
    int result = ReadProfile();
    if (result != 0) {
        PrintMessage("%d error(s) reading profile\n", result);
        PrintProfileHint();
        FlushMessages();
        return result;
    }
    result = ParseCommandLine(argc, argv);
    if (result != 0) {
        PrintMessage("Possibly %d error(s) in commandline parameters\n", result);
        FlushMessages();
        return result;
    }
    // Nobody could press Stop: refuse before a channel is opened or a command sent.
    if (!HaveControllingTerminal()) {
        PrintNoTerminal();
        FlushMessages();
        return kNoTerminalStatus;
    }
    // Signals are recorded from before the first open: one during an open cancels it, one
    // after it ends the run through the shutdown at the loop's first pass, and curses never
    // puts its own handlers (which end the process with the channels unclosed) in their place.
    InstallStartSignals();
    result = InitialSetup();
    if (result != 0) {
        PrintMessage("Error during initial setup\n");
        FlushMessages();
        return result;
    }
    // From here on every way out goes through the shutdown, so the profile is never lost.
    lastSecond = 0;
    selectNumber = 0;
    endRequested = false;
    ExitHandler(RunMainLoop());
}
