// Korvan: profile, command line, channel start-up, then the main loop until the end.
#include <clocale>

#include "config/command_line.h"
#include "config/profile.h"
#include "config/text_output.h"
#include "control/handle_key.h"
#include "control/main_loop.h"
#include "link/exit_handler.h"
#include "link/initial_setup.h"
#include "screen/console.h"

int main(int argc, char** argv) {
    // The terminal's character set decides how the code page 437 texts are shown.
    std::setlocale(LC_CTYPE, "");
    int result = ReadProfile();
    if (result != 0) {
        PrintMessage("%d error(s) reading profile\n", result);
        FlushMessages();
        return result;
    }
    result = ParseCommandLine(argc, argv);
    if (result != 0) {
        PrintMessage("Possibly %d error(s) in commandline parameters\n", result);
        FlushMessages();
        return result;
    }
    result = InitialSetup();
    if (result != 0) {
        PrintMessage("Error during initial setup\n");
        FlushMessages();
        return result;
    }
    // From here on every way out goes through the shutdown, so the profile is never lost.
    InstallSignalRecorder();
    lastSecond = 0;
    selectNumber = 0;
    endRequested = false;
    ExitHandler(RunMainLoop());
}
