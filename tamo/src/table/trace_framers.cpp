// The line trace's framers, one kind per way a protocol can be split into messages.
#include "table/trace_framers.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "loconet/loconet_messages.h"
#include "m6050/m6050_messages.h"
#include "p50x/p50x_messages.h"
#include "selectrix/selectrix_messages.h"
#include "sim/sim_layout.h"
#include "sim/station.h"
#include "table/protocol_table.h"
#include "xpressnet/xpressnet_messages.h"

namespace tamo {

namespace {

using Messages = std::vector<TraceFramer::Message>;

std::string Hex2(uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// Bytes that no message claimed, kept until one does; too many and they go out as they are.
constexpr size_t kMaxUnframed = 64;

// The PC's commands framed and described by a shadow of the protocol's emulated station: it
// reads the bytes as the real one would and says what each command is in its log. What it
// answers is thrown away; its layout is its own.
class StationFramer final : public TraceFramer {
  public:
    StationFramer(StationFactory make, uint32_t protocol)
        : protocol_(protocol), station_(make(layout_)) {
        if (!station_ ||
            !station_->SetCommandLog([this](std::span<const uint8_t> b, const std::string& text) {
                // The station's log ends with what it answered; this shadow's answer is not
                // the real station's, so only the command's own words are kept.
                const size_t arrow = text.rfind(" -> ");
                logged_.push_back({{b.begin(), b.end()}, text.substr(0, arrow)});
            }))
            station_.reset();
    }
    bool Usable() const { return station_ != nullptr; }

    void Feed(std::span<const uint8_t> bytes, uint64_t, Messages& out) override {
        // A read again, whole, with no command since: its message as before. Only a command
        // changes how the station reads bytes, so the shadow need not run for each poll.
        if (pending_.empty() && !lastRead_.bytes.empty() &&
            std::equal(bytes.begin(), bytes.end(), lastRead_.bytes.begin(),
                       lastRead_.bytes.end())) {
            out.push_back(lastRead_);
            return;
        }
        const size_t first = out.size();
        FeedShadow(bytes, out);
        lastRead_ = {};
        if (out.size() == first + 1 && pending_.empty() && TraceIsRead(protocol_, out.back().bytes))
            lastRead_ = out.back();
    }
    void Flush(Messages& out) override {
        if (!pending_.empty()) out.push_back({std::move(pending_), {}});
        pending_.clear();
    }

  private:
    void FeedShadow(std::span<const uint8_t> bytes, Messages& out) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        // The shadow's clock stands still: how it reads bytes does not depend on it, and its
        // layout need not move.
        station_->Receive(bytes, 0);
        (void)station_->TakeOutput();
        for (Message& m : logged_) {
            // The command's bytes are at the front of what is pending, after any the station
            // took without a word (those go out as one message of their own).
            size_t at = Find(m.bytes);
            if (at == std::string::npos) at = 0;
            if (at > 0) {
                out.push_back(
                    {{pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at)}, {}});
            }
            const size_t end = std::min(pending_.size(), at + m.bytes.size());
            out.push_back({{pending_.begin() + static_cast<ptrdiff_t>(at),
                            pending_.begin() + static_cast<ptrdiff_t>(end)},
                           std::move(m.text)});
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(end));
        }
        logged_.clear();
        if (pending_.size() > kMaxUnframed) Flush(out);
    }

    size_t Find(const std::vector<uint8_t>& bytes) const {
        if (bytes.empty() || bytes.size() > pending_.size()) return std::string::npos;
        for (size_t i = 0; i + bytes.size() <= pending_.size(); ++i)
            if (std::equal(bytes.begin(), bytes.end(),
                           pending_.begin() + static_cast<ptrdiff_t>(i)))
                return i;
        return std::string::npos;
    }

    uint32_t protocol_;
    SimLayout layout_;
    std::unique_ptr<Station> station_;
    Messages logged_;
    std::vector<uint8_t> pending_;
    Message lastRead_;  // the last message when it was a read that came whole
};

// A protocol whose first byte says how long the message is: lengthOf gives the whole length
// from the bytes so far (0: not known yet; SIZE_MAX: the byte starts nothing).
class LengthFramer : public TraceFramer {
  public:
    void Feed(std::span<const uint8_t> bytes, uint64_t, Messages& out) override {
        for (uint8_t b : bytes) {
            pending_.push_back(b);
            for (;;) {
                const size_t length = LengthOf(pending_);
                if (length == SIZE_MAX) {
                    // No message starts here: the byte goes out alone.
                    out.push_back({{pending_.front()}, "not the start of a message"});
                    pending_.erase(pending_.begin());
                    if (pending_.empty()) break;
                    continue;
                }
                if (length == 0 || pending_.size() < length) break;
                out.push_back({pending_, Describe(pending_)});
                pending_.clear();
                break;
            }
        }
    }
    void Flush(Messages& out) override {
        if (!pending_.empty()) out.push_back({std::move(pending_), "cut off"});
        pending_.clear();
    }

  protected:
    virtual size_t LengthOf(const std::vector<uint8_t>& bytes) const = 0;
    virtual std::string Describe(const std::vector<uint8_t>& bytes) const = 0;

  private:
    std::vector<uint8_t> pending_;
};

// LocoNet: the opcode has bit 7, its bits 5 and 6 give the length, or the second byte does.
class LoconetFramer final : public LengthFramer {
    size_t LengthOf(const std::vector<uint8_t>& b) const override {
        if ((b[0] & 0x80) == 0) return SIZE_MAX;
        if (b.size() >= 2 && (b.back() & 0x80) != 0) return SIZE_MAX;  // a new opcode: cut
        const size_t fixed = loconet::FixedLength(b[0]);
        if (fixed != 0) return fixed;
        return b.size() < 2 ? 0 : std::max<size_t>(b[1], 2);
    }
    std::string Describe(const std::vector<uint8_t>& b) const override {
        struct Name {
            uint8_t opcode;
            const char* text;
        };
        // Opcode names of the LocoNet Personal Edition.
        static const Name kNames[] = {
            {0x81, "busy"},
            {0x82, "power off"},
            {0x83, "power on"},
            {0x85, "idle (stop all)"},
            {0xA0, "slot speed"},
            {0xA1, "slot direction and F0-F4"},
            {0xA2, "slot F5-F8"},
            {0xB0, "switch request"},
            {0xB1, "switch report"},
            {0xB2, "input report"},
            {0xB4, "long acknowledge"},
            {0xB5, "slot status"},
            {0xB6, "consist function"},
            {0xB8, "unlink slots"},
            {0xB9, "link slots"},
            {0xBA, "move slots"},
            {0xBB, "request slot data"},
            {0xBC, "switch state request"},
            {0xBD, "switch with acknowledge"},
            {0xBF, "request locomotive address"},
            {0xE5, "peer transfer"},
            {0xE7, "slot data"},
            {0xED, "immediate packet"},
            {0xEF, "write slot data"},
        };
        std::string text = "opcode " + Hex2(b[0]);
        for (const Name& n : kNames)
            if (n.opcode == b[0]) text = n.text;
        if (!loconet::ChecksumGood(b)) return text + ", bad checksum";
        if (b[0] == 0xB0 && b.size() == 4) {
            const uint32_t number = (b[1] | ((b[2] & 0x0F) << 7)) + 1;
            text += ' ';
            text += std::to_string(number);
            text += (b[2] & 0x20) ? " closed" : " thrown";
            text += (b[2] & 0x10) ? " on" : " off";
        } else if ((b[0] == 0xA0 || b[0] == 0xA1 || b[0] == 0xBB || b[0] == 0xB5) &&
                   b.size() == 4) {
            text += " slot " + std::to_string(b[1]) + " " + Hex2(b[2]);
        } else if (b[0] == 0xBF && b.size() == 4) {
            text += " " + std::to_string((b[1] << 7) | b[2]);
        } else if (b[0] == 0xB2 && b.size() == 4) {
            const uint32_t input = ((b[1] | ((b[2] & 0x0F) << 7)) << 1) + ((b[2] & 0x20) ? 2 : 1);
            text += " " + std::to_string(input) + ((b[2] & 0x10) ? " on" : " off");
        }
        return text;
    }
};

// XpressNet: the header's low nibble counts the data bytes.
class XpressnetFramer final : public LengthFramer {
    size_t LengthOf(const std::vector<uint8_t>& b) const override {
        return xpressnet::FrameLength(b[0]);
    }
    std::string Describe(const std::vector<uint8_t>& b) const override {
        return xpressnet::CheckGood(b) ? std::string() : "bad check byte";
    }
};

// The 6050 and 6023: one or two bytes, the first says which.
class M6050Framer final : public LengthFramer {
    size_t LengthOf(const std::vector<uint8_t>& b) const override {
        const size_t length = m6050::CommandLength(b[0]);
        return length == 0 ? SIZE_MAX : length;
    }
    std::string Describe(const std::vector<uint8_t>& b) const override {
        auto m = m6050::Decode(b);
        return m ? m6050::Describe(*m) : "no such command";
    }
};

// Selectrix from the PC: two bytes each, a write or a read of one bus address.
class SelectrixFramer final : public LengthFramer {
    size_t LengthOf(const std::vector<uint8_t>&) const override { return 2; }
    std::string Describe(const std::vector<uint8_t>& b) const override {
        const uint32_t address = b[0] & 0x7F;
        if (b[0] & selectrix::kWriteFlag)
            return "write address " + std::to_string(address) + " = " + Hex2(b[1]);
        return "read address " + std::to_string(address);
    }
};

// Selectrix to the PC: one byte, the value of the address read.
class SelectrixAnswerFramer final : public LengthFramer {
    size_t LengthOf(const std::vector<uint8_t>&) const override { return 1; }
    std::string Describe(const std::vector<uint8_t>& b) const override {
        return "value " + Hex2(b[0]);
    }
};

}  // namespace

std::unique_ptr<TraceFramer> MakeTraceFramer(uint32_t protocol, bool toStation) {
    const ProtocolRow* row = FindProtocol(protocol);
    if (!row) return nullptr;
    switch (row->letter) {
        case 'D':
            return std::make_unique<LoconetFramer>();
        case 'L':
            if (toStation && row->station) {
                auto shadow = std::make_unique<StationFramer>(row->station, protocol);
                if (shadow->Usable()) return shadow;
            }
            return std::make_unique<XpressnetFramer>();
        case 'M':
        case 'I':
            if (toStation) return std::make_unique<M6050Framer>();
            return nullptr;
        case 'T':
            if (toStation) return std::make_unique<SelectrixFramer>();
            return std::make_unique<SelectrixAnswerFramer>();
        case 'U':
            if (toStation && row->station) {
                auto shadow = std::make_unique<StationFramer>(row->station, protocol);
                if (shadow->Usable()) return shadow;
            }
            return nullptr;
        default:
            return nullptr;
    }
}

}  // namespace tamo

namespace tamo {

namespace {

// The kind of answer an Intellibox gives to a binary command, by its opcode.
std::optional<p50x::ReplyKind> P50xReplyOf(uint8_t opcode) {
    using p50x::ReplyKind;
    struct Row {
        uint8_t opcode;
        ReplyKind kind;
    };
    static const Row kRows[] = {
        {p50x::kXLokSts, ReplyKind::LokSts},    {p50x::kXFuncSts, ReplyKind::FuncSts},
        {p50x::kXFuncXSts, ReplyKind::FuncSts}, {p50x::kXFunc34Sts, ReplyKind::FuncSts},
        {p50x::kXTrntSts, ReplyKind::TrntSts},  {p50x::kXSensor, ReplyKind::Sensor},
        {p50x::kX88PGet, ReplyKind::Value},     {p50x::kXSOGet, ReplyKind::Value},
        {p50x::kXVer, ReplyKind::Version},      {p50x::kXStatus, ReplyKind::XStatus},
        {p50x::kXEvent, ReplyKind::Event},      {p50x::kXEvtLok, ReplyKind::EvtLok},
        {p50x::kXEvtTrn, ReplyKind::EvtTrn},    {p50x::kXEvtSen, ReplyKind::EvtSen},
    };
    for (const Row& r : kRows)
        if (r.opcode == opcode) return r.kind;
    if (opcode >= 0x80 && p50x::CommandLength(opcode) != 0) return ReplyKind::Status;
    return std::nullopt;
}

// The opcode of a binary P50X command, after the lead-in of the mixed mode.
uint8_t P50xOpcode(std::span<const uint8_t> request) {
    return request.size() > 1 && request[0] == p50x::kLeadIn ? request[1] : request[0];
}

// An Intellibox's polls: what happened since the last (XEvent), its status, a no-op.
bool P50xPoll(std::span<const uint8_t> request) {
    const uint8_t opcode = P50xOpcode(request);
    return request.size() <= 2 &&
           (opcode == p50x::kXEvent || opcode == p50x::kXStatus || opcode == p50x::kXNop);
}

// An Intellibox's reads of a state: a locomotive's, its functions', a turnout's, a sensor
// module's, a special option's; asked again when a driver wants it fresh.
bool P50xStateRead(std::span<const uint8_t> request) {
    static const uint8_t kReads[] = {p50x::kXLokSts,    p50x::kXFuncSts, p50x::kXFuncXSts,
                                     p50x::kXFunc34Sts, p50x::kXTrntSts, p50x::kXSensor,
                                     p50x::kX88PGet,    p50x::kXSOGet};
    const uint8_t opcode = P50xOpcode(request);
    const size_t leadIn = request[0] == p50x::kLeadIn ? 1 : 0;
    return std::find(std::begin(kReads), std::end(kReads), opcode) != std::end(kReads) &&
           request.size() == p50x::CommandLength(opcode) + leadIn;
}

// LocoNet's reads of a state: a slot's data (OPC_RQ_SL_DATA), a switch's (OPC_SW_STATE).
bool LoconetStateRead(std::span<const uint8_t> request) {
    return request.size() == 4 && (request[0] == 0xBB || request[0] == 0xBC);
}

// XpressNet's reads of a state: a locomotive's information (E3 00), an accessory's (42).
bool XpressnetStateRead(std::span<const uint8_t> request) {
    return (request.size() == 5 && request[0] == 0xE3 && request[1] == 0x00) ||
           (request.size() == 4 && request[0] == 0x42);
}

size_t P50xAnswerLength(std::span<const uint8_t> request, const std::string& text,
                        std::span<const uint8_t> stream) {
    using p50x::ReplyKind;
    std::optional<ReplyKind> kind;
    if (text.rfind("ASCII", 0) == 0) {
        kind = ReplyKind::Ascii;
    } else if (text.rfind("P50 s88 read", 0) == 0) {
        return stream.size() >= 2 ? 2 : kAnswerNeedMore;  // one module: two bytes
    } else if (text.rfind("P50", 0) == 0) {
        return 0;
    } else if (!request.empty()) {
        const uint8_t opcode =
            request[0] == p50x::kLeadIn && request.size() > 1 ? request[1] : request[0];
        kind = P50xReplyOf(opcode);
    }
    if (!kind) return kAnswerUnknown;
    const p50x::Framed f = p50x::FrameReply(*kind, stream);
    if (f.scan == p50x::Scan::NeedMore) return kAnswerNeedMore;
    if (f.scan == p50x::Scan::Bad) return kAnswerUnknown;
    return f.length;
}

}  // namespace

size_t TraceAnswerLength(uint32_t protocol, std::span<const uint8_t> request,
                         const std::string& text, std::span<const uint8_t> stream) {
    const ProtocolRow* row = FindProtocol(protocol);
    if (!row || request.empty()) return kAnswerUnknown;
    switch (row->letter) {
        case 'U':
            return P50xAnswerLength(request, text, stream);
        case 'M':
        case 'I': {
            auto m = m6050::Decode(request);
            if (!m) return 0;  // a byte the interface drops
            const size_t length = m6050::AnswerLength(*m);
            return stream.size() >= length ? length : kAnswerNeedMore;
        }
        case 'T':
            if (request.size() != 2) return kAnswerUnknown;
            if (request[0] & selectrix::kWriteFlag) return 0;
            return stream.empty() ? kAnswerNeedMore : 1;
        default:
            return kAnswerUnknown;
    }
}

bool TraceIsRead(uint32_t protocol, std::span<const uint8_t> request) {
    const ProtocolRow* row = FindProtocol(protocol);
    if (!row || request.empty()) return false;
    switch (row->letter) {
        case 'U':
            return P50xPoll(request) || P50xStateRead(request);
        case 'M':
        case 'I': {
            if (request.size() != 1) return false;
            auto m = m6050::Decode(request);
            return m && (std::holds_alternative<m6050::ReadModules>(*m) ||
                         std::holds_alternative<m6050::ReadModule>(*m));
        }
        case 'T':
            return request.size() == 2 && (request[0] & selectrix::kWriteFlag) == 0;
        case 'L': {
            static const uint8_t kStatusRequest[] = {0x21, 0x24, 0x05};
            return std::equal(request.begin(), request.end(), std::begin(kStatusRequest),
                              std::end(kStatusRequest)) ||
                   XpressnetStateRead(request);
        }
        case 'D':
            return LoconetStateRead(request);
        default:
            return false;
    }
}

std::optional<std::vector<uint8_t>> TraceIdleAnswer(uint32_t protocol,
                                                    std::span<const uint8_t> request) {
    const ProtocolRow* row = FindProtocol(protocol);
    if (!row || !TraceIsRead(protocol, request)) return std::nullopt;
    switch (row->letter) {
        case 'M':
        case 'I': {
            auto m = m6050::Decode(request);
            if (!m) return std::nullopt;
            return std::vector<uint8_t>(m6050::AnswerLength(*m), 0x00);
        }
        case 'T':
            return std::vector<uint8_t>{0x00};
        default:
            return std::nullopt;
    }
}

bool TraceReadsState(uint32_t protocol, std::span<const uint8_t> request) {
    const ProtocolRow* row = FindProtocol(protocol);
    if (!row) return false;
    switch (row->letter) {
        case 'U':
            return P50xStateRead(request);
        case 'D':
            return LoconetStateRead(request);
        case 'L':
            return XpressnetStateRead(request);
        default:
            return row->letter == 'M' || row->letter == 'I' || row->letter == 'T';
    }
}

bool TraceStationEchoes(uint32_t protocol) {
    const ProtocolRow* row = FindProtocol(protocol);
    return row && row->letter == 'D';
}

}  // namespace tamo
