// The Intellibox P50X binary commands and their answers, as plain functions over bytes.
// No I/O, no clock: the driver, the station emulator, the station tool and the tests share it.
//
// Commands are written as sent in P50X-only mode (no lead-in byte). Answers carry no tag; the
// caller knows which answer it waits for and frames it with FrameReply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tamo::p50x {

using Bytes = std::vector<uint8_t>;

// Opcodes.
inline constexpr uint8_t kXLok = 0x80;
inline constexpr uint8_t kXLokSts = 0x84;
inline constexpr uint8_t kXLokCfg = 0x85;
inline constexpr uint8_t kXFunc = 0x88;
inline constexpr uint8_t kXFuncX = 0x89;
inline constexpr uint8_t kXFunc34 = 0x8A;
inline constexpr uint8_t kXFuncSts = 0x8C;
inline constexpr uint8_t kXFuncXSts = 0x8D;
inline constexpr uint8_t kXFunc34Sts = 0x8E;
inline constexpr uint8_t kXTrnt = 0x90;
inline constexpr uint8_t kXTrntFree = 0x93;
inline constexpr uint8_t kXTrntSts = 0x94;
inline constexpr uint8_t kXTrntGrp = 0x95;
inline constexpr uint8_t kXSensor = 0x98;
inline constexpr uint8_t kXSensOff = 0x99;
inline constexpr uint8_t kX88PGet = 0x9C;
inline constexpr uint8_t kX88PSet = 0x9D;
inline constexpr uint8_t kXVer = 0xA0;
inline constexpr uint8_t kXP50XCh = 0xA1;
inline constexpr uint8_t kXStatus = 0xA2;
inline constexpr uint8_t kXSOSet = 0xA3;
inline constexpr uint8_t kXSOGet = 0xA4;
inline constexpr uint8_t kXHalt = 0xA5;
inline constexpr uint8_t kXPwrOff = 0xA6;
inline constexpr uint8_t kXPwrOn = 0xA7;
inline constexpr uint8_t kXNop = 0xC4;
inline constexpr uint8_t kXP50Len1 = 0xC6;
inline constexpr uint8_t kXP50Len2 = 0xC7;
inline constexpr uint8_t kXEvent = 0xC8;
inline constexpr uint8_t kXEvtLok = 0xC9;
inline constexpr uint8_t kXEvtTrn = 0xCA;
inline constexpr uint8_t kXEvtSen = 0xCB;

inline constexpr uint8_t kLeadIn = 0x58;  // 'X'; 'x' (0x78) is taken as well
inline constexpr uint8_t kLeadInLower = 0x78;
inline constexpr uint8_t kAsciiEnd = 0x5D;  // ']' ends every ASCII answer

// Status codes of the first answer byte.
inline constexpr uint8_t kOk = 0x00;
inline constexpr uint8_t kXSyErr = 0x01;
inline constexpr uint8_t kXBadPrm = 0x02;
inline constexpr uint8_t kXPwOff = 0x06;
inline constexpr uint8_t kXNoTSpcOld = 0x07;
inline constexpr uint8_t kXNoLSpc = 0x08;
inline constexpr uint8_t kXNoTSpc = 0x09;
inline constexpr uint8_t kXNoData = 0x0A;
inline constexpr uint8_t kXNoSlot = 0x0B;
inline constexpr uint8_t kXBadLnp = 0x0C;
inline constexpr uint8_t kXLkBusy = 0x0D;
inline constexpr uint8_t kXBadTnp = 0x0E;
inline constexpr uint8_t kXBadSov = 0x0F;
inline constexpr uint8_t kXNoISpc = 0x10;
inline constexpr uint8_t kXLowTSp = 0x40;
inline constexpr uint8_t kXLkHalt = 0x41;
inline constexpr uint8_t kXLkPOff = 0x42;

bool IsKnownStatus(uint8_t code);
// Done, perhaps with a warning (FIFO nearly full, halted, power off).
bool IsSuccess(uint8_t code);
// Not done because something was full: the same command may be sent again later.
bool IsRetryable(uint8_t code);
const char* StatusName(uint8_t code);

// XStatus bits.
inline constexpr uint8_t kStatusStop = 0x01;
inline constexpr uint8_t kStatusGo = 0x02;
inline constexpr uint8_t kStatusHot = 0x04;
inline constexpr uint8_t kStatusPower = 0x08;
inline constexpr uint8_t kStatusHalt = 0x10;
inline constexpr uint8_t kStatusMore = 0x80;

// XEvent bits, byte 1 / byte 2 / byte 3.
inline constexpr uint8_t kEventLok = 0x01;
inline constexpr uint8_t kEventSen = 0x04;
inline constexpr uint8_t kEventPwOff = 0x08;
inline constexpr uint8_t kEventTrnt = 0x20;
inline constexpr uint8_t kEventMore = 0x80;
inline constexpr uint8_t kEvent2Hot = 0x20;
inline constexpr uint8_t kEvent2Sts = 0x40;
inline constexpr uint8_t kEvent3Overflow = 0x02;

// XLok flags byte.
inline constexpr uint8_t kLokChangeFunctions = 0x80;
inline constexpr uint8_t kLokForce = 0x40;
inline constexpr uint8_t kLokForward = 0x20;
inline constexpr uint8_t kLokLight = 0x10;

// XTrnt second byte.
inline constexpr uint8_t kTrntGreen = 0x80;  // straight
inline constexpr uint8_t kTrntOn = 0x40;

inline constexpr uint32_t kMaxLocoAddress = 9999;
inline constexpr uint32_t kMaxTurnout = 2047;   // 11 address bits; 2048 cannot be written
inline constexpr uint32_t kLastTurnout = 2040;  // the station's documented range ends here
inline constexpr uint32_t kMaxModule = 128;     // XSensor modules; 1..31 are s88
inline constexpr uint8_t kSpeedEmergencyStop = 1;

// The program's speed -127..+127 as the station's speed byte: 0 stays 0, step m is m + 1 up
// to 127, so every step below the top is a speed of its own and none is the emergency stop 1
// (the program's 126 and 127 both go out as 127).
uint8_t StationSpeed(int32_t programSpeed);
// The station's speed byte and direction as the program's speed: byte s is step s - 1, the
// emergency stop reads as 0.
int32_t ProgramSpeed(uint8_t stationSpeed, bool forward);

struct LocoCommand {
    uint32_t address = 0;
    uint8_t speed = 0;  // station speed byte, 0..127
    bool forward = true;
    bool light = false;
    bool force = true;
    bool changeFunctions = false;  // with f1to4 applied; else F1..F4 stay as they are
    uint8_t f1to4 = 0;
};
Bytes EncodeLoco(const LocoCommand& command);
Bytes EncodeFunctions(uint32_t address, uint8_t f1to8);
Bytes EncodeTurnout(uint32_t number, bool straight, bool on);
Bytes EncodeSensor(uint8_t module);
Bytes EncodeS88Scan(uint8_t halfModules);  // X88PSet: how many half-modules the station reads
Bytes EncodeOpcode(uint8_t opcode);        // the commands without arguments

// ASCII commands a driver needs.
Bytes EncodeEmptyAscii();     // "X" CR: mixed mode answers with a short text ending in ']'
Bytes EncodeEnterP50XOnly();  // "XZzA1" CR, sent in mixed mode
Bytes EncodeLeaveP50XOnly();  // "ZzA0" CR, sent without lead-in
// "RT 255" CR in P50X-only mode: after a power-off made at the station (STOP key, short) it
// does not hold CTS off for seconds, which a program that follows events does not need.
Bytes EncodeNoCtsHold();

// Framing of what the station answers.
enum class ReplyKind : uint8_t {
    Status,   // one status byte (XLok, XFunc, XTrnt, power, XNOP, XSensOff, X88PSet...)
    XStatus,  // the status bit byte, a second byte when bit 7 is set
    Sensor,   // XSensor: 00 b1 b2, or an error byte
    Event,    // XEvent: 1 to 3 bytes
    EvtSen,   // XEvtSen: module b1 b2 ... 00
    EvtLok,   // XEvtLok: 5-byte records ... 80
    EvtTrn,   // XEvtTrn: n, then n x 2 bytes
    LokSts,   // 00 speed flags realSpeed, or an error byte
    FuncSts,  // 00 F1..F8, or an error byte
    TrntSts,  // 00 bits, or an error byte
    Value,    // 00 value, or an error byte (X88PGet, XSOGet)
    Version,  // XVer: blocks of n bytes, ended by n = 0
    Ascii,    // text up to and with ']'
};
enum class Scan : uint8_t { NeedMore, Complete, Bad };
struct Framed {
    Scan scan = Scan::NeedMore;
    size_t length = 0;  // with Complete: the answer's bytes
};
// Looks for one whole answer of the given kind at the start of in. Bad means the first byte
// cannot begin such an answer (or the answer breaks the documented limits).
Framed FrameReply(ReplyKind kind, std::span<const uint8_t> in);

struct EventFlags {
    uint8_t byte1 = 0, byte2 = 0, byte3 = 0;
};
struct SensorEntry {
    uint8_t module = 0;
    uint8_t inputs1to8 = 0;   // input 1 in bit 7
    uint8_t inputs9to16 = 0;  // input 9 in bit 7
    bool operator==(const SensorEntry&) const = default;
};
struct LocoEvent {
    uint32_t address = 0;
    uint8_t speed = 0;  // station speed byte
    bool forward = true;
    bool light = false;
    uint8_t f1to8 = 0;
    uint8_t realSpeed = 0;
    bool operator==(const LocoEvent&) const = default;
};
struct TurnoutEvent {
    uint32_t number = 0;
    bool straight = true;
    bool on = false;
    bool operator==(const TurnoutEvent&) const = default;
};

// Decoders of whole answers, as framed by FrameReply.
EventFlags DecodeEvent(std::span<const uint8_t> reply);
std::vector<SensorEntry> DecodeSensorEvents(std::span<const uint8_t> reply);
std::vector<LocoEvent> DecodeLocoEvents(std::span<const uint8_t> reply);
std::vector<TurnoutEvent> DecodeTurnoutEvents(std::span<const uint8_t> reply);

// The station's side.
Bytes EncodeEventReply(const EventFlags& flags);  // leaves out trailing zero bytes
Bytes EncodeSensorEvents(std::span<const SensorEntry> entries);
Bytes EncodeLocoEvents(std::span<const LocoEvent> events);
Bytes EncodeTurnoutEvents(std::span<const TurnoutEvent> events);

// Binary commands from the PC. The length is the opcode plus its arguments; 0 for an opcode
// the station does not know (it drops just that byte and answers nothing).
size_t CommandLength(uint8_t opcode);
// Its name as the documents write it ("XLok", "XNOP"); "" for an opcode it does not know.
// A whole command's text for logs: DescribeBinaryCommand (p50x_commands.h).
const char* CommandName(uint8_t opcode);

}  // namespace tamo::p50x
