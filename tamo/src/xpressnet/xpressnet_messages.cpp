// XpressNet codec and framer.
#include "xpressnet/xpressnet_messages.h"

#include <algorithm>
#include <initializer_list>

namespace tamo::xpressnet {

namespace {

// Two values appear twice because they belong to different bytes: 0x80 is the direction bit of a
// speed byte but the fixed top bit of an accessory byte, and 0x08 marks a busy locomotive in an
// info reply but the on bit of an accessory operation.
constexpr uint8_t kDirectionForward = 0x80;
constexpr uint8_t kInfoElsewhere = 0x08;
constexpr uint8_t kFunctionGroup1 = 0x20;
constexpr uint8_t kAccessoryFlag = 0x80;
constexpr uint8_t kAccessoryOn = 0x08;

// Only the high nibble of group counts; the low nibble of the header comes from the number of data
// bytes, so header and length cannot disagree. Build({0x81}, 0x20) gives 21 81 A0.
Frame Build(std::initializer_list<uint8_t> data, uint8_t group) {
    Frame f;
    f.bytes[f.size++] = static_cast<uint8_t>((group & 0xF0) | (data.size() & 0x0F));
    for (uint8_t b : data) f.bytes[f.size++] = b;
    // The check is taken while size still excludes its own byte, so View covers exactly the header
    // and data. Raising size first would XOR the check's slot as well.
    f.bytes[f.size] = Check(f.View());
    ++f.size;
    return f;
}

// Speed step mode <-> the ID byte of a speed command (0x10..0x13) and of a loco info reply.
uint8_t CommandId(Steps s) {
    switch (s) {
        case Steps::S14:
            return 0x10;
        case Steps::S27:
            return 0x11;
        case Steps::S28:
            return 0x12;
        case Steps::S128:
            return 0x13;
    }
    // Reached only by a Steps value that is none of the enumerators; it is then treated as 128
    // steps, as InfoMode and TopStep also do.
    return 0x13;
}
std::optional<Steps> StepsOfCommandId(uint8_t id) {
    switch (id) {
        case 0x10:
            return Steps::S14;
        case 0x11:
            return Steps::S27;
        case 0x12:
            return Steps::S28;
        case 0x13:
            return Steps::S128;
        default:
            return std::nullopt;
    }
}
// An info reply numbers the modes differently from a speed command: 128 steps is 4 here, not 3, so
// the two mappings cannot share a table.
uint8_t InfoMode(Steps s) {
    switch (s) {
        case Steps::S14:
            return 0;
        case Steps::S27:
            return 1;
        case Steps::S28:
            return 2;
        case Steps::S128:
            return 4;
    }
    return 4;
}
std::optional<Steps> StepsOfInfoMode(uint8_t mode) {
    switch (mode) {
        case 0:
            return Steps::S14;
        case 1:
            return Steps::S27;
        case 2:
            return Steps::S28;
        case 4:
            return Steps::S128;
        default:
            return std::nullopt;
    }
}

// The speed bits of RV (without the direction) for a step of a mode.
uint8_t SpeedBits(Steps s, uint8_t step) {
    uint8_t top = TopStep(s);
    // kEmergency is 0xFF and thus above every top step; without the exception the clamp would turn
    // an emergency stop into full speed.
    if (step != kEmergency && step > top) step = top;
    if (s == Steps::S28 || s == Steps::S27) {
        // Five-bit value: 0 stop, 2 emergency, step + 3; its lowest bit travels in bit 4.
        uint8_t v = step == 0 ? 0 : step == kEmergency ? 2 : static_cast<uint8_t>(step + 3);
        // In 28 steps, step 1 gives v = 4 and bits 0x02, step 2 gives v = 5 and bits 0x12, and
        // step 28 gives v = 31 and bits 0x1F.
        return static_cast<uint8_t>(((v & 1) << 4) | (v >> 1));
    }
    // Code 1 is the emergency stop, so running steps start at 2. The highest results are 15 in 14
    // steps and 127 in 128 steps, which leaves the direction bit free.
    return step == 0 ? 0 : step == kEmergency ? 1 : static_cast<uint8_t>(step + 1);
}
// Reverses SpeedBits. The masks drop the direction bit, so callers may pass the whole speed byte.
std::optional<uint8_t> StepOfBits(Steps s, uint8_t rv) {
    if (s == Steps::S28 || s == Steps::S27) {
        uint8_t v = static_cast<uint8_t>(((rv & 0x0F) << 1) | ((rv >> 4) & 1));
        // Stop and emergency stop each own two five-bit codes, 0 and 1, and 2 and 3. SpeedBits
        // sends only the even one, but both are accepted here.
        if (v <= 1) return 0;
        if (v <= 3) return kEmergency;
        uint8_t step = static_cast<uint8_t>(v - 3);
        // Only 27-step mode can fail here: v = 31 would be step 28. In 28 steps the five bits end
        // exactly at the top step.
        if (step > TopStep(s)) return std::nullopt;
        return step;
    }
    uint8_t v = static_cast<uint8_t>(s == Steps::S14 ? rv & 0x0F : rv & 0x7F);
    if (v == 0) return 0;
    if (v == 1) return kEmergency;
    // No range check is needed, since the masks limit the result to 14 or 126, the top steps of
    // these modes.
    return static_cast<uint8_t>(v - 1);
}

// The wire puts F0 in bit 4 and F1..F4 in bits 0..3, while the program keeps F0 in bit 0. F0 and
// F1 together, 0x03, travel as 0x11, and FunctionsOf turns that back into 0x03. Higher function
// bits are dropped.
uint8_t FunctionByte(uint32_t f) {
    return static_cast<uint8_t>(((f >> 1) & 0x0F) | ((f & 1) << 4));
}
uint32_t FunctionsOf(uint8_t b) {
    return ((b & 0x0Fu) << 1) | ((b >> 4) & 1u);
}

// A high byte of 0 passes with any low byte. Otherwise both top bits must be set and the 14-bit
// address must not exceed 9999: E7 0F is 9999 and passes, E7 10 is 10000 and fails.
bool AddressBytesGood(uint8_t high, uint8_t low) {
    if (high == 0) return true;
    if ((high & 0xC0) != 0xC0) return false;
    return DecodeAddress(high, low) <= kMaxLocoAddress;
}

// --- encoding, one function per group of layouts ---

struct Encoder {
    // Encode visits the message with this struct, so each alternative of Message needs an overload
    // here or the visit does not compile. The second argument to Build gives only the header's
    // high nibble.
    Frame operator()(const ResumeOperations&) const { return Build({0x81}, 0x20); }
    Frame operator()(const TrackPowerOff&) const { return Build({0x80}, 0x20); }
    Frame operator()(const StopAllLocos&) const { return Build({}, 0x80); }
    Frame operator()(const StatusRequest&) const { return Build({0x24}, 0x20); }
    Frame operator()(const VersionRequest&) const { return Build({0x21}, 0x20); }
    Frame operator()(const InterfaceVersionRequest&) const { return Build({}, 0xF0); }
    Frame operator()(const LocoInfoRequest& m) const {
        auto a = EncodeAddress(m.address);
        return Build({0x00, a[0], a[1]}, 0xE0);
    }
    Frame operator()(const LocoSpeed& m) const {
        auto a = EncodeAddress(m.address);
        uint8_t rv =
            static_cast<uint8_t>((m.forward ? kDirectionForward : 0) | SpeedBits(m.steps, m.step));
        // Address 1234, forward, step 10 of 128 becomes E4 13 C4 D2 8B 6A: 0x8B is the direction
        // bit plus 10 + 1.
        return Build({CommandId(m.steps), a[0], a[1], rv}, 0xE0);
    }
    Frame operator()(const LocoFunctions& m) const {
        auto a = EncodeAddress(m.address);
        return Build({kFunctionGroup1, a[0], a[1], FunctionByte(m.functions)}, 0xE0);
    }
    Frame operator()(const LocoEmergencyStop& m) const {
        auto a = EncodeAddress(m.address);
        return Build({a[0], a[1]}, 0x90);
    }
    Frame operator()(const AccessoryOperation& m) const {
        // Turnouts 1..1024 travel as the 0-based number; this is the one place that converts.
        uint32_t w = (m.number - 1) & 0x3FF;
        // Turnout 6, thrown and on: w = 5, so the group byte is 5 / 4 = 1 and the remainder 1 goes
        // to bits 1 and 2, giving 0x80 | 0x02 | 0x08 | 0x01 = 0x8B. Number 0 would wrap to turnout
        // 1024, and 1025 to turnout 1.
        uint8_t db = static_cast<uint8_t>(kAccessoryFlag | ((w & 3) << 1) |
                                          (m.on ? kAccessoryOn : 0) | (m.thrown ? 1 : 0));
        return Build({static_cast<uint8_t>(w >> 2), db}, 0x50);
    }
    Frame operator()(const AccessoryInfoRequest& m) const {
        return Build({m.address, static_cast<uint8_t>(kAccessoryFlag | (m.upper ? 1 : 0))}, 0x40);
    }
    Frame operator()(const InterfaceReply& m) const { return Build({m.code}, 0x00); }
    Frame operator()(const InterfaceVersion& m) const {
        return Build({m.hardware, m.software}, 0x00);
    }
    Frame operator()(const InterfaceSetting& m) const { return Build({m.what, m.value}, 0xF0); }
    Frame operator()(const StationMessage& m) const { return Build({m.code}, 0x60); }
    Frame operator()(const EmergencyStopBroadcast&) const { return Build({0x00}, 0x80); }
    Frame operator()(const StatusReply& m) const { return Build({0x22, m.status}, 0x60); }
    Frame operator()(const VersionReply& m) const {
        // Without a type the frame is one byte shorter and its header becomes 62 instead of 63;
        // that is how DecodeFromInterface tells the two forms apart.
        if (!m.hasType) return Build({0x21, m.version}, 0x60);
        return Build({0x21, m.version, m.type}, 0x60);
    }
    Frame operator()(const LocoInfo& m) const {
        uint8_t id = static_cast<uint8_t>(InfoMode(m.steps) | (m.elsewhere ? kInfoElsewhere : 0));
        uint8_t rv =
            static_cast<uint8_t>((m.forward ? kDirectionForward : 0) | SpeedBits(m.steps, m.step));
        // The layout has no address, so the reply alone does not say which locomotive it
        // describes.
        return Build({id, rv, FunctionByte(m.functions), m.f5to12}, 0xE0);
    }
    Frame operator()(const LocoTakenOver& m) const {
        auto a = EncodeAddress(m.address);
        return Build({0x40, a[0], a[1]}, 0xE0);
    }
    Frame operator()(const Feedback& m) const {
        Frame f;
        // The clamp keeps the loop inside pairs and the data length, at most 14, inside the
        // header's low nibble. A count of 0 is sent as one pair.
        uint8_t count = std::clamp<uint8_t>(m.count, 1, kMaxPairs);
        f.bytes[f.size++] = static_cast<uint8_t>(0x40 | (2 * count));
        for (uint8_t i = 0; i < count; ++i) {
            f.bytes[f.size++] = m.pairs[i].address;
            f.bytes[f.size++] = m.pairs[i].data;
        }
        f.bytes[f.size] = Check(f.View());
        ++f.size;
        return f;
    }
    Frame operator()(const OtherMessage&) const { return Frame{}; }
};

// --- decoding; d holds the data bytes (without header and check) ---

std::optional<Message> DecodeLocoFromPc(std::span<const uint8_t> d) {
    // The info request is the only three-byte layout here; the four-byte ones are told apart by
    // their first data byte.
    if (d.size() == 3 && d[0] == 0x00) {
        if (!AddressBytesGood(d[1], d[2])) return std::nullopt;
        return LocoInfoRequest{DecodeAddress(d[1], d[2])};
    }
    if (d.size() != 4) return std::nullopt;
    if (!AddressBytesGood(d[1], d[2])) return std::nullopt;
    uint32_t address = DecodeAddress(d[1], d[2]);
    if (d[0] == kFunctionGroup1) return LocoFunctions{address, FunctionsOf(d[3]) & 0x1F};
    std::optional<Steps> steps = StepsOfCommandId(d[0]);
    if (!steps) return std::nullopt;
    // Direction and step share d[3]: StepOfBits ignores the top bit, and the line that builds
    // LocoSpeed reads it separately.
    std::optional<uint8_t> step = StepOfBits(*steps, d[3]);
    if (!step) return std::nullopt;
    return LocoSpeed{address, *steps, (d[3] & kDirectionForward) != 0, *step};
}

std::optional<Message> DecodeLocoFromInterface(uint8_t header, std::span<const uint8_t> d) {
    // Indexing needs no length check, because Decode has already matched the data length to the
    // header: three bytes for E3, four for E4.
    if (header == 0xE3 && d[0] == 0x40) {
        if (!AddressBytesGood(d[1], d[2])) return std::nullopt;
        return LocoTakenOver{DecodeAddress(d[1], d[2])};
    }
    if (header != 0xE4 || (d[0] & 0xF0) != 0) return std::nullopt;
    // The mask leaves out bit 3, the elsewhere flag, which is read on its own below. Modes 3, 5, 6
    // and 7 have no step count and are refused.
    std::optional<Steps> steps = StepsOfInfoMode(d[0] & 0x07);
    if (!steps) return std::nullopt;
    std::optional<uint8_t> step = StepOfBits(*steps, d[1]);
    if (!step) return std::nullopt;
    LocoInfo info;
    info.steps = *steps;
    info.elsewhere = (d[0] & kInfoElsewhere) != 0;
    info.forward = (d[1] & kDirectionForward) != 0;
    info.step = *step;
    info.functions = FunctionsOf(d[2]) & 0x1F;
    info.f5to12 = d[3];
    return info;
}

// Relies on Decode having checked that d is as long as the header's low nibble says. Each case may
// therefore index d up to that count, and 0x80 and 0xF0, whose d is empty, must not touch it.
std::optional<Message> DecodeFromPc(uint8_t header, std::span<const uint8_t> d) {
    switch (header) {
        case 0x21:
            if (d[0] == 0x81) return ResumeOperations{};
            if (d[0] == 0x80) return TrackPowerOff{};
            if (d[0] == 0x24) return StatusRequest{};
            if (d[0] == 0x21) return VersionRequest{};
            return std::nullopt;
        case 0x80:
            return StopAllLocos{};
        case 0xF0:
            return InterfaceVersionRequest{};
        case 0xE3:
        case 0xE4:
            return DecodeLocoFromPc(d);
        case 0x92:
            if (!AddressBytesGood(d[0], d[1])) return std::nullopt;
            return LocoEmergencyStop{DecodeAddress(d[0], d[1])};
        case 0x52:
            // 1000DBBD: the on bit (D) is below the upper four.
            if ((d[1] & 0xF0) != kAccessoryFlag) return std::nullopt;
            // Undoes the split made by the encoder: 01 8B gives 1 * 4 + 1 + 1 = turnout 6. The
            // largest result is 255 * 4 + 3 + 1 = 1024.
            return AccessoryOperation{static_cast<uint32_t>(d[0]) * 4 + ((d[1] >> 1) & 3) + 1,
                                      (d[1] & 1) != 0, (d[1] & kAccessoryOn) != 0};
        case 0x42:
            if ((d[1] & 0xFE) != kAccessoryFlag) return std::nullopt;
            return AccessoryInfoRequest{d[0], (d[1] & 1) != 0};
        case 0xF2:
            return InterfaceSetting{d[0], d[1]};
        default:
            return std::nullopt;
    }
}

std::optional<Message> DecodeFromInterface(uint8_t header, std::span<const uint8_t> d) {
    // Handled ahead of the switch because the header varies with the number of pairs. An even
    // length is at most 14, which is seven pairs, so pairs cannot overflow.
    if ((header & 0xF0) == 0x40 && !d.empty() && d.size() % 2 == 0) {
        Feedback f;
        f.count = static_cast<uint8_t>(d.size() / 2);
        for (size_t i = 0; i < f.count; ++i) f.pairs[i] = {d[2 * i], d[2 * i + 1]};
        return f;
    }
    switch (header) {
        case 0x01:
            return InterfaceReply{d[0]};
        case 0x02:
            return InterfaceVersion{d[0], d[1]};
        case 0xF2:
            return InterfaceSetting{d[0], d[1]};
        case 0x61:
            return StationMessage{d[0]};
        case 0x81:
            if (d[0] == 0x00) return EmergencyStopBroadcast{};
            return std::nullopt;
        case 0x62:
            if (d[0] == 0x22) return StatusReply{d[1]};
            if (d[0] == 0x21) return VersionReply{d[1], 0, false};
            return std::nullopt;
        case 0x63:
            if (d[0] == 0x21) return VersionReply{d[1], d[2], true};
            return std::nullopt;
        case 0xE3:
        case 0xE4:
            return DecodeLocoFromInterface(header, d);
        default:
            return std::nullopt;
    }
}

}  // namespace

uint8_t TopStep(Steps steps) {
    switch (steps) {
        case Steps::S14:
            return 14;
        case Steps::S27:
            return 27;
        case Steps::S28:
            return 28;
        case Steps::S128:
            return 126;
    }
    return 126;
}

// Negative magnitudes count as 0 and those above 127 as 127.
uint8_t StepOfSpeed(Steps steps, int32_t magnitude) {
    int32_t m = std::clamp(magnitude, 0, 127);
    if (m == 0) return 0;
    int32_t top = TopStep(steps);
    if (steps == Steps::S128) return static_cast<uint8_t>(std::min(m, top));
    // Adding 63 rounds to the nearest step, and the lower bound of 1 keeps a slow speed from
    // becoming a stop. In 28 steps, magnitude 1 gives 91 / 127 = 0, raised to 1, and 64 gives 1855
    // / 127 = 14.
    return static_cast<uint8_t>(std::clamp((m * top + 63) / 127, 1, top));
}

// Standstill and emergency stop both come back as 0, so a caller that must tell them apart has to
// look at the step itself.
int32_t SpeedOfStep(Steps steps, uint8_t step) {
    if (step == 0 || step == kEmergency) return 0;
    int32_t top = TopStep(steps);
    int32_t s = std::min<int32_t>(step, top);
    if (steps == Steps::S128) return s;
    // Half of top is added to round: step 14 of 28 gives (1778 + 14) / 28 = 64, and the top step
    // gives 127.
    return (s * 127 + top / 2) / top;
}

bool Feedback::operator==(const Feedback& other) const {
    if (count != other.count) return false;
    // Pairs beyond count are not compared, so leftovers there do not matter. The second bound
    // keeps a count above seven from reading past the array.
    for (size_t i = 0; i < count && i < kMaxPairs; ++i)
        if (!(pairs[i] == other.pairs[i])) return false;
    return true;
}

bool Frame::operator==(const Frame& other) const {
    return size == other.size &&
           std::equal(bytes.begin(), bytes.begin() + size, other.bytes.begin());
}

Source SourceOf(const Message& m) {
    if (std::holds_alternative<InterfaceReply>(m) || std::holds_alternative<InterfaceVersion>(m) ||
        std::holds_alternative<InterfaceSetting>(m))
        return Source::Interface;
    // One layout serves both purposes, so the code decides: the three power and mode codes are
    // broadcasts, any other code is an answer.
    if (const StationMessage* s = std::get_if<StationMessage>(&m))
        return s->code == cs::kTrackPowerOff || s->code == cs::kNormalOperation ||
                       s->code == cs::kServiceMode
                   ? Source::Broadcast
                   : Source::Answer;
    if (std::holds_alternative<StatusReply>(m) || std::holds_alternative<VersionReply>(m) ||
        std::holds_alternative<LocoInfo>(m))
        return Source::Answer;
    // Feedback, take-over notices, the emergency stop, and anything not understood: never the
    // answer to a request.
    if (std::holds_alternative<Feedback>(m) || std::holds_alternative<LocoTakenOver>(m) ||
        std::holds_alternative<EmergencyStopBroadcast>(m) ||
        std::holds_alternative<OtherMessage>(m))
        return Source::Broadcast;
    // Only the messages a PC sends get this far.
    return Source::Answer;
}

uint8_t Check(std::span<const uint8_t> bytes) {
    uint8_t x = 0;
    for (uint8_t b : bytes) x ^= b;
    return x;
}

bool CheckGood(std::span<const uint8_t> frame) {
    // An empty span also XORs to 0, hence the separate test.
    return !frame.empty() && Check(frame) == 0;
}

// Address 1234 is 0x04D2 and becomes C4 D2, while 99 becomes 00 63. Bits above the fourteenth are
// lost.
std::array<uint8_t, 2> EncodeAddress(uint32_t address) {
    if (address <= kMaxShortAddress) return {0x00, static_cast<uint8_t>(address)};
    return {static_cast<uint8_t>(0xC0 | ((address >> 8) & 0x3F)),
            static_cast<uint8_t>(address & 0xFF)};
}

// If the two top bits of high are not both set, high is ignored altogether; the decoders call
// AddressBytesGood first to refuse such pairs.
uint32_t DecodeAddress(uint8_t high, uint8_t low) {
    if ((high & 0xC0) == 0xC0) return (static_cast<uint32_t>(high & 0x3F) << 8) | low;
    return low;
}

Frame Encode(const Message& message) {
    return std::visit(Encoder{}, message);
}

std::optional<Message> Decode(std::span<const uint8_t> bytes, From from) {
    // The size test comes first because the length is read from bytes[0].
    if (bytes.size() < 2 || bytes.size() != FrameLength(bytes[0]) || !CheckGood(bytes))
        return std::nullopt;
    uint8_t header = bytes[0];
    std::span<const uint8_t> d = bytes.subspan(1, bytes.size() - 2);
    // Layouts are told apart by header and length together; a known header with the wrong
    // length is not that message.
    std::optional<Message> m =
        from == From::Pc ? DecodeFromPc(header, d) : DecodeFromInterface(header, d);
    // A frame with a good length and check is still reported, by its header, when nothing here
    // understands it; nullopt is kept for frames that are broken.
    if (!m) return std::optional<Message>(OtherMessage{header});
    // Only the lengths are compared, so another spelling of the same value still passes: E3 00 C0
    // 05 is read as address 5, though Encode would write 00 05.
    Frame again = Encode(*m);
    if (again.size != bytes.size()) return std::optional<Message>(OtherMessage{header});
    return m;
}

PairKind KindOf(const AccessoryPair& pair) {
    // The two bits yield 0 to 3, and PairKind must keep its order to match: 0x20 is
    // TurnoutsWithFeedback and 0x40 is Inputs.
    return static_cast<PairKind>((pair.data >> 5) & 3);
}

uint32_t FirstTurnoutOf(const AccessoryPair& pair) {
    // Each address covers four turnouts in two halves: address 1 with the upper half gives 4 + 2 +
    // 1 = 7.
    return 4u * pair.address + (UpperNibble(pair) ? 2u : 0u) + 1u;
}

uint8_t TurnoutStateOf(const AccessoryPair& pair, int which) {
    return static_cast<uint8_t>((pair.data >> (which == 0 ? 0 : 2)) & 3);
}

// Reverses FirstTurnoutOf: 7 gives w = 6, so address 1 and the upper bit. The lowest bit of w is
// ignored, so 8 gives the same pair as 7.
AccessoryPair TurnoutPair(uint32_t firstTurnout, uint8_t first, uint8_t second, bool feedback) {
    uint32_t w = (firstTurnout - 1) & 0x3FF;
    uint8_t data = static_cast<uint8_t>((feedback ? 0x20 : 0x00) | ((w & 2) ? 0x10 : 0) |
                                        (first & 3) | ((second & 3) << 2));
    return {static_cast<uint8_t>(w >> 2), data};
}

AccessoryPair InputPair(uint8_t address, bool upper, uint8_t inputs) {
    return {address, static_cast<uint8_t>(0x40 | (upper ? 0x10 : 0) | (inputs & 0x0F))};
}

// --- framer ---

void Framer::DropFront(size_t count) {
    count = std::min(count, size_);
    std::copy(buffer_.begin() + static_cast<ptrdiff_t>(count),
              buffer_.begin() + static_cast<ptrdiff_t>(size_), buffer_.begin());
    size_ -= count;
}

size_t Framer::Missing() const {
    if (size_ == 0) return 0;
    const size_t p = PrefixLength();
    // With prefixes and one byte received this gives 2 + 1 - 1 = 2, the second prefix byte and the
    // header.
    if (size_ <= p) return p + 1 - size_;
    const size_t whole = p + FrameLength(buffer_[p]);
    // Also 0 when a whole frame is waiting for Next.
    return whole > size_ ? whole - size_ : 0;
}

// Each pass either returns or drops one byte, so the loop ends. Bytes of an unfinished frame stay
// in buffer_ for the next call.
std::optional<Framer::Result> Framer::Scan() {
    for (;;) {
        if (size_ == 0) return std::nullopt;
        if (prefixed_) {
            bool lead = buffer_[0] == kPrefixLead;
            // A second byte that has not arrived yet counts as good, so a lone FF is kept until
            // the next byte decides.
            bool second =
                size_ < 2 || buffer_[1] == kPrefixAnswer || buffer_[1] == kPrefixUnsolicited;
            if (!lead || !second) {
                DropFront(1);
                ++droppedBytes_;
                continue;
            }
        }
        size_t p = PrefixLength();
        if (size_ <= p) return std::nullopt;
        size_t length = FrameLength(buffer_[p]);
        if (size_ < p + length) return std::nullopt;
        std::span<const uint8_t> candidate(buffer_.data() + p, length);
        if (!CheckGood(candidate)) {
            // Slide on by one byte: the frame may start anywhere in what is left.
            ++badChecks_;
            DropFront(1);
            ++droppedBytes_;
            continue;
        }
        Result r;
        std::copy(candidate.begin(), candidate.end(), r.frame.bytes.begin());
        r.frame.size = static_cast<uint8_t>(length);
        // Must be read before DropFront, which moves other bytes into this place.
        r.unsolicited = prefixed_ && buffer_[1] == kPrefixUnsolicited;
        DropFront(p + length);
        return r;
    }
}

std::optional<Framer::Result> Framer::Push(uint8_t byte) {
    // Scan leaves at most 18 bytes, one short of the longest prefixed frame, so the buffer of 19
    // has room for the next byte.
    if (size_ == buffer_.size()) {
        // Cannot happen (a scan runs after every byte), but never write past the buffer.
        DropFront(1);
        ++droppedBytes_;
    }
    buffer_[size_++] = byte;
    return Scan();
}

std::optional<Framer::Result> Framer::Next() {
    return Scan();
}

// Fetch waiting frames with Next beforehand, because the first byte is dropped before anything is
// scanned. Each call with bytes in the buffer counts one cut-off, and bytes may remain behind a
// returned frame.
std::optional<Framer::Result> Framer::Flush() {
    if (size_ == 0) return std::nullopt;
    ++cutOff_;
    while (size_ > 0) {
        DropFront(1);
        ++droppedBytes_;
        if (std::optional<Result> r = Scan()) return r;
    }
    return std::nullopt;
}

// The prefix argument matters only when prefixed is true. A frame of size 0, as Encode gives for
// OtherMessage, adds nothing after the prefix.
WireBytes OnWire(const Frame& frame, bool prefixed, uint8_t prefix) {
    WireBytes w;
    if (prefixed) {
        w.bytes[w.size++] = kPrefixLead;
        w.bytes[w.size++] = prefix;
    }
    for (uint8_t i = 0; i < frame.size; ++i) w.bytes[w.size++] = frame.bytes[i];
    return w;
}

}  // namespace tamo::xpressnet
