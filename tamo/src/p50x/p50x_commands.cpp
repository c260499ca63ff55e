#include "p50x_commands.h"

#include <cstdio>

namespace tamo::p50x {

namespace {

struct CommandName {
    uint8_t opcode;
    const char* name;
};
// clang-format off
constexpr CommandName kNames[] = {
    {kXLok, "XLok"},         {kXLokSts, "XLokSts"},     {kXLokCfg, "XLokCfg"},
    {kXFunc, "XFunc"},       {kXFuncX, "XFuncX"},       {kXFunc34, "XFunc34"},
    {kXFuncSts, "XFuncSts"}, {kXFuncXSts, "XFuncXSts"}, {kXFunc34Sts, "XFunc34Sts"},
    {kXTrnt, "XTrnt"},       {kXTrntFree, "XTrntFree"}, {kXTrntSts, "XTrntSts"},
    {kXTrntGrp, "XTrntGrp"}, {kXSensor, "XSensor"},     {kXSensOff, "XSensOff"},
    {kX88PGet, "X88PGet"},   {kX88PSet, "X88PSet"},     {kXVer, "XVer"},
    {kXP50XCh, "XP50XCh"},   {kXStatus, "XStatus"},     {kXSOSet, "XSOSet"},
    {kXSOGet, "XSOGet"},     {kXHalt, "XHalt"},         {kXPwrOff, "XPwrOff"},
    {kXPwrOn, "XPwrOn"},     {kXNop, "XNOP"},           {kXP50Len1, "XP50Len1"},
    {kXP50Len2, "XP50Len2"}, {kXEvent, "XEvent"},       {kXEvtLok, "XEvtLok"},
    {kXEvtTrn, "XEvtTrn"},   {kXEvtSen, "XEvtSen"},
};
// clang-format on

const char* NameOf(uint8_t opcode) {
    for (const CommandName& n : kNames)
        if (n.opcode == opcode) return n.name;
    return "";
}

}  // namespace

std::optional<BinaryCommand> DecodeBinaryCommand(std::span<const uint8_t> in) {
    if (in.empty()) return std::nullopt;
    const size_t length = CommandLength(in[0]);
    if (length == 0 || length > BinaryCommand{}.bytes.size() || in.size() < length)
        return std::nullopt;
    BinaryCommand c;
    c.opcode = in[0];
    c.name = NameOf(c.opcode);
    c.length = static_cast<uint8_t>(length);
    std::copy(in.begin(), in.begin() + static_cast<ptrdiff_t>(length), c.bytes.begin());
    if (length >= 2) c.first = in[1];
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
            if (c.length == 3) {
                std::snprintf(text, sizeof text, "%s %u", c.name, c.address);
                return text;
            }
            return c.name;
    }
}

}  // namespace tamo::p50x
