// Device items ("COM2:L") and protocol letters.
#include "config/device_item.h"

#include <string.h>

#include "config/settings.h"
#include "config/supported_protocols.h"
#include "config/text_output.h"

namespace {

// Takes a device item apart and stores its name and protocol under the given role. ParseDeviceItem
// finds the name, refuses it if too long, stores it in upper case and passes the first non-blank
// character after the separator to ApplyProtocolLetter. That function checks whether the program
// can run the protocol separately from finding its number in the table.
constexpr int kSelectableRows = 20;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Upper case for the letters a to z only, whatever the locale says.
char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

int ApplyProtocolLetter(int role, char c) {
    c = UpperAscii(c);
    int errors = 0;
    if (SupportedProtocolOfLetter(c) == nullptr) {
        PrintMessage("Protocol id '%c' not supported by Korvan\n", c);
        errors = 1;
    }
    // Runs even after the error above: a letter that is in these rows but not supported still sets
    // the role's protocol, while one in neither leaves it unchanged.
    for (int row = 0; row < kSelectableRows; ++row) {
        if (ProtocolTable[row].letter == c) {
            ProtocolOfRole(role) = ProtocolTable[row].id;
            break;
        }
    }
    return errors;
}

void PrintDeviceItemHint() {
    PrintMessage(
        "A device item is a device name, a colon and a protocol letter, for example COM1:U.\n");
}

DeviceItemResult ParseDeviceItem(int role, const char* text) {
    DeviceItemResult result{0, false, false, strlen(text)};
    size_t start = 0;
    while (text[start] == ':' || IsBlank(text[start])) ++start;
    size_t end = start;
    while (text[end] != '\0' && text[end] != ':' && !IsBlank(text[end])) ++end;
    // Nothing but colons and blanks: no error, and the role keeps its device.
    if (end == start) return result;
    result.nameEnd = end;

    // A name that does not fit would be cut into another device's name: refuse it whole.
    if (end - start >= static_cast<size_t>(kDeviceNameSize)) {
        PrintMessage("Device name '%.*s' too long: at most %d characters\n",
                     static_cast<int>(end - start), text + start, kDeviceNameSize - 1);
        result.errors = 1;
        result.refused = true;
        return result;
    }
    char* device = DeviceOfRole(role);
    // Clearing the whole buffer removes the tail of a longer earlier name and supplies the
    // terminator, since the name is at least one character shorter than the buffer.
    memset(device, 0, kDeviceNameSize);
    for (size_t i = start; i < end; ++i) device[i - start] = UpperAscii(text[i]);

    if (text[end] == '\0') return result;
    // For COM2:L the name ends at offset 4 and the letter is at 5. The protocol is left alone when
    // nothing follows the name.
    size_t protocol = end + 1;
    while (IsBlank(text[protocol])) ++protocol;
    if (text[protocol] == '\0') return result;
    result.hasProtocolPart = true;
    result.errors = ApplyProtocolLetter(role, text[protocol]);
    return result;
}
