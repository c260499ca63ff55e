// The version request and the terminal check of the program's start.
#include "control/start_checks.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "config/settings.h"
#include "config/supported_protocols.h"
#include "config/text_output.h"
#include "screen/console.h"
#include "screen/screen_constants.h"
#include "tamo.h"

namespace {

// Answers the version request, tests for a controlling terminal and prepares the end signals
// before channels are opened. InstallStartSignals puts RecordAndCancelOpen in front of the
// console's recorder, so a signal is both recorded and able to cancel an open in progress.
constexpr int kEndSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The console's recorder, which this handler passes each signal on to.
void (*recorder)(int) = nullptr;

extern "C" void RecordAndCancelOpen(int signal) {
    if (recorder != nullptr) recorder(signal);
    TamoCancelOpen();
}

}  // namespace

bool IsVersionRequest(int count, char** parameters) {
    return count > 1 && parameters != nullptr && parameters[1] != nullptr &&
           strcmp(parameters[1], "--version") == 0;
}

void PrintVersion() {
    PrintMessage("%s %s.%s\n", kProgramName, kMajorVersion, kMinorVersion);
    PrintMessage("Protocols the library drives:");
    const char* separator = " ";
    for (const SupportedProtocol& p : kSupportedProtocols) {
        const ProtocolRecord& record = ProtocolRowOf(p.id);
        // Protocols the library does not drive are skipped before the separator changes, so the
        // list never starts with a comma.
        if (TamoQueryDriven(record.id) != 1) continue;
        PrintMessage("%s%c %s", separator, record.letter, record.name);
        separator = ", ";
    }
    PrintMessage("\n");
}

bool HaveControllingTerminal() {
    // Opening /dev/tty fails when the process has no controlling terminal, even if standard input
    // is redirected from elsewhere.
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal;
}

void PrintNoTerminal() {
    PrintMessage(
        "No controlling terminal: %s shows its screen and takes its keys there, and without it "
        "nothing could stop the layout. Start it from a terminal.\n",
        kProgramName);
}

void InstallStartSignals() {
    // This must come first, because the loop reads back the handlers it installed in order to wrap
    // them.
    InstallSignalRecorder();
    for (const int signal : kEndSignals) {
        struct sigaction action = {};
        sigaction(signal, nullptr, &action);
        // A default or ignored signal has no handler function to pass on to, so it is left as it
        // is.
        if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
        // Set before the new handler goes in, so a signal arriving at once already finds the
        // recorder.
        recorder = action.sa_handler;
        action.sa_handler = RecordAndCancelOpen;
        sigaction(signal, &action, nullptr);
    }
}
