// The queue lane of a request on the line, per protocol.
#include "table/trace_lanes.h"

#include <variant>

#include "m6050/m6050_messages.h"
#include "p50x/p50x_messages.h"
#include "selectrix/selectrix_messages.h"
#include "table/protocol_table.h"

namespace tamo {

namespace {

using L = TraceLane;

TraceRequestLane P50xLane(std::span<const uint8_t> r) {
    // A binary command may come behind the lead-in byte of the mixed mode.
    if (r.size() > 1 && (r[0] == p50x::kLeadIn || r[0] == p50x::kLeadInLower)) r = r.subspan(1);
    if (r.empty()) return {};
    const size_t length = p50x::CommandLength(r[0]);
    if (length == 0 || r.size() != length) return {};
    switch (r[0]) {
        case p50x::kXPwrOff:
        case p50x::kXPwrOn:
        case p50x::kXHalt:
            return {L::Power, 0};
        case p50x::kXLok:
        case p50x::kXFunc:
        case p50x::kXFuncX:
        case p50x::kXFunc34:
            return {L::Loco, static_cast<uint32_t>(r[1] | (r[2] << 8)), r[0]};
        case p50x::kXTrnt:
            return {L::Turnout, 0};
        default:
            return {};
    }
}

// LocoNet Personal Edition opcodes; a locomotive is named by its slot, or while it is being
// given one by its address (kept apart from the slots' numbers).
TraceRequestLane LoconetLane(std::span<const uint8_t> r) {
    if (r.size() < 2) return {};
    switch (r[0]) {
        case 0x82:  // OPC_GPOFF
        case 0x83:  // OPC_GPON
        case 0x85:  // OPC_IDLE
            return {L::Power, 0};
        case 0xA0:  // OPC_LOCO_SPD
        case 0xA1:  // OPC_LOCO_DIRF
        case 0xA2:  // OPC_LOCO_SND
        case 0xBA:  // OPC_MOVE_SLOTS
            return {L::Loco, r[1], r[0]};
        case 0xBF:  // OPC_LOCO_ADR
            return r.size() == 4 ? TraceRequestLane{L::Loco, 0x10000u | (r[1] << 7) | r[2], r[0]}
                                 : TraceRequestLane{};
        case 0xEF:  // OPC_WR_SL_DATA
            return r.size() > 2 ? TraceRequestLane{L::Loco, r[2], r[0]} : TraceRequestLane{};
        case 0xB0:  // OPC_SW_REQ
        case 0xBD:  // OPC_SW_ACK
            return {L::Turnout, 0};
        default:
            return {};
    }
}

// XpressNet 3.6: the PC's track power and emergency stop, locomotive operations (E4) and the
// accessory decoder operation (52).
TraceRequestLane XpressnetLane(std::span<const uint8_t> r) {
    if (r.size() == 3 && r[0] == 0x21 && (r[1] == 0x80 || r[1] == 0x81)) return {L::Power, 0};
    if (r.size() == 2 && r[0] == 0x80 && r[1] == 0x80) return {L::Power, 0};
    if (r.size() == 6 && r[0] == 0xE4)
        return {L::Loco, static_cast<uint32_t>(((r[2] & 0x3F) << 8) | r[3]), r[1]};
    if (r.size() == 4 && r[0] == 0x52) return {L::Turnout, 0};
    return {};
}

TraceRequestLane M6050Lane(std::span<const uint8_t> r) {
    const std::optional<m6050::Message> m = m6050::Decode(r);
    if (!m) return {};
    if (const auto* s = std::get_if<m6050::LocoSpeed>(&*m)) return {L::Loco, s->address, 1};
    if (const auto* t = std::get_if<m6050::LocoToggle>(&*m)) return {L::Loco, t->address, 2};
    if (const auto* f = std::get_if<m6050::Functions>(&*m)) return {L::Loco, f->address, 3};
    if (std::holds_alternative<m6050::Turnout>(*m) ||
        std::holds_alternative<m6050::SolenoidOff>(*m))
        return {L::Turnout, 0};
    if (std::holds_alternative<m6050::Go>(*m) || std::holds_alternative<m6050::Stop>(*m))
        return {L::Power, 0};
    return {};
}

// A Selectrix write says only its bus address: the central unit's is the power, any other may
// be a locomotive's or a switch's, which the line cannot tell.
TraceRequestLane SelectrixLane(std::span<const uint8_t> r) {
    if (r.size() == 2 && r[0] == (selectrix::kWriteFlag | selectrix::kPowerAddress))
        return {L::Power, 0};
    return {};
}

}  // namespace

TraceRequestLane TraceLaneOf(uint32_t protocol, std::span<const uint8_t> request) {
    const ProtocolRow* row = FindProtocol(protocol);
    if (!row || request.empty()) return {};
    switch (row->letter) {
        case 'U':
            return P50xLane(request);
        case 'D':
            return LoconetLane(request);
        case 'L':
            return XpressnetLane(request);
        case 'M':
        case 'I':
            return M6050Lane(request);
        case 'T':
            return SelectrixLane(request);
        default:
            return {};
    }
}

bool TraceMayOvertake(const TraceRequestLane& early, const TraceRequestLane& passed) {
    if (early.lane == L::Other || passed.lane == L::Other) return false;
    if (early.lane == L::Loco && passed.lane == L::Loco)
        return early.target == passed.target && early.kind != passed.kind;
    return static_cast<uint8_t>(early.lane) < static_cast<uint8_t>(passed.lane);
}

bool TraceWritesMerge(uint32_t protocol) {
    const ProtocolRow* row = FindProtocol(protocol);
    return row && row->letter == 'T';
}

}  // namespace tamo
