// Shutdown and the statistics report of the channels.
#include "link/exit_handler.h"

#include <cstdlib>

#include "channels/channels.h"
#include "config/profile.h"
#include "config/text_output.h"
#include "console/console.h"
#include "link/initial_setup.h"
#include "link/refusal_watch.h"
#include "screen/screen_constants.h"
#include "tamo.h"

namespace {

// The index selects the figure in TamoQueryStatistics; the format must take exactly one unsigned
// long, since PrintReport passes it nothing else.
struct StatisticsRow {
    uint32_t index;
    const char* format;
};

constexpr StatisticsRow kStatisticsRows[] = {
    {1, "             Commands accepted: %7lu"}, {2, "       of which for monitoring: %7lu"},
    {3, "            Commands discarded: %7lu"}, {4, "  Maximum commands ever queued: %7lu"},
    {5, "               Commands purged: %7lu"}, {6, "             Bytes transmitted: %7lu"},
    {7, "                Bytes received: %7lu"},
};

// Code page 437 horizontal line: 31, a blank, 7, a tab, 7.
constexpr char kTableRule[] =
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4 \xC4\xC4\xC4\xC4\xC4\xC4\xC4\t\xC4\xC4\xC4\xC4\xC4"
    "\xC4\xC4\n";

// Sets back the mode and cursor that PrepareConsole saved. The cursor's attr is forced to 0, so it
// shows again even if it was saved hidden. The scroll region and line count exceed the screen,
// which blanks all of it.
void RestoreConsole() {
    VioSetMode(&savedVideoMode);
    VioCursorInfo cursor = savedCursor;
    cursor.attr = 0;
    VioSetCurType(&cursor);
    VioScrollUp(0, 0, 255, 255, 255, plainBlankCell);
    VioSetCurPos(0, 0);
}

// InitialSetup gives both variables the same handle when the feedback shares the command channel.
// Without this test, a shared channel would be finished, reported and closed twice.
bool FeedbackHasOwnChannel() {
    return feedbackChannel != 0 && feedbackChannel != commandChannel;
}

void PrintReport() {
    PrintMessage("Thank you for using %s, a sample of the TamoAPI package by %s!\n", kProgramName,
                 kAuthorCredit);
    const uint32_t runTime = stopTime - startTime;  // modulo 2^32, so a wrapped clock is right
    // The remainder is padded to three digits, so 5042 ms reads 5.042 and not 5.42.
    PrintMessage("Runtime: %lu.%03lu seconds\n\n", static_cast<unsigned long>(runTime / 1000),
                 static_cast<unsigned long>(runTime % 1000));
    PrintMessage("    Statistics         Channel:      1 \t     2 \n");
    PrintMessage("%s", kTableRule);
    for (const StatisticsRow& row : kStatisticsRows) {
        PrintMessage(row.format,
                     static_cast<unsigned long>(TamoQueryStatistics(commandChannel, row.index)));
        if (FeedbackHasOwnChannel()) {
            PrintMessage("\t%7lu", static_cast<unsigned long>(
                                       TamoQueryStatistics(feedbackChannel, row.index)));
        }
        PrintMessage("\n");
    }
    PrintMessage("\n\nFor an explanation of these figures see the reference manual of TamoAPI.\n");
}

}  // namespace

// The console comes first because restoring it clears the screen and would wipe the report. The
// stop time is taken before TamoFinish, so the runtime leaves out the wait for the queues. The
// channel variables keep their handles after the close, so this must run only once.
void ShutDown() {
    RestoreConsole();
    stopTime = TamoQueryTime();
    // What is queued goes out (or is counted as purged) before the figures are read, so the
    // report shows where every command went; the handles are released after it.
    if (FeedbackHasOwnChannel()) TamoFinish(feedbackChannel);
    if (commandChannel != 0) TamoFinish(commandChannel);
    PrintReport();
    // This still queries the command channel, so it has to come before TamoClose.
    ReportOutputsLeftOn();
    FlushMessages();
    if (FeedbackHasOwnChannel()) TamoClose(feedbackChannel);
    if (commandChannel != 0) TamoClose(commandChannel);
    WriteProfile();
}

// std::exit runs the static destructors and atexit functions, but the local objects of the callers
// are not destroyed.
void ExitHandler(int code) {
    ShutDown();
    std::exit(code);
}
