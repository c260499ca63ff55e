// LocoNet codec and framer.
#include "loconet/loconet_messages.h"

#include <algorithm>
#include <initializer_list>

namespace tamo::loconet {

namespace {

// These masks cover bits 4 to 6 of a message's second data byte, whose low nibble carries the top
// four address bits, so flags and address can be ORed together without touching each other. The
// same bit means different things in different messages: 0x20 is the direction in a switch
// request, but the input selector or the closed output in a report.
constexpr uint8_t kSwitchDirClosed = 0x20;
constexpr uint8_t kSwitchOn = 0x10;
constexpr uint8_t kReportInputForm = 0x40;
constexpr uint8_t kReportSwitchInput = 0x20;
constexpr uint8_t kReportLevel = 0x10;
constexpr uint8_t kReportClosedOn = 0x20;
constexpr uint8_t kReportThrownOn = 0x10;
constexpr uint8_t kInputControl = 0x40;
constexpr uint8_t kInputSwitchBit = 0x20;
constexpr uint8_t kInputLevel = 0x10;
// Counts the whole message: the 13 bytes the encoder lists, this count byte among them, plus the
// checksum that Build appends.
constexpr uint8_t kSlotDataLength = 14;
constexpr uint8_t kInterfaceModeFlag = 0x10;

uint8_t Low7(uint32_t v) {
    return static_cast<uint8_t>(v & 0x7F);
}

// f.size is both the write position and the length View() exposes, so the checksum must be
// computed before size grows to include it. PowerOn gives 83 7C, since 0xFF ^ 0x83 = 0x7C. With
// one opcode and otherwise 7-bit bytes, the checksum comes out with bit 7 clear, as Decode
// requires.
Frame Build(std::initializer_list<uint8_t> withoutChecksum) {
    Frame f;
    for (uint8_t b : withoutChecksum) f.bytes[f.size++] = b;
    f.bytes[f.size] = Checksum(f.View());
    ++f.size;
    return f;
}

// Switch numbers 1..2048 travel as the 0-based 11-bit address; this is the only place that
// converts between the two.
struct WireSwitch {
    uint8_t low;
    uint8_t high;  // the top 4 address bits, in the low nibble
};
// Switch 1018 becomes 1017 = 7 * 128 + 121, so low is 0x79 and high is 7. The mask wraps numbers
// outside 1..2048: 0 is sent as switch 2048 and 2049 as switch 1.
WireSwitch ToWireSwitch(uint32_t number) {
    uint32_t a = (number - 1) & 0x7FF;
    return {Low7(a), static_cast<uint8_t>(a >> 7)};
}
// Masks off the flag bits above the address nibble, so callers can pass the raw second data byte.
// The low byte is not masked and must already have bit 7 clear.
uint32_t FromWireSwitch(uint8_t low, uint8_t high) {
    return ((static_cast<uint32_t>(high & 0x0F) << 7) | low) + 1;
}

// Sensor n is input I of address ADDR, n = 2 * ADDR + I + 1.
struct WireSensor {
    uint8_t low;
    uint8_t high;
    bool switchInput;
};
// The lowest bit of the 0-based number picks the input, the rest is the address. Sensor 300 gives
// 299, so address 149 (low 0x15, high 1) with switchInput true; the way back is 2 * 149 + 1 + 1 =
// 300.
WireSensor ToWireSensor(uint32_t sensor) {
    uint32_t s = (sensor - 1) & 0xFFF;
    uint32_t address = s >> 1;
    return {Low7(address), static_cast<uint8_t>(address >> 7), (s & 1) != 0};
}
uint32_t FromWireSensor(uint8_t low, uint8_t high, bool switchInput) {
    uint32_t address = (static_cast<uint32_t>(high & 0x0F) << 7) | low;
    return 2 * address + (switchInput ? 1 : 0) + 1;
}

// Locomotive addresses: 0 in the high byte means a short address.
uint8_t AddressHigh(uint32_t address) {
    // Together with the low seven bits this carries 14 address bits. Address 1234 splits into 9
    // and 82, because 9 * 128 + 82 = 1234.
    return Low7(address >> 7);
}

// The visitor Encode applies to the variant; a new alternative in Message needs an overload here
// or std::visit does not compile. Fields go through Low7 or the wire conversions because a data
// byte with bit 7 set would look like the start of a new message to the framer.
struct Encoder {
    Frame operator()(const PowerOn&) const { return Build({opcode::kPowerOn}); }
    Frame operator()(const PowerOff&) const { return Build({opcode::kPowerOff}); }
    Frame operator()(const Idle&) const { return Build({opcode::kIdle}); }
    Frame operator()(const Busy&) const { return Build({opcode::kBusy}); }
    Frame operator()(const LocoSpeed& m) const {
        return Build({opcode::kLocoSpeed, Low7(m.slot), Low7(m.speed)});
    }
    Frame operator()(const LocoDirf& m) const {
        return Build({opcode::kLocoDirf, Low7(m.slot), Low7(m.dirf)});
    }
    Frame operator()(const LocoSound& m) const {
        return Build({opcode::kLocoSound, Low7(m.slot), Low7(m.sound)});
    }
    Frame operator()(const SwitchRequest& m) const {
        WireSwitch w = ToWireSwitch(m.number);
        uint8_t sw2 = static_cast<uint8_t>(w.high | (m.closed ? kSwitchDirClosed : 0) |
                                           (m.on ? kSwitchOn : 0));
        return Build({m.withAck ? opcode::kSwitchAck : opcode::kSwitchRequest, w.low, sw2});
    }
    Frame operator()(const SwitchReport& m) const {
        WireSwitch w = ToWireSwitch(m.number);
        uint8_t sn2 = w.high;
        // The form bit decides how the receiver reads the two bits below it, so just one group of
        // fields is sent. The other group is lost and decodes as its defaults.
        if (m.inputLevel) {
            sn2 |= kReportInputForm;
            if (m.switchInput) sn2 |= kReportSwitchInput;
            if (m.level) sn2 |= kReportLevel;
        } else {
            if (m.closedOn) sn2 |= kReportClosedOn;
            if (m.thrownOn) sn2 |= kReportThrownOn;
        }
        return Build({opcode::kSwitchReport, w.low, sn2});
    }
    Frame operator()(const InputReport& m) const {
        WireSensor w = ToWireSensor(m.sensor);
        uint8_t in2 =
            static_cast<uint8_t>(kInputControl | w.high | (w.switchInput ? kInputSwitchBit : 0) |
                                 (m.high ? kInputLevel : 0));
        return Build({opcode::kInputReport, w.low, in2});
    }
    Frame operator()(const LongAck& m) const {
        return Build({opcode::kLongAck, Low7(m.answers), Low7(m.code)});
    }
    Frame operator()(const SlotStatus& m) const {
        return Build({opcode::kSlotStatus, Low7(m.slot), Low7(m.stat1)});
    }
    Frame operator()(const MoveSlots& m) const {
        return Build({opcode::kMoveSlots, Low7(m.source), Low7(m.destination)});
    }
    Frame operator()(const RequestSlotData& m) const {
        // The zero fills the second data byte, since this opcode's length is fixed at four.
        return Build({opcode::kRequestSlotData, Low7(m.slot), 0});
    }
    Frame operator()(const RequestLocoAddress& m) const {
        return Build({opcode::kLocoAddress, AddressHigh(m.address), Low7(m.address)});
    }
    Frame operator()(const SwitchStateRequest& m) const {
        WireSwitch w = ToWireSwitch(m.number);
        return Build({opcode::kSwitchState, w.low, w.high});
    }
    Frame operator()(const SlotData& m) const {
        // The address is split over two places that are not adjacent, bytes 4 and 9, and
        // DecodeLonger must read the same positions. The id keeps its low 14 bits.
        return Build({m.write ? opcode::kSlotWrite : opcode::kSlotRead, kSlotDataLength,
                      Low7(m.slot), Low7(m.stat1), Low7(m.address), Low7(m.speed), Low7(m.dirf),
                      Low7(m.track), Low7(m.ss2), AddressHigh(m.address), Low7(m.sound), Low7(m.id),
                      Low7(static_cast<uint32_t>(m.id) >> 7)});
    }
    Frame operator()(const InterfaceMode& m) const {
        return Build({opcode::kInterfaceMode, kInterfaceModeFlag, Low7(m.mode), 0, 0});
    }
    Frame operator()(const OtherMessage&) const { return Frame{}; }
};

std::optional<Message> DecodeShort(uint8_t op) {
    switch (op) {
        case opcode::kPowerOn:
            return PowerOn{};
        case opcode::kPowerOff:
            return PowerOff{};
        case opcode::kIdle:
            return Idle{};
        case opcode::kBusy:
            return Busy{};
        default:
            return OtherMessage{op};
    }
}

// Takes the two data bytes of a four-byte message after Decode has checked the checksum and that
// bit 7 is clear in both, so they can be stored without masking.
std::optional<Message> DecodeFour(uint8_t op, uint8_t a, uint8_t b) {
    switch (op) {
        case opcode::kLocoSpeed:
            return LocoSpeed{a, b};
        case opcode::kLocoDirf:
            return LocoDirf{a, b};
        case opcode::kLocoSound:
            return LocoSound{a, b};
        case opcode::kSwitchRequest:
        case opcode::kSwitchAck:
            return SwitchRequest{FromWireSwitch(a, b), (b & kSwitchDirClosed) != 0,
                                 (b & kSwitchOn) != 0, op == opcode::kSwitchAck};
        case opcode::kSwitchReport: {
            SwitchReport r;
            r.number = FromWireSwitch(a, b);
            r.inputLevel = (b & kReportInputForm) != 0;
            if (r.inputLevel) {
                r.switchInput = (b & kReportSwitchInput) != 0;
                r.level = (b & kReportLevel) != 0;
            } else {
                r.closedOn = (b & kReportClosedOn) != 0;
                r.thrownOn = (b & kReportThrownOn) != 0;
            }
            return r;
        }
        case opcode::kInputReport:
            return InputReport{FromWireSensor(a, b, (b & kInputSwitchBit) != 0),
                               (b & kInputLevel) != 0};
        case opcode::kLongAck:
            // The answered opcode travels without its top bit, so 0x30 on the wire becomes 0xB0
            // and compares equal to the opcode constants.
            return LongAck{static_cast<uint8_t>(a | 0x80), b};
        case opcode::kSlotStatus:
            return SlotStatus{a, b};
        case opcode::kMoveSlots:
            return MoveSlots{a, b};
        case opcode::kRequestSlotData:
            return RequestSlotData{a};
        case opcode::kSwitchState:
            return SwitchStateRequest{FromWireSwitch(a, b)};
        case opcode::kLocoAddress:
            return RequestLocoAddress{(static_cast<uint32_t>(a) << 7) | b};
        default:
            return OtherMessage{op};
    }
}

// Decode passes either a six-byte message or a variable one of at least three bytes, so m[0] to
// m[2] exist. Slot data of another length falls through to OtherMessage, which keeps the reads up
// to m[12] in bounds.
std::optional<Message> DecodeLonger(std::span<const uint8_t> m) {
    uint8_t op = m[0];
    if (op == opcode::kInterfaceMode && m[1] == kInterfaceModeFlag) return InterfaceMode{m[2]};
    if ((op == opcode::kSlotRead || op == opcode::kSlotWrite) && m.size() == kSlotDataLength) {
        SlotData d;
        d.write = op == opcode::kSlotWrite;
        d.slot = m[2];
        d.stat1 = m[3];
        d.address = (static_cast<uint32_t>(m[9]) << 7) | m[4];
        d.speed = m[5];
        d.dirf = m[6];
        d.track = m[7];
        d.ss2 = m[8];
        d.sound = m[10];
        d.id = static_cast<uint16_t>((m[12] << 7) | m[11]);
        return d;
    }
    return OtherMessage{op};
}

}  // namespace

// Compares just the bytes in use. The framer resets a partial message by its size alone, so bytes
// of an earlier, longer message can remain past the end.
bool Frame::operator==(const Frame& other) const {
    return size == other.size &&
           std::equal(bytes.begin(), bytes.begin() + size, other.bytes.begin());
}

size_t FixedLength(uint8_t op) {
    // Bits 5 and 6 of the opcode encode the length: 0x83 gives 2, 0xB0 gives 4, 0xD3 gives 6 and
    // 0xE7 gives 0.
    switch (op & 0x60) {
        case 0x00:
            return 2;
        case 0x20:
            return 4;
        case 0x40:
            return 6;
        default:
            return 0;
    }
}

uint8_t Checksum(std::span<const uint8_t> withoutChecksum) {
    uint8_t x = 0xFF;
    for (uint8_t b : withoutChecksum) x ^= b;
    return x;
}

bool ChecksumGood(std::span<const uint8_t> message) {
    // Starting from 0 makes an empty span fail the check.
    uint8_t x = 0;
    for (uint8_t b : message) x ^= b;
    return x == 0xFF;
}

Frame Encode(const Message& message) {
    return std::visit(Encoder{}, message);
}

std::optional<Message> Decode(std::span<const uint8_t> m) {
    // The size test comes first because m[0] and, for variable lengths, m[1] are read below.
    if (m.size() < 2 || (m[0] & 0x80) == 0) return std::nullopt;
    for (size_t i = 1; i < m.size(); ++i)
        if (m[i] & 0x80) return std::nullopt;
    size_t length = FixedLength(m[0]);
    if (length == 0) {
        // The count includes the opcode, itself and the checksum. Below 3 is refused, so a
        // variable message cannot reach the two-byte branch.
        length = m[1];
        if (length < 3) return std::nullopt;
    }
    if (m.size() != length || !ChecksumGood(m)) return std::nullopt;
    if (length == 2) return DecodeShort(m[0]);
    // A variable message with a count of 4 also lands here; its opcode matches no case and yields
    // OtherMessage.
    if (length == 4) return DecodeFour(m[0], m[1], m[2]);
    return DecodeLonger(m);
}

bool IsInterrogationSwitch(uint32_t number) {
    return number >= 1017 && number <= 1020;
}

// Step 1 asks for 1018 closed and step 5 for 1018 thrown, because step % 4 is 1 in both.
SwitchRequest InterrogationRequest(size_t step) {
    // Switches 1017..1020 closed, then thrown, output off.
    return SwitchRequest{static_cast<uint32_t>(1017 + step % 4), step < 4, false, false};
}

void Framer::Drop() {
    // The size must be added before it is cleared.
    droppedBytes_ += partial_.size;
    ++faults_;
    partial_.size = 0;
    expected_ = 0;
}

// Fed B0 79 07 31, the first three calls return nullopt and the fourth returns the frame, a
// request for switch 1018 thrown with its output off.
std::optional<Frame> Framer::Push(uint8_t byte) {
    if (byte & 0x80) {
        // An opcode can only start a message: whatever came before it is cut off.
        if (partial_.size > 0) {
            ++cutOff_;
            Drop();
        }
        // An opcode ends a run of stray bytes, so the next run counts as a new fault.
        skipping_ = false;
        partial_.bytes[0] = byte;
        partial_.size = 1;
        expected_ = FixedLength(byte);
        return std::nullopt;
    }
    if (partial_.size == 0) {
        ++droppedBytes_;
        if (!skipping_) ++faults_;
        skipping_ = true;
        return std::nullopt;
    }
    // This stays inside the array because a count byte is at most 127, the array's size.
    partial_.bytes[partial_.size++] = byte;
    if (expected_ == 0) {
        // The count byte of a variable-length message: opcode, count and checksum at least.
        if (byte < 3) {
            Drop();
            return std::nullopt;
        }
        expected_ = byte;
        return std::nullopt;
    }
    if (partial_.size < expected_) return std::nullopt;
    // Copied out before the reset, so the framer is ready for the next message whether or not the
    // checksum holds.
    Frame done = partial_;
    partial_.size = 0;
    expected_ = 0;
    if (!ChecksumGood(done.View())) {
        ++badChecksums_;
        // Drop() would add nothing here, as partial_ is already empty, so the bytes are counted
        // from the copy.
        droppedBytes_ += done.size;
        ++faults_;
        return std::nullopt;
    }
    return done;
}

}  // namespace tamo::loconet
