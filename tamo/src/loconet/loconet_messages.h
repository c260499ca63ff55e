// LocoNet messages: layouts, a pure codec over bytes, and the framer that cuts a byte stream
// into checksummed messages. No I/O, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace tamo::loconet {

inline constexpr size_t kMaxMessageLength = 127;  // the count byte has 7 bits

namespace opcode {
inline constexpr uint8_t kBusy = 0x81;
inline constexpr uint8_t kPowerOff = 0x82;
inline constexpr uint8_t kPowerOn = 0x83;
inline constexpr uint8_t kIdle = 0x85;
inline constexpr uint8_t kLocoSpeed = 0xA0;
inline constexpr uint8_t kLocoDirf = 0xA1;
inline constexpr uint8_t kLocoSound = 0xA2;
inline constexpr uint8_t kSwitchRequest = 0xB0;
inline constexpr uint8_t kSwitchReport = 0xB1;
inline constexpr uint8_t kInputReport = 0xB2;
inline constexpr uint8_t kLongAck = 0xB4;
inline constexpr uint8_t kSlotStatus = 0xB5;
inline constexpr uint8_t kMoveSlots = 0xBA;
inline constexpr uint8_t kRequestSlotData = 0xBB;
inline constexpr uint8_t kSwitchState = 0xBC;
inline constexpr uint8_t kSwitchAck = 0xBD;
inline constexpr uint8_t kLocoAddress = 0xBF;
inline constexpr uint8_t kInterfaceMode = 0xD3;  // PR3/PR4 only
inline constexpr uint8_t kSlotRead = 0xE7;
inline constexpr uint8_t kSlotWrite = 0xEF;
}  // namespace opcode

// STAT1 of a slot.
inline constexpr uint8_t kStatusMask = 0x30;
inline constexpr uint8_t kStatusInUse = 0x30;
inline constexpr uint8_t kStatusIdle = 0x20;
inline constexpr uint8_t kStatusCommon = 0x10;
inline constexpr uint8_t kStatusFree = 0x00;
inline constexpr uint8_t kConsistUp = 0x40;  // a consist member: the top slot has its speed
inline constexpr uint8_t kDecoder128 = 0x03;

// TRK: the command station's track status, carried in every slot read.
inline constexpr uint8_t kTrackPower = 0x01;
inline constexpr uint8_t kTrackRunning = 0x02;  // 0: emergency stop (idle) in force
inline constexpr uint8_t kTrackLocoNet11 = 0x04;

// DIRF: direction and F0..F4.
inline constexpr uint8_t kDirfReverse = 0x20;
inline constexpr uint8_t kDirfF0 = 0x10;
// F0..F4 are the program's function bits 0..4.
inline constexpr uint8_t EncodeDirf(bool reverse, uint32_t functions) {
    return static_cast<uint8_t>((reverse ? kDirfReverse : 0) | (functions & 1 ? kDirfF0 : 0) |
                                ((functions >> 1) & 0x0F));
}
inline constexpr uint32_t DirfFunctions(uint8_t dirf) {
    return (dirf & kDirfF0 ? 1u : 0u) | ((dirf & 0x0Fu) << 1);
}

// Speed byte: 0 stop, 1 emergency stop, 2..127 running.
inline constexpr uint8_t kSpeedEmergency = 0x01;

inline constexpr uint8_t kFirstLocoSlot = 1;
inline constexpr uint8_t kLastLocoSlot = 119;
// System slots: never a locomotive's.
inline constexpr uint8_t kFastClockSlot = 123;
inline constexpr uint8_t kProgrammingSlot = 124;
inline constexpr uint8_t kOptionsSlot = 127;
inline constexpr uint32_t kMaxSwitchNumber = 2048;
inline constexpr uint32_t kMaxSensorNumber = 4096;

// The PR3/PR4 mode for working next to a command station.
inline constexpr uint8_t kModeMs100 = 0x00;

// Message kinds, with their fields in the program's units: switch and sensor numbers are the
// 1-based numbers throttles show, addresses are whole decoder addresses.
struct PowerOn {
    bool operator==(const PowerOn&) const = default;
};
struct PowerOff {
    bool operator==(const PowerOff&) const = default;
};
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Busy {
    bool operator==(const Busy&) const = default;
};
struct LocoSpeed {
    uint8_t slot = 0;
    uint8_t speed = 0;
    bool operator==(const LocoSpeed&) const = default;
};
struct LocoDirf {
    uint8_t slot = 0;
    uint8_t dirf = 0;
    bool operator==(const LocoDirf&) const = default;
};
struct LocoSound {
    uint8_t slot = 0;
    uint8_t sound = 0;
    bool operator==(const LocoSound&) const = default;
};
// B0, or BD when withAck (the command station then always answers with a long acknowledge).
struct SwitchRequest {
    uint32_t number = 1;
    bool closed = true;  // DIR: closed (straight) or thrown
    bool on = true;      // output energised
    bool withAck = false;
    bool operator==(const SwitchRequest&) const = default;
};
// B1: either an input level report or an output state report of a stationary decoder.
struct SwitchReport {
    uint32_t number = 1;
    bool inputLevel = false;  // true: an input report (switchInput, level); else outputs
    bool switchInput = false;
    bool level = false;
    bool closedOn = false;
    bool thrownOn = false;
    bool operator==(const SwitchReport&) const = default;
};
struct InputReport {
    uint32_t sensor = 1;
    bool high = false;
    bool operator==(const InputReport&) const = default;
};
struct LongAck {
    uint8_t answers = 0;  // opcode of the message answered, bit 7 restored (0x80 for code 0)
    uint8_t code = 0;
    bool operator==(const LongAck&) const = default;
};
struct SlotStatus {
    uint8_t slot = 0;
    uint8_t stat1 = 0;
    bool operator==(const SlotStatus&) const = default;
};
struct MoveSlots {
    uint8_t source = 0;
    uint8_t destination = 0;
    bool operator==(const MoveSlots&) const = default;
};
struct RequestSlotData {
    uint8_t slot = 0;
    bool operator==(const RequestSlotData&) const = default;
};
struct RequestLocoAddress {
    uint32_t address = 0;
    bool operator==(const RequestLocoAddress&) const = default;
};
struct SwitchStateRequest {
    uint32_t number = 1;
    bool operator==(const SwitchStateRequest&) const = default;
};
// E7 (read, from the command station) or EF (write, from a throttle).
struct SlotData {
    bool write = false;
    uint8_t slot = 0;
    uint8_t stat1 = 0;
    uint32_t address = 0;
    uint8_t speed = 0;
    uint8_t dirf = 0;
    uint8_t track = 0;
    uint8_t ss2 = 0;
    uint8_t sound = 0;
    uint16_t id = 0;
    bool operator==(const SlotData&) const = default;
};
struct InterfaceMode {
    uint8_t mode = kModeMs100;
    bool operator==(const InterfaceMode&) const = default;
};
// A well-formed message this codec has no layout for; only its opcode is kept.
struct OtherMessage {
    uint8_t opcode = 0;
    bool operator==(const OtherMessage&) const = default;
};

using Message =
    std::variant<PowerOn, PowerOff, Idle, Busy, LocoSpeed, LocoDirf, LocoSound, SwitchRequest,
                 SwitchReport, InputReport, LongAck, SlotStatus, MoveSlots, RequestSlotData,
                 RequestLocoAddress, SwitchStateRequest, SlotData, InterfaceMode, OtherMessage>;

// The message as the kind T, or nullptr when it is another.
template <class T>
const T* As(const Message& m) {
    return std::get_if<T>(&m);
}

// One message as it travels: opcode, data bytes, checksum.
struct Frame {
    std::array<uint8_t, kMaxMessageLength> bytes{};
    uint8_t size = 0;

    std::span<const uint8_t> View() const { return {bytes.data(), size}; }
    uint8_t Opcode() const { return size > 0 ? bytes[0] : 0; }
    bool operator==(const Frame& other) const;
};

// Total length of a message from its opcode; 0 for the variable-length opcodes, whose second
// byte is the count.
size_t FixedLength(uint8_t opcode);
// The checksum byte for the bytes before it.
uint8_t Checksum(std::span<const uint8_t> withoutChecksum);
// True when the whole message, checksum included, XORs to 0xFF.
bool ChecksumGood(std::span<const uint8_t> message);

// The bytes of a message, checksum included. OtherMessage has no bytes (size 0). Fields out of
// their range are cut to their bits; callers check ranges first.
Frame Encode(const Message& message);
// The message of one whole checksummed frame; nullopt when length, byte classes or checksum
// are wrong, or a field is out of its range.
std::optional<Message> Decode(std::span<const uint8_t> bytes);

// Switch requests to these numbers ask the stationary decoders to report all their inputs.
bool IsInterrogationSwitch(uint32_t number);
// The requests of a sensor interrogation, in the order they are sent.
inline constexpr size_t kInterrogationSteps = 8;
SwitchRequest InterrogationRequest(size_t step);

// Cuts a byte stream into messages. A byte with bit 7 set always starts a new message, also
// where a message was expected to go on, so a cut-off message never swallows the next one.
class Framer {
  public:
    // Takes one byte; returns the message it completes, if its checksum is good.
    std::optional<Frame> Push(uint8_t byte);
    // True while part of a message has arrived.
    bool InMessage() const { return partial_.size > 0; }
    // The bytes still missing of the message begun: at least its count byte and checksum
    // while a variable-length message has not said its length; 0 when none is begun.
    size_t Missing() const {
        if (partial_.size == 0) return 0;
        return expected_ > partial_.size ? expected_ - partial_.size : expected_ == 0 ? 2 : 0;
    }

    // Counts since construction.
    uint32_t DroppedBytes() const { return droppedBytes_; }
    uint32_t BadChecksums() const { return badChecksums_; }
    uint32_t CutOff() const { return cutOff_; }
    // Every fault seen (bad checksum, cut-off message, bad count, stray data byte).
    uint32_t Faults() const { return faults_; }

  private:
    void Drop();

    Frame partial_;
    size_t expected_ = 0;  // 0 while the count byte of a variable message is still to come
    uint32_t droppedBytes_ = 0;
    uint32_t badChecksums_ = 0;
    uint32_t cutOff_ = 0;
    uint32_t faults_ = 0;
    bool skipping_ = false;  // inside a run of stray data bytes, counted as one fault
};

}  // namespace tamo::loconet
