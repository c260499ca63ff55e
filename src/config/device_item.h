// The two steps the profile and the command line share: taking a device item such as COM2:L
// apart, and applying a protocol letter.
#pragma once

#include <cstddef>

struct DeviceItemResult {
    int errors;            // 0 or 1
    bool hasProtocolPart;  // a protocol letter followed the device name
    bool refused;          // the device name was too long; nothing was changed
    size_t nameEnd;        // offset of the character that ended the device name, or the
                           // length of the text when it holds no device name
};

// Fills the device name and protocol number of the role (kCommandRole, kFeedbackRole).
DeviceItemResult ParseDeviceItem(int role, const char* text);
// Looks the letter up in the selectable rows; returns 1 when the program cannot run it.
int ApplyProtocolLetter(int role, char c);
// The line after a device item in error: what a device item is made of.
void PrintDeviceItemHint();
