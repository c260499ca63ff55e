// XpressNet messages as a Lenz PC interface (LI100, LI100F, LI101F, LI-USB) carries them:
// layouts, a pure codec over bytes, and the framer that cuts a byte stream into checked
// frames. No I/O, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace tamo::xpressnet {

// Header nibble + up to 15 data bytes + the check byte.
inline constexpr size_t kMaxFrameLength = 17;
inline constexpr uint32_t kMaxTurnoutNumber = 1024;
inline constexpr uint32_t kMaxFeedbackAddress = 127;  // feedback modules 0..127 = groups 1..128
inline constexpr uint32_t kMaxShortAddress = 99;      // Lenz: 1..99 short, 100..9999 long
inline constexpr uint32_t kMaxLocoAddress = 9999;

// LI-USB and LI-USB-Ethernet put two bytes before every frame.
inline constexpr uint8_t kPrefixLead = 0xFF;
inline constexpr uint8_t kPrefixAnswer = 0xFE;       // PC to LI, and LI answers to requests
inline constexpr uint8_t kPrefixUnsolicited = 0xFD;  // broadcasts and feedback from the LI

// Codes of the LI's own `01 cc` replies.
namespace li {
inline constexpr uint8_t kPcError = 0x01;       // bad data or time-out between PC and LI
inline constexpr uint8_t kStationError = 0x02;  // time-out between LI and command station
inline constexpr uint8_t kUnknownError = 0x03;
inline constexpr uint8_t kSent = 0x04;        // handed to the command station
inline constexpr uint8_t kNoTimeSlot = 0x05;  // the station no longer calls the LI
inline constexpr uint8_t kBufferOverflow = 0x06;
inline constexpr uint8_t kTimeSlotBack = 0x07;  // LI-USB
inline constexpr uint8_t kNoSlotForRequest = 0x08;
inline constexpr uint8_t kBadRequest = 0x09;
inline constexpr uint8_t kRetransmit = 0x0A;
}  // namespace li

// Codes of the command station's `61 cc` frames.
namespace cs {
inline constexpr uint8_t kTrackPowerOff = 0x00;    // broadcast
inline constexpr uint8_t kNormalOperation = 0x01;  // broadcast
inline constexpr uint8_t kServiceMode = 0x02;      // broadcast
inline constexpr uint8_t kTransferError = 0x80;
inline constexpr uint8_t kBusy = 0x81;
inline constexpr uint8_t kNotSupported = 0x82;
}  // namespace cs

// Bits of the command station status byte (`62 22 SS`), as JMRI and XpressNet V3.6 read them.
namespace status {
inline constexpr uint8_t kEmergencyOff = 0x01;   // track power off
inline constexpr uint8_t kEmergencyStop = 0x02;  // locomotives stopped, power on
inline constexpr uint8_t kAutomaticStart = 0x04;
inline constexpr uint8_t kServiceMode = 0x08;
inline constexpr uint8_t kPoweringUp = 0x40;
inline constexpr uint8_t kRamError = 0x80;
}  // namespace status

// Speed step modes, by the number of steps.
enum class Steps : uint8_t { S14 = 14, S27 = 27, S28 = 28, S128 = 128 };

// A locomotive's speed as the wire carries it, in its mode's steps: 0 stands, kEmergency is
// the emergency stop, 1..top the running steps (top: 14, 27, 28 or 126).
inline constexpr uint8_t kEmergency = 0xFF;
uint8_t TopStep(Steps steps);

// The program's speed magnitude (0..127) as a step of a mode, and back. A speed above 0 never
// becomes a standstill or the emergency stop, and in 128 steps every magnitude below the top
// has a step of its own (126 and 127 share the top step 126).
uint8_t StepOfSpeed(Steps steps, int32_t magnitude);
int32_t SpeedOfStep(Steps steps, uint8_t step);

// --- from the PC ---
struct ResumeOperations {
    bool operator==(const ResumeOperations&) const = default;
};  // 21 81
struct TrackPowerOff {
    bool operator==(const TrackPowerOff&) const = default;
};  // 21 80
struct StopAllLocos {
    bool operator==(const StopAllLocos&) const = default;
};  // 80
struct StatusRequest {
    bool operator==(const StatusRequest&) const = default;
};  // 21 24
struct VersionRequest {
    bool operator==(const VersionRequest&) const = default;
};                                // 21 21
struct InterfaceVersionRequest {  // F0
    bool operator==(const InterfaceVersionRequest&) const = default;
};
struct LocoInfoRequest {  // E3 00
    uint32_t address = 3;
    bool operator==(const LocoInfoRequest&) const = default;
};
struct LocoSpeed {  // E4 1x
    uint32_t address = 3;
    Steps steps = Steps::S128;
    bool forward = true;
    uint8_t step = 0;  // see kEmergency
    bool operator==(const LocoSpeed&) const = default;
};
struct LocoFunctions {  // E4 20: function group 1
    uint32_t address = 3;
    uint32_t functions = 0;  // bit 0 F0, bits 1..4 F1..F4
    bool operator==(const LocoFunctions&) const = default;
};
struct LocoEmergencyStop {  // 92
    uint32_t address = 3;
    bool operator==(const LocoEmergencyStop&) const = default;
};
struct AccessoryOperation {  // 52
    uint32_t number = 1;     // turnout 1..1024
    bool thrown = false;     // second output
    bool on = true;          // activate (else deactivate)
    bool operator==(const AccessoryOperation&) const = default;
};
struct AccessoryInfoRequest {  // 42 AA 8N
    uint8_t address = 0;       // turnout group (n-1)/4, or feedback module
    bool upper = false;        // upper nibble
    bool operator==(const AccessoryInfoRequest&) const = default;
};

// --- from the interface ---
struct InterfaceReply {  // 01 cc
    uint8_t code = li::kSent;
    bool operator==(const InterfaceReply&) const = default;
};
struct InterfaceVersion {  // 02 HV SV
    uint8_t hardware = 0;
    uint8_t software = 0;
    bool operator==(const InterfaceVersion&) const = default;
};
// F2 01 AA (device address) or F2 02 BB (line rate): the same layout both ways.
struct InterfaceSetting {
    uint8_t what = 0x02;
    uint8_t value = 0x01;
    bool operator==(const InterfaceSetting&) const = default;
};

// --- from the command station ---
struct StationMessage {  // 61 cc: power broadcasts and error answers
    uint8_t code = cs::kNormalOperation;
    bool operator==(const StationMessage&) const = default;
};
struct EmergencyStopBroadcast {  // 81 00
    bool operator==(const EmergencyStopBroadcast&) const = default;
};
struct StatusReply {  // 62 22 SS
    uint8_t status = 0;
    bool operator==(const StatusReply&) const = default;
};
struct VersionReply {  // 63 21 VV TT, or 62 21 VV from old stations
    uint8_t version = 0x36;
    uint8_t type = 0;
    bool hasType = true;
    bool operator==(const VersionReply&) const = default;
};
struct LocoInfo {  // E4 ID RV F0F1 F5F12
    Steps steps = Steps::S128;
    bool elsewhere = false;  // operated by another XpressNet device
    bool forward = true;
    uint8_t step = 0;
    uint32_t functions = 0;  // bit 0 F0, bits 1..4 F1..F4
    uint8_t f5to12 = 0;
    bool operator==(const LocoInfo&) const = default;
};
struct LocoTakenOver {  // E3 40
    uint32_t address = 3;
    bool operator==(const LocoTakenOver&) const = default;
};
// One address byte and one data byte (I TT N ZZZZ) of an accessory reply or feedback.
struct AccessoryPair {
    uint8_t address = 0;
    uint8_t data = 0;
    bool operator==(const AccessoryPair&) const = default;
};
inline constexpr size_t kMaxPairs = 7;
struct Feedback {  // 4N: the answer to 42 AA 8N (one pair) and the feedback broadcast
    std::array<AccessoryPair, kMaxPairs> pairs{};
    uint8_t count = 1;
    bool operator==(const Feedback& other) const;
};
// A well-formed frame this codec has no layout for; only its header is kept.
struct OtherMessage {
    uint8_t header = 0;
    bool operator==(const OtherMessage&) const = default;
};

using Message =
    std::variant<ResumeOperations, TrackPowerOff, StopAllLocos, StatusRequest, VersionRequest,
                 InterfaceVersionRequest, LocoInfoRequest, LocoSpeed, LocoFunctions,
                 LocoEmergencyStop, AccessoryOperation, AccessoryInfoRequest, InterfaceReply,
                 InterfaceVersion, InterfaceSetting, StationMessage, EmergencyStopBroadcast,
                 StatusReply, VersionReply, LocoInfo, LocoTakenOver, Feedback, OtherMessage>;

// Some layouts mean different things in each direction (E4, 42), so decoding needs to know
// who sent the frame.
enum class From : uint8_t { Pc, Interface };

// Who a frame from the interface comes from, and whether it answers anything.
enum class Source : uint8_t {
    Interface,  // the LI's own replies (01, 02, F2)
    Answer,     // the station's answer to a request (status, version, loco info, errors)
    Broadcast,  // unsolicited: power changes, feedback, take-over notices
};
Source SourceOf(const Message& message);

// One frame as it travels, without any LI-USB prefix.
struct Frame {
    std::array<uint8_t, kMaxFrameLength> bytes{};
    uint8_t size = 0;

    std::span<const uint8_t> View() const { return {bytes.data(), size}; }
    uint8_t Header() const { return size > 0 ? bytes[0] : 0; }
    bool operator==(const Frame& other) const;
};

// Total length of a frame from its header: the low nibble counts the data bytes.
inline size_t FrameLength(uint8_t header) {
    return static_cast<size_t>(header & 0x0F) + 2;
}
// XOR of the bytes given (the check byte for the bytes before it).
uint8_t Check(std::span<const uint8_t> bytes);
// True when the whole frame, check byte included, XORs to 0.
bool CheckGood(std::span<const uint8_t> frame);

// The frame of a message. OtherMessage has no bytes (size 0). Fields out of their range are
// cut to their bits; callers check ranges first.
Frame Encode(const Message& message);
// The message of one whole checked frame; nullopt when length or check are wrong. A frame
// with a layout this codec does not know, or a field out of its range, is an OtherMessage.
std::optional<Message> Decode(std::span<const uint8_t> bytes, From from);

// Locomotive addresses on the wire (AH AL).
std::array<uint8_t, 2> EncodeAddress(uint32_t address);
uint32_t DecodeAddress(uint8_t high, uint8_t low);

// What one accessory pair says, by its TT bits.
enum class PairKind : uint8_t { Turnouts, TurnoutsWithFeedback, Inputs, Reserved };
PairKind KindOf(const AccessoryPair& pair);
inline bool UpperNibble(const AccessoryPair& pair) {
    return (pair.data & 0x10) != 0;
}
// For a turnout pair: the first of its two turnout numbers (4 * address + 2 * N + 1).
uint32_t FirstTurnoutOf(const AccessoryPair& pair);
// For a turnout of a pair (0 or 1): 0 unknown, 1 closed, 2 thrown, 3 invalid.
uint8_t TurnoutStateOf(const AccessoryPair& pair, int which);
// A turnout pair from the states of its two turnouts (as TurnoutStateOf reads them).
AccessoryPair TurnoutPair(uint32_t firstTurnout, uint8_t first, uint8_t second, bool feedback);
// A feedback module pair: four inputs of a nibble, bit 0 the lowest-numbered input.
AccessoryPair InputPair(uint8_t address, bool upper, uint8_t inputs);

// Cuts a byte stream into frames. A frame whose check fails gives up its first byte only,
// and the search goes on from the next one, so a cut-off frame never hides the one after it.
// With prefixes (LI-USB), every frame must follow FF FE or FF FD.
class Framer {
  public:
    explicit Framer(bool prefixed = false) : prefixed_(prefixed) {}

    struct Result {
        Frame frame;
        bool unsolicited = false;  // came after FF FD
    };
    // Takes one byte; returns the frame it completes. After a frame, call Next until it gives
    // nothing: a slide past a bad frame can leave a whole one behind it.
    std::optional<Result> Push(uint8_t byte);
    std::optional<Result> Next();
    // Gives up a frame that stopped half way (the line went quiet), counted as cut off: drops
    // bytes from its front until a whole frame turns up among the rest (returned) or nothing
    // is left.
    std::optional<Result> Flush();
    // True while part of a frame has arrived.
    bool InFrame() const { return size_ > 0; }
    // The bytes still missing of the frame begun, as far as its header tells (at least one
    // while the header is still to come); 0 when none is begun.
    size_t Missing() const;
    bool Prefixed() const { return prefixed_; }

    // Counts since construction.
    uint32_t DroppedBytes() const { return droppedBytes_; }
    uint32_t BadChecks() const { return badChecks_; }
    uint32_t CutOff() const { return cutOff_; }

  private:
    std::optional<Result> Scan();
    void DropFront(size_t count);
    size_t PrefixLength() const { return prefixed_ ? 2 : 0; }

    bool prefixed_;
    std::array<uint8_t, kMaxFrameLength + 2> buffer_{};
    size_t size_ = 0;
    uint32_t droppedBytes_ = 0;
    uint32_t badChecks_ = 0;
    uint32_t cutOff_ = 0;
};

// Prefixes a frame for the LI-USB (FF FE) when asked to.
struct WireBytes {
    std::array<uint8_t, kMaxFrameLength + 2> bytes{};
    uint8_t size = 0;
    std::span<const uint8_t> View() const { return {bytes.data(), size}; }
};
WireBytes OnWire(const Frame& frame, bool prefixed, uint8_t prefix = kPrefixAnswer);

}  // namespace tamo::xpressnet
