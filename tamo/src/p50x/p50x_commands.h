// The P50X binary commands as the station reads them: one decoder that the station emulator
// runs its handlers on and that describes a command for logs (korvan-station shows every
// command it takes this way). Pure functions over bytes, like p50x_messages.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "p50x_messages.h"

namespace tamo::p50x {

// One whole binary command, its arguments by meaning. Fields a command does not have are 0.
struct BinaryCommand {
    uint8_t opcode = 0;
    const char* name = "";
    uint8_t length = 0;              // opcode and arguments
    std::array<uint8_t, 5> bytes{};  // as received, the first length of them

    // The first argument byte: XSensor module, XTrntGrp group, XP50XCh lead-in, X88PGet
    // and X88PSet index, the P50 command of XP50Len1/2.
    uint8_t first = 0;
    // The two first argument bytes, low byte first: locomotive address (XLok, XLokSts,
    // XFunc...), special option (XSOGet, XSOSet), turnout number (XTrntSts). For XTrnt the
    // 11-bit turnout number.
    uint32_t address = 0;

    // XLok: speed byte and flags byte (kLok* bits).
    uint8_t speed = 0;
    uint8_t flags = 0;
    // XFunc: F1..F8. XFuncX, XFunc34: their first function byte.
    uint8_t functions = 0;
    // XTrnt.
    bool green = false;      // the straight output
    bool on = false;         // output on
    bool reserve = false;    // reserved for the PC
    bool noCommand = false;  // nothing to the track
    // X88PSet, XP50Len2, XSOSet: the last argument byte.
    uint8_t value = 0;

    std::span<const uint8_t> Bytes() const { return std::span<const uint8_t>(bytes).first(length); }
};

// The command at the start of in: nullopt when in is shorter than its command or the opcode
// is one the station does not know (CommandLength gives 0).
std::optional<BinaryCommand> DecodeBinaryCommand(std::span<const uint8_t> in);
// A short text for logs: "XTrnt 5 green on", "XLok 3 speed 64 forward light on".
std::string DescribeBinaryCommand(const BinaryCommand& command);

}  // namespace tamo::p50x
