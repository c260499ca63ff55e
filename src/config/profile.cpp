// Reading and writing KORVAN.PRO: one line of fourteen tokens.
#include "config/profile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/device_item.h"
#include "config/numbering.h"
#include "config/settings.h"
#include "config/text_output.h"
#include "console/console.h"

void (*profileBeep)(uint32_t, uint32_t) = DosBeep;
void (*profileSleep)(uint32_t) = DosSleep;

namespace {

constexpr char kProgramName[] = "KORVAN";
constexpr char kExtension[] = "PRO";
// Shown in messages for a letter or a number that could not be scanned.
constexpr char kUnscannedLetter = '?';
constexpr unsigned long kUnscannedNumber = 0;

bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void ProfileName(char* name, size_t size) {
    snprintf(name, size, "%s.%s", kProgramName, kExtension);
}

// Scanning as the patterns "%s", "%c", "%lu" and " " do, over the open file; a failed
// conversion leaves the character it stopped at unread.
void SkipSpace(FILE* file) {
    int c;
    while ((c = getc(file)) != EOF && IsSpace(c)) {
    }
    if (c != EOF) ungetc(c, file);
}

// A run of non-blanks; keeps at most kLongestProfileToken characters and skips the rest.
bool ScanToken(FILE* file, char* token) {
    SkipSpace(file);
    size_t length = 0;
    int c;
    while ((c = getc(file)) != EOF && !IsSpace(c)) {
        if (length < static_cast<size_t>(kLongestProfileToken))
            token[length++] = static_cast<char>(c);
    }
    if (c != EOF) ungetc(c, file);
    token[length] = '\0';
    return length > 0;
}

bool ScanChar(FILE* file, char* letter) {
    const int c = getc(file);
    if (c == EOF) return false;
    *letter = static_cast<char>(c);
    return true;
}

// Decimal digits after any whitespace; a number beyond 32 bits is taken as the largest.
bool ScanNumber(FILE* file, unsigned long* number) {
    SkipSpace(file);
    int c = getc(file);
    if (c == EOF) return false;
    if (c < '0' || c > '9') {
        ungetc(c, file);
        return false;
    }
    uint64_t value = 0;
    do {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) value = UINT32_MAX + uint64_t{1};
        c = getc(file);
    } while (c >= '0' && c <= '9');
    if (c != EOF) ungetc(c, file);
    *number = static_cast<unsigned long>(value > UINT32_MAX ? UINT32_MAX : value);
    return true;
}

// "%c%lu ": true when both were read.
bool ScanItem(FILE* file, char* letter, unsigned long* number) {
    *letter = kUnscannedLetter;
    *number = kUnscannedNumber;
    if (!ScanChar(file, letter) || !ScanNumber(file, number)) return false;
    SkipSpace(file);
    return true;
}

// "%c%lu %c%lu ": true when all four were read.
struct Pair {
    char letterA, letterB;
    unsigned long a, b;
};
bool ScanPair(FILE* file, Pair* pair) {
    pair->letterB = kUnscannedLetter;
    pair->b = kUnscannedNumber;
    return ScanItem(file, &pair->letterA, &pair->a) && ScanItem(file, &pair->letterB, &pair->b);
}

bool Within(unsigned long n, uint32_t first, uint32_t last) {
    return n >= first && n <= last;
}

// Both items carry the letter (in either case) and lie within the bounds, the lower first.
bool PairFits(const Pair& pair, char letter, uint32_t first, uint32_t last) {
    const char lower = static_cast<char>(letter - 'A' + 'a');
    const bool letters = (pair.letterA == letter || pair.letterA == lower) &&
                         (pair.letterB == letter || pair.letterB == lower);
    return letters && Within(pair.a, first, last) && Within(pair.b, first, last) &&
           pair.b >= pair.a;
}

int ReadDeviceItem(FILE* file, int role) {
    char token[kLongestProfileToken + 1];
    // A file that ends here gives an empty item, which is reported like any item in error.
    ScanToken(file, token);
    SkipSpace(file);
    const DeviceItemResult item = ParseDeviceItem(role, token);
    if (item.refused || item.hasProtocolPart) return item.errors;
    token[item.nameEnd] = '\0';
    PrintMessage("Profile parameter '%s' in error\n", token);
    if (token[0] != '\0') PrintDeviceItemHint();
    return 1;
}

int ReadDecoderSlot(FILE* file, DecoderSlot* slot) {
    const ProtocolRecord& row = ProtocolRowOf(settings.commandProtocol);
    char letter;
    unsigned long number;
    if (!ScanItem(file, &letter, &number)) {
        PrintMessage("Error in profile parameter '%c%lu'\n", letter, number);
        PrintMessage("Loc address bounds for %s protocol: %lu..%lu\n", row.name,
                     static_cast<unsigned long>(row.locFirst),
                     static_cast<unsigned long>(row.locLast));
        return 1;
    }
    slot->kind = letter == 'f' || letter == 'F' ? 'F' : 'L';
    slot->address = static_cast<uint16_t>(number % (static_cast<uint64_t>(row.locLast) + 1));
    return 0;
}

int ReadTurnoutPair(FILE* file) {
    const ProtocolRecord& row = ProtocolRowOf(settings.commandProtocol);
    Pair pair;
    const bool scanned = ScanPair(file, &pair);
    if (scanned && PairFits(pair, 'T', row.turnoutFirst, row.turnoutLast)) {
        const NumberRange range = SwitchRangeOfUserPair(
            settings.commandProtocol, static_cast<uint32_t>(pair.a), static_cast<uint32_t>(pair.b));
        settings.firstSwitch = range.first;
        settings.lastSwitch = range.last;
        return 0;
    }
    PrintMessage("Error in profile parameters '%c%lu %c%lu'\n", pair.letterA, pair.a, pair.letterB,
                 pair.b);
    PrintMessage("Turnout bounds for %s protocol: %lu..%lu\n", row.name,
                 static_cast<unsigned long>(row.turnoutFirst),
                 static_cast<unsigned long>(row.turnoutLast));
    return 1;
}

int ReadSensorPair(FILE* file) {
    const ProtocolRecord& row = ProtocolRowOf(settings.feedbackProtocol);
    Pair pair;
    const bool scanned = ScanPair(file, &pair);
    if (scanned && pair.a == 0 && pair.b == 0) {
        settings.firstSensorGroup = settings.lastSensorGroup = 0;
        return 0;
    }
    if (scanned && PairFits(pair, 'C', row.sensorFirst, row.sensorLast)) {
        const NumberRange range =
            SensorRangeOfUserPair(settings.feedbackProtocol, static_cast<uint32_t>(pair.a),
                                  static_cast<uint32_t>(pair.b));
        settings.firstSensorGroup = range.first;
        settings.lastSensorGroup = range.last;
        return SensorNumbering(settings.feedbackProtocol) == Numbering::none ? 1 : 0;
    }
    PrintMessage("Error in profile parameters '%c%lu %c%lu'\n", pair.letterA, pair.a, pair.letterB,
                 pair.b);
    PrintMessage("SensorGroup bounds for %s protocol: %lu..%lu\n", row.name,
                 static_cast<unsigned long>(row.sensorFirst),
                 static_cast<unsigned long>(row.sensorLast));
    PrintMessage("SensorGroup bounds=%lu..%lu\n",
                 static_cast<unsigned long>(settings.firstSensorGroup),
                 static_cast<unsigned long>(settings.lastSensorGroup));
    return 1;
}

// The device name as text, even if the field were ever left without its terminating zero.
int DeviceLength(const char* device) {
    return static_cast<int>(strnlen(device, kDeviceNameSize));
}

bool WriteSettings(FILE* file) {
    const ProtocolRecord& command = ProtocolRowOf(settings.commandProtocol);
    const ProtocolRecord& feedback = ProtocolRowOf(settings.feedbackProtocol);
    const NumberRange switches =
        UserPairOfSwitchRange(settings.commandProtocol, settings.firstSwitch, settings.lastSwitch);
    const NumberRange sensors = UserPairOfSensorRange(
        settings.feedbackProtocol, settings.firstSensorGroup, settings.lastSensorGroup);
    bool ok = fprintf(file, "%.*s:%c ", DeviceLength(settings.commandDevice),
                      settings.commandDevice, command.letter) >= 0;
    ok = fprintf(file, "%.*s:%c ", DeviceLength(settings.feedbackDevice), settings.feedbackDevice,
                 feedback.letter) >= 0 &&
         ok;
    for (const DecoderSlot& slot : settings.decoderSlots) {
        ok = fprintf(file, "%c%hu ", slot.kind, slot.address) >= 0 && ok;
    }
    ok = fprintf(file, "T%hu T%hu ", static_cast<unsigned short>(switches.first),
                 static_cast<unsigned short>(switches.last)) >= 0 &&
         ok;
    ok = fprintf(file, "C%hu C%hu\n", static_cast<unsigned short>(sensors.first),
                 static_cast<unsigned short>(sensors.last)) >= 0 &&
         ok;
    return ok;
}

// A file name with the current folder before it unless it is absolute. It goes out in the
// file system's own bytes, as the shell shows it; only control bytes are replaced, so a name
// cannot steer the terminal.
void PrintFullPath(const char* path) {
    char shown[2 * PATH_MAX];
    if (path[0] == '/') {
        snprintf(shown, sizeof shown, "%s", path);
    } else {
        char folder[PATH_MAX];
        if (getcwd(folder, sizeof folder) == nullptr) snprintf(folder, sizeof folder, ".");
        snprintf(shown, sizeof shown, "%s%s%s", folder, strcmp(folder, "/") == 0 ? "" : "/", path);
    }
    for (char* c = shown; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
    }
    fputs(shown, stdout);
}

// Makes the rename itself survive a crash.
void SyncFolder(const char* folder) {
    const int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    fsync(descriptor);
    close(descriptor);
}

// Follows symbolic links from path to the file they lead to (which need not exist yet), so
// the profile is written through the link and the link stays. False with errno on a loop or
// a name too long.
bool FollowLinks(char* path, size_t size) {
    constexpr int kMostLinks = 40;
    for (int hop = 0; hop < kMostLinks; ++hop) {
        char target[PATH_MAX];
        const ssize_t n = readlink(path, target, sizeof target - 1);
        if (n < 0) return errno == EINVAL || errno == ENOENT;  // not a link: this is the file
        target[n] = '\0';
        // A relative target counts from the folder that holds the link.
        char* slash = strrchr(path, '/');
        const size_t keep =
            target[0] == '/' || slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
        if (keep + static_cast<size_t>(n) + 1 > size) {
            errno = ENAMETOOLONG;
            return false;
        }
        memcpy(path + keep, target, static_cast<size_t>(n) + 1);
    }
    errno = ELOOP;
    return false;
}

// The folder part of path ("." when it has none).
void FolderOf(const char* path, char* folder, size_t size) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        snprintf(folder, size, ".");
    } else if (slash == path) {
        snprintf(folder, size, "/");
    } else {
        snprintf(folder, size, "%.*s", static_cast<int>(slash - path), path);
    }
}

// The line after the report when the settings could not be kept, with the reason.
void PrintNotSaved(const char* path, int error) {
    PrintMessage("The settings were not saved: ");
    PrintFullPath(path);
    // What is there now, as the failed write left it.
    struct stat there {};
    const char* left = "no file was made";
    if (lstat(path, &there) == 0) {
        left = S_ISREG(there.st_mode)   ? "the file there is unchanged"
               : S_ISDIR(there.st_mode) ? "the folder of that name is left as it is"
               : S_ISLNK(there.st_mode) ? "the link there is unchanged"
                                        : "what is there is left as it is";
    }
    PrintMessage(" cannot be written (%s); %s.\n", strerror(error), left);
}

// The new profile goes to a temporary file in the folder of the file it replaces, reaches
// the disk, and only then takes its place. Returns 0, or the errno of the step that failed.
int ReplaceProfile(const char* path) {
    char temporary[PATH_MAX + 8];
    snprintf(temporary, sizeof temporary, "%s.XXXXXX", path);
    const int descriptor = mkstemp(temporary);
    if (descriptor < 0) return errno;
    // mkstemp makes the file private; give it the mode a plain create would have.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, 0666 & ~mask);
    FILE* file = fdopen(descriptor, "w");
    if (file == nullptr) {
        const int error = errno;
        close(descriptor);
        unlink(temporary);
        return error;
    }
    int error = 0;
    errno = 0;
    bool ok = WriteSettings(file);
    ok = fflush(file) == 0 && ok;
    ok = fsync(fileno(file)) == 0 && ok;
    if (!ok) error = errno != 0 ? errno : EIO;
    if (fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (error == 0 && rename(temporary, path) != 0) error = errno;
    if (error != 0) {
        unlink(temporary);
        return error;
    }
    char folder[PATH_MAX];
    FolderOf(path, folder, sizeof folder);
    SyncFolder(folder);
    return 0;
}

}  // namespace

void PrintProfileHint() {
    char name[16];
    ProfileName(name, sizeof name);
    PrintMessage("The profile is ");
    PrintFullPath(name);
    PrintMessage("; removing it restores the defaults.\n");
}

int ReadProfile() {
    char name[16];
    ProfileName(name, sizeof name);
    // A folder (or a pipe, a device) of that name is no profile: reading it would give a
    // message for every item, or wait for ever on a pipe.
    struct stat st {};
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        PrintMessage("Profile ");
        PrintFullPath(name);
        PrintMessage(S_ISDIR(st.st_mode) ? " is a folder, not a file\n" : " is not a plain file\n");
        profileBeep(400, 100);
        profileSleep(900);
        return 1;
    }
    FILE* file = fopen(name, "r");
    if (file == nullptr) return 0;
    int errors = 0;
    errors += ReadDeviceItem(file, kCommandRole);
    errors += ReadDeviceItem(file, kFeedbackRole);
    for (DecoderSlot& slot : settings.decoderSlots) errors += ReadDecoderSlot(file, &slot);
    errors += ReadTurnoutPair(file);
    errors += ReadSensorPair(file);
    fclose(file);
    if (errors != 0) {
        profileBeep(400, 100);
        profileSleep(900);
    }
    return errors;
}

// A failed or interrupted write never loses the settings kept before: the old file stays
// until the new one is complete, and a line says what went wrong.
int WriteProfile() {
    char path[PATH_MAX];
    ProfileName(path, sizeof path);
    int error = FollowLinks(path, sizeof path) ? 0 : errno;
    if (error == 0) error = ReplaceProfile(path);
    if (error == 0) return 0;
    PrintNotSaved(path, error);
    return 1;
}
