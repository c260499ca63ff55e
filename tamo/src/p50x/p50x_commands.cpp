/*
 * Turns the bytes of one command into a BinaryCommand, and a decoded command into a line of log
 * text. The decoder first fills the general fields by length alone, then a switch on the opcode
 * adds or replaces those with a layout of their own. The describer works from these fields and
 * never goes back to the raw bytes.
 */
#include "p50x_commands.h"

#include <cstdio>

namespace tamo::p50x {

std::optional<BinaryCommand> DecodeBinaryCommand(std::span<const uint8_t> in) {
    if (in.empty()) return std::nullopt;
    const size_t length = CommandLength(in[0]);
    // The size check keeps the copy inside the 5-byte array. Bytes beyond the command's length are
    // left unread.
    if (length == 0 || length > BinaryCommand{}.bytes.size() || in.size() < length)
        return std::nullopt;
    BinaryCommand c;
    c.opcode = in[0];
    c.name = CommandName(c.opcode);
    c.length = static_cast<uint8_t>(length);
    std::copy(in.begin(), in.begin() + static_cast<ptrdiff_t>(length), c.bytes.begin());
    if (length >= 2) c.first = in[1];
    // In a three-byte command value is also the high address byte: arguments 2C 01 give address
    // 300 and value 1.
    if (length >= 3) {
        c.address = static_cast<uint32_t>(in[1] | in[2] << 8);
        c.value = in[length - 1];
    }
    switch (c.opcode) {
        case kXLok:
            c.speed = in[3];
            c.flags = in[4];
            break;
        case kXFunc:
        case kXFuncX:
        case kXFunc34:
            c.functions = in[3];
            break;
        case kXTrnt:
            // Replaces the 16-bit address from above, because the high bits of the second byte are
            // flags: 05 21 would read as 8453, but is turnout 261 with reserve set.
            c.address = in[1] | static_cast<uint32_t>(in[2] & 0x07) << 8;
            c.green = (in[2] & kTrntGreen) != 0;
            c.on = (in[2] & kTrntOn) != 0;
            c.reserve = (in[2] & 0x20) != 0;
            c.noCommand = (in[2] & 0x10) != 0;
            break;
        default:
            break;
    }
    return c;
}

std::string DescribeBinaryCommand(const BinaryCommand& c) {
    char text[96];
    switch (c.opcode) {
        case kXLok:
            std::snprintf(text, sizeof text, "XLok %u speed %u%s %s light %s%s", c.address, c.speed,
                          c.speed == kSpeedEmergencyStop ? " (emergency stop)" : "",
                          (c.flags & kLokForward) ? "forward" : "reverse",
                          (c.flags & kLokLight) ? "on" : "off",
                          (c.flags & kLokChangeFunctions) ? " F1-F4 set" : "");
            return text;
        case kXFunc:
            std::snprintf(text, sizeof text, "XFunc %u F1-F8 %02X", c.address, c.functions);
            return text;
        case kXTrnt:
            std::snprintf(text, sizeof text, "XTrnt %u %s %s", c.address, c.green ? "green" : "red",
                          c.on ? "on" : "off");
            return text;
        case kXSensor:
        case kXTrntGrp:
        case kX88PGet:
        case kXP50XCh:
        case kXP50Len1:
            std::snprintf(text, sizeof text, "%s %u", c.name, c.first);
            return text;
        case kX88PSet:
        case kXP50Len2:
            std::snprintf(text, sizeof text, "%s %u %u", c.name, c.first, c.value);
            return text;
        default:
            // Both argument bytes print as one number; with another length only the name is shown.
            if (c.length == 3) {
                std::snprintf(text, sizeof text, "%s %u", c.name, c.address);
                return text;
            }
            return c.name;
    }
}

}  // namespace tamo::p50x
