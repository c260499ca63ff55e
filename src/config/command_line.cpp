// The program's parameters "[dev:p] [Txxx] [Cyyy]".
#include "config/command_line.h"

#include <stdint.h>
#include <string.h>

#include "config/device_item.h"
#include "config/numbering.h"
#include "config/settings.h"
#include "config/text_output.h"

namespace {

// Turns the parameters into device, switch range and sensor group range in the shared settings,
// and counts the errors. ParseCommandLine walks them left to right: one with a colon goes to
// ParseDeviceItem, while the rest are scanned as a letter and number and handed to TakeTurnout or
// TakeSensor. Both interpret numbers by the protocol the settings hold at that moment, so a device
// item has to stand before the numbers that depend on it. A Parse record carries what earlier
// parameters did, because a first bound and a later one act differently. CapRanges trims the
// result once the loop has ended.
constexpr char kProgramName[] = "KORVAN";
// Positions 1 and 2 name the command and the feedback device.
constexpr int kDeviceRoles = 2;
// Both limits count the numbers in a range with both ends included, which is why CapRanges adds
// the limit less one.
constexpr uint32_t kMostSwitches = 256;
constexpr uint32_t kMostSensorGroups = 73;
// Shown in the message for a letter or a number that could not be scanned.
constexpr char kUnscannedLetter = '?';
// An empty parameter is therefore reported as (?0), and one with a letter but no digits, such as
// Tx, as (T0).
constexpr unsigned long kUnscannedNumber = 0;

char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Plain comparisons also take negative char values, which the library's isspace must not be given.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Only the first character after - or / is looked at, so -help and /h? count as help too.
bool IsHelp(const char* parameter) {
    if (strcmp(parameter, "--help") == 0) return true;
    return (parameter[0] == '-' || parameter[0] == '/') &&
           (parameter[1] == 'h' || parameter[1] == 'H' || parameter[1] == '?');
}

// "%c%lu": one character, then decimal digits after any whitespace; a number beyond 32 bits
// is taken as the largest.
bool ScanLetterNumber(const char* parameter, char* letter, unsigned long* number) {
    *letter = kUnscannedLetter;
    *number = kUnscannedNumber;
    // Leaving here keeps the scan from stepping past the terminator of an empty string.
    if (parameter[0] == '\0') return false;
    *letter = parameter[0];
    const char* p = parameter + 1;
    while (IsSpace(*p)) ++p;
    // The letter is already stored at this point, so the caller's message can show it although the
    // scan failed.
    if (*p < '0' || *p > '9') return false;
    uint64_t value = 0;
    // The scan stops at the first non-digit and ignores what follows: T12x gives T and 12.
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Clamping on each digit keeps the 64-bit product from overflowing however long the number
        // is; once at the largest value, further digits leave it there.
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    *number = static_cast<unsigned long>(value);
    return true;
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Two letters at the start: a device name given without its colon and protocol letter.
bool LooksLikeDeviceName(const char* parameter) {
    return IsAsciiLetter(parameter[0]) && IsAsciiLetter(parameter[1]);
}

// Lives for one ParseCommandLine call. The two seen flags tell the first T or C, which replaces
// the range already in the settings, from later ones, which extend or move it.
struct Parse {
    int errors = 0;
    bool turnoutSeen = false;
    bool sensorSeen = false;
    const char* boundTurnout = nullptr;  // the turnout parameter a later one must not be below
};

// A counted error the description leaves without a message: say which parameter it was.
void PrintReversedTurnout(const Parse& parse, const char* parameter) {
    // The caller counts the error. The empty string stands in for a null pointer, which %s must
    // not be given.
    PrintMessage(
        "Parameter '%s' in error: below '%s' before it; the switch range's lower bound comes "
        "first\n",
        parameter, parse.boundTurnout != nullptr ? parse.boundTurnout : "");
}

// Returns false when the remaining parameters are not to be examined.
bool TakeTurnout(Parse& parse, const char* parameter, uint32_t n) {
    const uint32_t protocol = settings.commandProtocol;
    const ProtocolRecord& row = ProtocolRowOf(protocol);
    // The bounds are in user numbers, so they are tested before any conversion. A number outside
    // them ends the whole parse, not just this parameter.
    if (n < row.turnoutFirst || n > row.turnoutLast) {
        PrintMessage("%s exceeding range for %s protocol\n", parameter, row.name);
        ++parse.errors;
        return false;
    }
    const NumberRange switches = SwitchesOfUserNumber(protocol, n);
    switch (SwitchNumbering(protocol)) {
        case Numbering::oneToOne:
            // The first number is both bounds until another follows: T5 gives 5..5, then T20 gives
            // 5..20.
            if (!parse.turnoutSeen) {
                settings.firstSwitch = settings.lastSwitch = n;
                parse.boundTurnout = parameter;
            } else if (n < settings.lastSwitch) {
                // The range stays as it was and parsing goes on; only the error count changes.
                PrintReversedTurnout(parse, parameter);
                ++parse.errors;
            } else {
                parse.boundTurnout = parameter;
                // The old upper bound becomes the lower one, so it must be copied before
                // lastSwitch is overwritten. After 5..20, T30 gives 20..30.
                settings.firstSwitch = settings.lastSwitch;
                settings.lastSwitch = n;
            }
            break;
        case Numbering::trix:
            if (!parse.turnoutSeen) {
                // One address covers eight switches: T2 gives 17..24, and a following T5 gives
                // 17..48.
                settings.firstSwitch = switches.first;
                settings.lastSwitch = switches.last;
                parse.boundTurnout = parameter;
            } else if (settings.firstSwitch > switches.last) {
                PrintReversedTurnout(parse, parameter);
                ++parse.errors;
            } else {
                settings.lastSwitch = switches.last;
            }
            break;
        default:
            // A protocol with no switch numbering gets the empty range 0..0.
            settings.firstSwitch = settings.lastSwitch = 0;
            break;
    }
    parse.turnoutSeen = true;
    return true;
}

bool TakeSensor(Parse& parse, const char* parameter, uint32_t n) {
    const uint32_t protocol = settings.feedbackProtocol;
    const ProtocolRecord& row = ProtocolRowOf(protocol);
    // A number below the first sensor selects no sensor groups and ends the parse without counting
    // an error.
    if (n < row.sensorFirst) {
        settings.firstSensorGroup = settings.lastSensorGroup = 0;
        return false;
    }
    if (n > row.sensorLast) {
        PrintMessage("%s exceeding range for %s protocol\n", parameter, row.name);
        ++parse.errors;
        return false;
    }
    const NumberRange groups = SensorGroupsOfUserNumber(protocol, n);
    switch (SensorNumbering(protocol)) {
        case Numbering::module:
            // The first names the modules 1 to n; a later one runs from the module named before.
            if (!parse.sensorSeen) {
                settings.firstSensorGroup = 1;
                settings.lastSensorGroup = groups.last;
            } else if (groups.last > settings.lastSensorGroup) {
                // Uses the old upper bound, so it has to run before the next assignment. C3 gives
                // 1..6; C5 then gives 5..10, which is modules 3 to 5. A module not above the last
                // one changes nothing.
                settings.firstSensorGroup = settings.lastSensorGroup - 1;
                settings.lastSensorGroup = groups.last;
            }
            break;
        case Numbering::oneToOne:
        case Numbering::trix:
            if (!parse.sensorSeen) {
                // Under one-to-one numbering C4 gives 4..4 and C9 then 4..9; a number below the
                // first group is passed over silently.
                settings.firstSensorGroup = settings.lastSensorGroup = groups.first;
            } else if (n >= settings.firstSensorGroup) {
                settings.lastSensorGroup = groups.last;
            }
            break;
        default:
            settings.firstSensorGroup = settings.lastSensorGroup = 0;
            break;
    }
    parse.sensorSeen = true;
    return true;
}

void CapRanges() {
    if (uint64_t{settings.lastSwitch} > uint64_t{settings.firstSwitch} + (kMostSwitches - 1)) {
        settings.lastSwitch = settings.firstSwitch + (kMostSwitches - 1);
        PrintMessage("Range of switches limited to: %lu..%lu\n",
                     static_cast<unsigned long>(settings.firstSwitch),
                     static_cast<unsigned long>(settings.lastSwitch));
    }
    if (uint64_t{settings.lastSensorGroup} >
        uint64_t{settings.firstSensorGroup} + (kMostSensorGroups - 1)) {
        settings.lastSensorGroup = settings.firstSensorGroup + (kMostSensorGroups - 1);
        PrintMessage("Range of 8-bits sensor groups limited to: %lu..%lu\n",
                     static_cast<unsigned long>(settings.firstSensorGroup),
                     static_cast<unsigned long>(settings.lastSensorGroup));
    }
}

}  // namespace

void PrintCommandSyntax() {
    PrintMessage(
        "\nCommand syntax:\n\n  %s [dev:p] [Txxx] [Cyyy]\n\n  \t      dev = device name "
        "(COM1,COM2,etc.)\n  \t      p   =  protocol letter (D,M,I,L,T,U)\n  \t\t1st device for "
        "commands, 2nd for feedback monitoring\n  \tTxxx: xxx = Turnout specification\n  \tCyyy: "
        "yyy = contact sensorgroup specification\n\n Tuenouts and Sensorgroups require lower and "
        "upper bounds\n See the documentation for more details.\n\n",
        kProgramName);
    // Where the documentation is: the program's own list of protocols and its manual page.
    PrintMessage(" korvan --version names the protocols driven; man korvan tells the rest.\n\n");
}

int ParseCommandLine(int count, char** parameters) {
    // Help is recognised only as the first parameter, and returns before any setting is touched.
    if (count > 1 && parameters != nullptr && parameters[1] != nullptr && IsHelp(parameters[1])) {
        PrintCommandSyntax();
        return 1;
    }
    Parse parse;
    for (int i = 1; i < count && parameters != nullptr && parameters[i] != nullptr; ++i) {
        const char* parameter = parameters[i];
        // Tested before the letter scan, which would reject COM1:L because no digit follows the C.
        if (strchr(parameter, ':') != nullptr) {
            if (i - 1 >= kDeviceRoles) {
                // Only two devices have a role; a third is a mistake, not a wish to ignore.
                PrintMessage(
                    "Device parameter '%s' in position %d has no role: only positions 1 and 2 name "
                    "devices\n",
                    parameter, i);
                ++parse.errors;
                continue;
            }
            // The position alone decides the role: parameter 1 is role 0, commands, and parameter
            // 2 is role 1, feedback.
            parse.errors += ParseDeviceItem(i - 1, parameter).errors;
            continue;
        }
        char letter;
        unsigned long number;
        if (!ScanLetterNumber(parameter, &letter, &number)) {
            PrintMessage("Invalid parameter '%s' (%c%lu) ignored\n", parameter, letter, number);
            // COM1 without a colon fails the scan at its O and starts with two letters, so the
            // hint about device items follows.
            if (LooksLikeDeviceName(parameter)) PrintDeviceItemHint();
            ++parse.errors;
            continue;
        }
        const char kind = UpperAscii(letter);
        bool goOn = true;
        if (kind == 'T') {
            goOn = TakeTurnout(parse, parameter, static_cast<uint32_t>(number));
        } else if (kind == 'C') {
            goOn = TakeSensor(parse, parameter, static_cast<uint32_t>(number));
        } else {
            // An unknown letter with a valid number, such as X5, is reported but not counted as an
            // error.
            PrintMessage("Unknown parameter: %s\n", parameter);
        }
        if (!goOn) break;
    }
    // Runs after the loop because each parameter can still move the bounds, and also when the loop
    // stopped early.
    CapRanges();
    return parse.errors;
}
