// Telnet receiver state machine (RFC 854/855) and the RFC 2217 encoders.
#include "telnet_codec.h"

namespace tamo::net {

// The byte after an IAC that is not a doubled FF: an option verb, the start of a
// sub-negotiation, or a command that carries nothing a client needs (NOP, data mark, break).
void TelnetDecoder::TakeCommand(uint8_t b) {
    // The four verbs are contiguous, FB (WILL) to FE (DONT), so one range test covers them; the
    // verb is kept in verb_ because its option byte may only come with the next Feed.
    if (b >= kWill && b <= kDont) {
        verb_ = b;
        state_ = State::Option;
    } else if (b == kSb) {
        state_ = State::SubOption;
    } else {
        state_ = State::Data;
    }
}

// The state, the verb and a half-read sub-negotiation live in members, so a command split between
// two reads resumes where it stopped. An input byte adds at most one data byte, which lets
// Rfc2217Transport::ReadSome copy the result back into the buffer it read into.
void TelnetDecoder::Feed(std::span<const uint8_t> input, std::vector<uint8_t>& data,
                         std::vector<TelnetEvent>& events, size_t maxEvents) {
    auto emit = [&](TelnetEvent&& e) {
        // The limit is on the vector's total size, so events the caller left in it count too.
        if (events.size() < maxEvents)
            events.push_back(std::move(e));
        else
            dropped_ += 3 + e.data.size();
    };
    for (uint8_t b : input) {
        switch (state_) {
            case State::Data:
                if (b == kIac)
                    state_ = State::Iac;
                else
                    data.push_back(b);
                break;
            case State::Iac:
                if (b == kIac) {
                    data.push_back(kIac);
                    state_ = State::Data;
                } else {
                    TakeCommand(b);
                }
                break;
            case State::Option:
                emit(TelnetEvent{TelnetEvent::Kind::Option, verb_, b, {}});
                state_ = State::Data;
                break;
            case State::SubOption:
                sub_ = TelnetEvent{TelnetEvent::Kind::SubNegotiation, 0, b, {}};
                state_ = State::Sub;
                break;
            case State::Sub:
                if (b == kIac) {
                    state_ = State::SubIac;
                } else if (sub_.data.size() < kMaxSubNegotiation) {
                    sub_.data.push_back(b);
                } else {
                    ++dropped_;
                }
                break;
            case State::SubIac:
                if (b == kIac) {
                    // A doubled FF takes one place of the limit, as it stands for one value byte.
                    if (sub_.data.size() < kMaxSubNegotiation)
                        sub_.data.push_back(kIac);
                    else
                        ++dropped_;
                    state_ = State::Sub;
                } else if (b == kSe) {
                    emit(std::move(sub_));
                    sub_ = {};
                    state_ = State::Data;
                } else {
                    // A command inside a sub-negotiation ends it unfinished (RFC 855 leaves
                    // this to the receiver); the command itself is read as usual.
                    dropped_ += 2 + sub_.data.size();
                    sub_ = {};
                    // TakeCommand also sets the next state: after FA 2C 01, an FF FD 00 drops the
                    // unfinished part (2 + 1 bytes counted) and still yields DO for option 0.
                    TakeCommand(b);
                }
                break;
        }
    }
}

void AppendTelnetData(std::span<const uint8_t> data, std::vector<uint8_t>& out) {
    for (uint8_t b : data) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
}

void AppendTelnetOption(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
    out.insert(out.end(), {kIac, verb, option});
}

void AppendComPort(ComPort command, std::span<const uint8_t> value, std::vector<uint8_t>& out) {
    // Only the value goes through the doubling, since the framing's own FFs must stay single: data
    // size 8 gives FF FA 2C 02 08 FF F0.
    out.insert(out.end(), {kIac, kSb, kOptionComPort, static_cast<uint8_t>(command)});
    AppendTelnetData(value, out);
    out.insert(out.end(), {kIac, kSe});
}

std::vector<uint8_t> BaudValue(uint32_t baud) {
    // Shifts give the same order on any host: 9600 is 0x2580, so 00 00 25 80. An FF among the four
    // is left single here, as AppendComPort doubles it.
    return {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
            static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)};
}

}  // namespace tamo::net
