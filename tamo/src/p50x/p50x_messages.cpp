/*
 * Turns commands and answers into bytes and back by table lookup and bit packing, with no state
 * kept between calls. On the receiving side FrameReply first finds where an answer ends, then the
 * matching decoder reads just those bytes. While an answer is incomplete the caller calls again
 * with a longer buffer, and the scan restarts from the first byte. Two constant tables hold what
 * each status code means and how long each command is; a code missing from them gives a neutral
 * result (false, "unknown", 0 or "").
 */
#include "p50x_messages.h"

#include <algorithm>

namespace tamo::p50x {

namespace {

// No row sets both success and retry. A row with neither is a refusal that sending the same
// command again is not expected to cure. Names are not unique: 0x07 and 0x09 share one, so compare
// codes, not names.
struct StatusRow {
    uint8_t code;
    const char* name;
    bool success;
    bool retry;
};
constexpr StatusRow kStatusRows[] = {
    {kOk, "OK", true, false},
    {kXSyErr, "XSYERR", false, false},
    {kXBadPrm, "XBADPRM", false, false},
    {kXPwOff, "XPWOFF", false, false},
    {kXNoTSpcOld, "XNOTSPC", false, true},
    {kXNoLSpc, "XNOLSPC", false, true},
    {kXNoTSpc, "XNOTSPC", false, true},
    {kXNoData, "XNODATA", false, false},
    {kXNoSlot, "XNOSLOT", false, true},
    {kXBadLnp, "XBADLNP", false, false},
    {kXLkBusy, "XLKBUSY", false, false},
    {kXBadTnp, "XBADTNP", false, false},
    {kXBadSov, "XBADSOV", false, false},
    {kXNoISpc, "XNOISPC", false, true},
    {kXLowTSp, "XLOWTSP", true, false},
    {kXLkHalt, "XLKHALT", true, false},
    {kXLkPOff, "XLKPOFF", true, false},
};

const StatusRow* FindStatus(uint8_t code) {
    for (const StatusRow& row : kStatusRows)
        if (row.code == code) return &row;
    return nullptr;
}

// Argument bytes after each opcode the station knows.
struct CommandRow {
    uint8_t opcode;
    uint8_t arguments;
    const char* name;
};
constexpr CommandRow kCommandRows[] = {
    {kXLok, 4, "XLok"},         {kXLokSts, 2, "XLokSts"},     {kXLokCfg, 2, "XLokCfg"},
    {kXFunc, 3, "XFunc"},       {kXFuncX, 3, "XFuncX"},       {kXFunc34, 4, "XFunc34"},
    {kXFuncSts, 2, "XFuncSts"}, {kXFuncXSts, 2, "XFuncXSts"}, {kXFunc34Sts, 2, "XFunc34Sts"},
    {kXTrnt, 2, "XTrnt"},       {kXTrntFree, 0, "XTrntFree"}, {kXTrntSts, 2, "XTrntSts"},
    {kXTrntGrp, 1, "XTrntGrp"}, {kXSensor, 1, "XSensor"},     {kXSensOff, 0, "XSensOff"},
    {kX88PGet, 1, "X88PGet"},   {kX88PSet, 2, "X88PSet"},     {kXVer, 0, "XVer"},
    {kXP50XCh, 1, "XP50XCh"},   {kXStatus, 0, "XStatus"},     {kXSOSet, 3, "XSOSet"},
    {kXSOGet, 2, "XSOGet"},     {kXHalt, 0, "XHalt"},         {kXPwrOff, 0, "XPwrOff"},
    {kXPwrOn, 0, "XPwrOn"},     {kXNop, 0, "XNOP"},           {kXP50Len1, 1, "XP50Len1"},
    {kXP50Len2, 2, "XP50Len2"}, {kXEvent, 0, "XEvent"},       {kXEvtLok, 0, "XEvtLok"},
    {kXEvtTrn, 0, "XEvtTrn"},   {kXEvtSen, 0, "XEvtSen"},
};

const CommandRow* FindCommand(uint8_t opcode) {
    for (const CommandRow& row : kCommandRows)
        if (row.opcode == opcode) return &row;
    return nullptr;
}

// Low byte first: 1000 (0x03E8) goes out as E8 03. Bits above the sixteenth are dropped.
void PutAddress(Bytes& out, uint32_t address) {
    out.push_back(static_cast<uint8_t>(address & 0xFF));
    out.push_back(static_cast<uint8_t>((address >> 8) & 0xFF));
}

// "00 <n data bytes>" or a single error byte.
Framed FrameOkWithData(std::span<const uint8_t> in, size_t data) {
    // An empty Framed means NeedMore with length 0, from the struct's defaults.
    if (in.empty()) return {};
    if (in[0] != kOk) {
        if (!IsKnownStatus(in[0])) return {Scan::Bad, 0};
        // A lone status byte is a whole answer too, so Complete does not promise data: the caller
        // must see kOk in byte 0 before it reads further.
        return {Scan::Complete, 1};
    }
    if (in.size() < 1 + data) return {};
    return {Scan::Complete, 1 + data};
}

}  // namespace

bool IsKnownStatus(uint8_t code) {
    return FindStatus(code) != nullptr;
}
bool IsSuccess(uint8_t code) {
    const StatusRow* row = FindStatus(code);
    return row != nullptr && row->success;
}
// An unknown code counts as neither success nor retryable, so it cannot set off a resend.
bool IsRetryable(uint8_t code) {
    const StatusRow* row = FindStatus(code);
    return row != nullptr && row->retry;
}
const char* StatusName(uint8_t code) {
    const StatusRow* row = FindStatus(code);
    return row != nullptr ? row->name : "unknown";
}

uint8_t StationSpeed(int32_t programSpeed) {
    int32_t m = programSpeed < 0 ? -programSpeed : programSpeed;
    if (m == 0) return 0;
    // A nonzero step gives at least 2, which keeps clear of the emergency stop: 1 becomes 2, 125
    // becomes 126, and 126 and 127 both become 127. A program speed of 127 therefore reads back as
    // 126.
    return static_cast<uint8_t>(std::min(m + 1, 127));
}

int32_t ProgramSpeed(uint8_t stationSpeed, bool forward) {
    int32_t s = stationSpeed & 0x7F;
    int32_t m = s <= kSpeedEmergencyStop ? 0 : s - 1;
    return forward ? m : -m;
}

// The speed is taken as a station byte, so convert with StationSpeed first. Address 1000, speed
// 0x15, forward, light and force, without functions, gives 80 E8 03 15 70.
Bytes EncodeLoco(const LocoCommand& c) {
    Bytes out{kXLok};
    PutAddress(out, c.address);
    out.push_back(static_cast<uint8_t>(c.speed & 0x7F));
    uint8_t flags = 0;
    // F1..F4 travel in the low four bits and are filled in only together with the change bit.
    if (c.changeFunctions) flags |= static_cast<uint8_t>(kLokChangeFunctions | (c.f1to4 & 0x0F));
    if (c.force) flags |= kLokForce;
    if (c.forward) flags |= kLokForward;
    if (c.light) flags |= kLokLight;
    out.push_back(flags);
    return out;
}

Bytes EncodeFunctions(uint32_t address, uint8_t f1to8) {
    Bytes out{kXFunc};
    PutAddress(out, address);
    out.push_back(f1to8);
    return out;
}

// The number is cut to 11 bits without a range check, so 2048 would address 0. Turnout 261
// (0x105), straight and on, gives 90 05 C1.
Bytes EncodeTurnout(uint32_t number, bool straight, bool on) {
    uint8_t high = static_cast<uint8_t>((number >> 8) & 0x07);
    if (straight) high |= kTrntGreen;
    if (on) high |= kTrntOn;
    return {kXTrnt, static_cast<uint8_t>(number & 0xFF), high};
}

Bytes EncodeSensor(uint8_t module) {
    return {kXSensor, module};
}
Bytes EncodeS88Scan(uint8_t halfModules) {
    // The 0x00 selects the same parameter that the driver's open reads with kX88PGet.
    return {kX88PSet, 0x00, halfModules};
}
Bytes EncodeOpcode(uint8_t opcode) {
    return {opcode};
}

Bytes EncodeEmptyAscii() {
    return {kLeadIn, 0x0D};
}
Bytes EncodeEnterP50XOnly() {
    return {kLeadIn, 'Z', 'z', 'A', '1', 0x0D};
}
Bytes EncodeLeaveP50XOnly() {
    return {'Z', 'z', 'A', '0', 0x0D};
}
Bytes EncodeNoCtsHold() {
    return {'R', 'T', ' ', '2', '5', '5', 0x0D};
}

Framed FrameReply(ReplyKind kind, std::span<const uint8_t> in) {
    if (in.empty()) return {};
    switch (kind) {
        case ReplyKind::Status:
            return IsKnownStatus(in[0]) ? Framed{Scan::Complete, 1} : Framed{Scan::Bad, 0};
        case ReplyKind::XStatus:
            // Any first byte is accepted here, so this kind is never Bad; bit 7 alone decides
            // between one byte and two.
            if ((in[0] & kStatusMore) == 0) return {Scan::Complete, 1};
            return in.size() < 2 ? Framed{} : Framed{Scan::Complete, 2};
        case ReplyKind::Sensor:
            return FrameOkWithData(in, 2);
        case ReplyKind::Event: {
            size_t n = 1;
            // Each byte's bit 7 announces another, so 81 80 02 has length 3 and 81 alone needs
            // more. The limit is tested before the size, so a third byte with bit 7 set is refused
            // at once.
            while (in[n - 1] & kEventMore) {
                if (n == 3) return {Scan::Bad, 0};  // a fourth byte is never sent
                if (in.size() <= n) return {};
                ++n;
            }
            return {Scan::Complete, n};
        }
        case ReplyKind::EvtSen: {
            size_t at = 0;
            for (uint32_t entries = 0;; ++entries) {
                if (at >= in.size()) return {};
                uint8_t module = in[at];
                if (module == 0) return {Scan::Complete, at + 1};
                if (module > kMaxModule || entries >= kMaxModule) return {Scan::Bad, 0};
                // Steps over the two input bytes, which may be zero themselves; only a zero in the
                // module position ends the list. A step past the end of the buffer comes out as
                // NeedMore on the next round.
                at += 3;
            }
        }
        case ReplyKind::EvtLok: {
            size_t at = 0;
            for (uint32_t records = 0;; ++records) {
                if (at >= in.size()) return {};
                if (in[at] == 0x80) return {Scan::Complete, at + 1};
                // A record starts with a speed below 0x80, which is what makes 0x80 usable as the
                // end mark. After 119 records nothing but that mark is accepted.
                if (in[at] > 0x80 || records >= 119) return {Scan::Bad, 0};
                at += 5;
            }
        }
        case ReplyKind::EvtTrn: {
            if (in[0] > 64) return {Scan::Bad, 0};
            size_t length = 1 + 2 * static_cast<size_t>(in[0]);
            if (in.size() < length) return {};
            // Checks the second byte of each pair, where bits 3 to 5 belong to neither number,
            // direction nor on. This runs once the whole answer is in.
            for (size_t i = 2; i < length; i += 2)
                if (in[i] & 0x38) return {Scan::Bad, 0};
            return {Scan::Complete, length};
        }
        case ReplyKind::LokSts:
            return FrameOkWithData(in, 3);
        case ReplyKind::FuncSts:
        case ReplyKind::TrntSts:
        case ReplyKind::Value:
            return FrameOkWithData(in, 1);
        case ReplyKind::Version: {
            size_t at = 0;
            for (int blocks = 0;; ++blocks) {
                if (at >= in.size()) return {};
                if (in[at] == 0) return {Scan::Complete, at + 1};
                if (blocks >= 32) return {Scan::Bad, 0};
                // The block's own length byte counts as well: 02 a b 01 c 00 moves from 0 to 3 to
                // 5 and completes with length 6.
                at += 1 + in[at];
            }
        }
        case ReplyKind::Ascii: {
            // The end mark is searched before the size limit applies, so a long buffer that holds
            // one still completes.
            auto end = std::find(in.begin(), in.end(), kAsciiEnd);
            if (end != in.end()) return {Scan::Complete, static_cast<size_t>(end - in.begin()) + 1};
            // The longest text an answer has is a few dozen characters; much more is noise.
            return in.size() > 256 ? Framed{Scan::Bad, 0} : Framed{};
        }
    }
    return {Scan::Bad, 0};
}

// Absent bytes stay 0, and the continuation bits are kept as received.
EventFlags DecodeEvent(std::span<const uint8_t> reply) {
    EventFlags f;
    if (reply.size() > 0) f.byte1 = reply[0];
    if (reply.size() > 1) f.byte2 = reply[1];
    if (reply.size() > 2) f.byte3 = reply[2];
    return f;
}

std::vector<SensorEntry> DecodeSensorEvents(std::span<const uint8_t> reply) {
    std::vector<SensorEntry> out;
    // Needs a full record in the buffer, so a cut-off tail is ignored instead of read past the
    // end.
    for (size_t at = 0; at + 2 < reply.size() && reply[at] != 0; at += 3)
        out.push_back({reply[at], reply[at + 1], reply[at + 2]});
    return out;
}

std::vector<LocoEvent> DecodeLocoEvents(std::span<const uint8_t> reply) {
    std::vector<LocoEvent> out;
    for (size_t at = 0; at + 4 < reply.size() && reply[at] < 0x80; at += 5) {
        LocoEvent e;
        e.speed = reply[at];
        e.f1to8 = reply[at + 1];
        // The fourth byte shares its bits: the low six extend the address to 14 bits, the top two
        // are direction and light. E8 C3 is address 1000, forward, light on.
        e.address = reply[at + 2] | static_cast<uint32_t>(reply[at + 3] & 0x3F) << 8;
        e.forward = (reply[at + 3] & 0x80) != 0;
        e.light = (reply[at + 3] & 0x40) != 0;
        e.realSpeed = reply[at + 4];
        out.push_back(e);
    }
    return out;
}

std::vector<TurnoutEvent> DecodeTurnoutEvents(std::span<const uint8_t> reply) {
    std::vector<TurnoutEvent> out;
    if (reply.empty()) return out;
    size_t n = reply[0];
    // The count comes from the reply itself, so the size is tested too, up to the pair's second
    // byte.
    for (size_t i = 0; i < n && 2 + 2 * i < reply.size(); ++i) {
        uint8_t low = reply[1 + 2 * i];
        uint8_t high = reply[2 + 2 * i];
        out.push_back({low | static_cast<uint32_t>(high & 0x07) << 8, (high & kTrntGreen) != 0,
                       (high & kTrntOn) != 0});
    }
    return out;
}

Bytes EncodeEventReply(const EventFlags& flags) {
    // Continuation bits in the input are discarded and set afresh from what follows.
    uint8_t b1 = static_cast<uint8_t>(flags.byte1 & ~kEventMore);
    uint8_t b2 = static_cast<uint8_t>(flags.byte2 & ~kEventMore);
    uint8_t b3 = static_cast<uint8_t>(flags.byte3 & ~kEventMore);
    // A nonzero third byte forces the second out even when it is zero: 01 00 02 becomes 81 80 02.
    // All zeros still give one byte.
    if (b3 != 0)
        return {static_cast<uint8_t>(b1 | kEventMore), static_cast<uint8_t>(b2 | kEventMore), b3};
    if (b2 != 0) return {static_cast<uint8_t>(b1 | kEventMore), b2};
    return {b1};
}

Bytes EncodeSensorEvents(std::span<const SensorEntry> entries) {
    Bytes out;
    for (const SensorEntry& e : entries) {
        // A module of 0 would read as the end mark, so entries need modules 1 to 128, the range
        // FrameReply accepts.
        out.push_back(e.module);
        out.push_back(e.inputs1to8);
        out.push_back(e.inputs9to16);
    }
    out.push_back(0);
    return out;
}

Bytes EncodeLocoEvents(std::span<const LocoEvent> events) {
    Bytes out;
    for (const LocoEvent& e : events) {
        // The mask keeps a speed from looking like the 0x80 that ends the list.
        out.push_back(static_cast<uint8_t>(e.speed & 0x7F));
        out.push_back(e.f1to8);
        out.push_back(static_cast<uint8_t>(e.address & 0xFF));
        uint8_t high = static_cast<uint8_t>((e.address >> 8) & 0x3F);
        if (e.forward) high |= 0x80;
        if (e.light) high |= 0x40;
        out.push_back(high);
        out.push_back(e.realSpeed);
    }
    out.push_back(0x80);
    return out;
}

Bytes EncodeTurnoutEvents(std::span<const TurnoutEvent> events) {
    // Braces make this one byte holding the count, where parentheses would make that many zero
    // bytes. FrameReply accepts a count of at most 64, so longer lists must be split before the
    // call.
    Bytes out{static_cast<uint8_t>(events.size())};
    for (const TurnoutEvent& e : events) {
        Bytes t = EncodeTurnout(e.number, e.straight, e.on);
        // Skips t[0], the opcode: events carry the same two bytes as the command.
        out.push_back(t[1]);
        out.push_back(t[2]);
    }
    return out;
}

// XLok with its four arguments gives 5. Test for 0 before advancing by the result, or a parser
// would stay on the same byte.
size_t CommandLength(uint8_t opcode) {
    const CommandRow* row = FindCommand(opcode);
    return row != nullptr ? 1u + row->arguments : 0u;
}

const char* CommandName(uint8_t opcode) {
    const CommandRow* row = FindCommand(opcode);
    return row != nullptr ? row->name : "";
}

}  // namespace tamo::p50x
