// Channel start-up, run once before the main loop.
#include "link/initial_setup.h"

#include <cstring>

#include "channels/channels.h"
#include "config/command_line.h"
#include "config/settings.h"
#include "config/supported_protocols.h"
#include "config/text_output.h"
#include "console/console.h"
#include "link/link_control.h"
#include "link/watched_decoders.h"
#include "screen/screen_constants.h"
#include "screen/screen_layout.h"
#include "tamo.h"

VioModeInfo savedVideoMode = {};
VioCursorInfo savedCursor = {};

namespace {

constexpr uint16_t kModeRecordLength = 34;
constexpr uint16_t kFontRecordLength = 14;
constexpr uint16_t kHiddenCursor = 0xFFFF;
constexpr size_t kSharedLineSize = 512;

const char* ProtocolName(uint32_t protocol) {
    return protocol < kProtocolCount ? ProtocolTable[protocol].name : "";
}

// Opens a channel unless an ending signal came first (then it fails as a cancelled open
// would). On failure *error is the reason, never 0: a failure must not read as success.
uint32_t OpenUnlessEnding(const char* device, uint32_t protocol, uint32_t* error) {
    if (CaughtSignal() != 0) {
        *error = TAMO_E_CANCELLED;
        return 0;
    }
    const uint32_t handle = TamoOpen(device, protocol, 0);
    *error = handle != 0 ? 0 : TamoErrno != 0 ? TamoErrno : TAMO_E_NO_RESPONSE;
    // A signal that came just before the open began is not seen by the library's cancel: the
    // open failed on its own, but the user asked to end, and that is what ends it.
    if (handle == 0 && CaughtSignal() != 0) *error = TAMO_E_CANCELLED;
    return handle;
}

void PrintNotAvailable(const char* device, uint32_t error) {
    PrintMessage("%s not available\n", device);
    PrintMessage("%s\n", TamoQueryErrorText(error));
    PrintCommandSyntax();
}

// After the line of the description: the library's reason (for a driver that probes, the
// rates it tried) and what to look at.
void PrintNotResponding(const char* device, uint32_t protocol, uint32_t error) {
    PrintMessage("Interface on %s not responding (TamoErrno %lu), '%s' terminated!\n", device,
                 static_cast<unsigned long>(error), kProgramName);
    if (error == TAMO_E_CANCELLED) return;
    PrintMessage("%s\n", TamoQueryErrorText(error));
    const ProtocolRecord& row = ProtocolRowOf(protocol);
    const SupportedProtocol* supported = SupportedProtocolOf(protocol);
    PrintMessage(
        "Check that the station is switched on and connected to %s and that %c (%s) is its "
        "protocol%s.\n",
        device, row.letter, row.name, supported != nullptr ? supported->openHint : "");
}

// The 34-row mode with the 8 by 14 font and no visible cursor.
void PrepareConsole() {
    savedVideoMode.cb = kModeRecordLength;
    VioGetMode(&savedVideoMode);
    VioModeInfo mode = {};
    mode.cb = kModeRecordLength;
    VioGetMode(&mode);
    mode.row = kScreenRows;
    mode.hres = 640;
    mode.vres = 480;
    VioFontInfo font = {};
    font.cb = kFontRecordLength;
    font.type = 1;
    font.cxCell = 8;
    font.cyCell = 14;
    font.pbData = nullptr;
    font.cbData = 0;
    VioGetFont(&font);
    VioSetMode(&mode);
    font.type = 0;
    VioSetFont(&font);
    VioGetCurType(&savedCursor);
    VioCursorInfo hidden = savedCursor;
    hidden.attr = kHiddenCursor;
    VioSetCurType(&hidden);
}

void EnableSensorGroups() {
    // A last group of 0 means no sensor groups at all.
    if (settings.lastSensorGroup == 0) return;
    for (uint32_t g = settings.firstSensorGroup; g <= settings.lastSensorGroup; ++g) {
        TamoEnableSensorGroup(feedbackChannel, g);
        if (g == UINT32_MAX) break;
    }
}

}  // namespace

bool FeedbackNeedsOwnChannel() {
    // Whole names: COM1 and COM10, or COM1 and USB1, are different devices.
    return settings.lastSensorGroup != 0 &&
           std::strncmp(settings.commandDevice, settings.feedbackDevice, kDeviceNameSize) != 0;
}

int InitialSetup() {
    PrintMessage("Starting %s %s.%s by %s\n", kProgramName, kMajorVersion, kMinorVersion,
                 kAuthorCredit);
    PrintMessage(
        "Using %s[%s] for commands and %s[%s] for sensor reading,\n"
        "switches %hd to %hd, 8-bits sensor groups %hd to %hd\n",
        settings.commandDevice, ProtocolName(settings.commandProtocol), settings.feedbackDevice,
        ProtocolName(settings.feedbackProtocol), static_cast<short>(settings.firstSwitch),
        static_cast<short>(settings.lastSwitch), static_cast<short>(settings.firstSensorGroup),
        static_cast<short>(settings.lastSensorGroup));
    FlushMessages();

    uint32_t error = 0;
    commandChannel = OpenUnlessEnding(settings.commandDevice, settings.commandProtocol, &error);
    if (commandChannel == 0) {
        if (error == TAMO_E_NOT_AVAILABLE) {
            PrintNotAvailable(settings.commandDevice, error);
        } else if (error != TAMO_E_CANCELLED) {
            PrintNotResponding(settings.commandDevice, settings.commandProtocol, error);
        }
        FlushMessages();
        return static_cast<int>(error);
    }
    startTime = TamoQueryTime();

    if (FeedbackNeedsOwnChannel()) {
        feedbackChannel =
            OpenUnlessEnding(settings.feedbackDevice, settings.feedbackProtocol, &error);
        if (feedbackChannel == 0) {
            if (error == TAMO_E_NOT_AVAILABLE) {
                PrintNotAvailable(settings.feedbackDevice, error);
            } else {
                PrintNotResponding(settings.feedbackDevice, settings.feedbackProtocol, error);
            }
            FlushMessages();
            TamoClose(commandChannel);
            commandChannel = 0;
            return static_cast<int>(error);
        }
    } else {
        feedbackChannel = commandChannel;
        settings.feedbackProtocol = settings.commandProtocol;
        PrintMessage("Command channel also used for feedback\n");
    }

    char shared[kSharedLineSize];
    DescribeSharedAddresses(shared, sizeof shared, feedbackChannel == commandChannel);
    if (shared[0] != '\0') PrintMessage("%s\n", shared);

    // The lines must be out before the console takes over the terminal.
    FlushMessages();
    PrepareConsole();
    EnableSensorGroups();
    // Every locomotive slot starts stopped, its functions off; then the slots and the switches
    // are read from the station, so the screen shows what the station has (the switches, and a
    // function decoder's functions, as they are there).
    for (unsigned slot = 0; slot < kDecoderSlotCount; ++slot) {
        if (settings.decoderSlots[slot].kind != 'L') continue;
        SendLocSpeed(slot, 0);
        SendLocFunctions(slot, 0);
    }
    WatchShownLayout();
    // A failure of those first commands stays shown on the screen just built.
    const int32_t failed = HeldError();
    BuildScreen();
    ShowError(failed);
    return 0;
}
