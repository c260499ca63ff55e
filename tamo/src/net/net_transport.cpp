// TCP transports: raw bytes, RFC 2217 and LocoNet over TCP.
#include "net_transport.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/clock.h"
#include "net_socket.h"
#include "tamo.h"

namespace tamo::net {

namespace {

// Most bytes taken from the channel in one write: the socket's buffer is far larger, so a
// write that fills it is a peer that stopped reading.
constexpr size_t kMaxPending = 65536;
// Refusals waiting to be taken: the channel takes them after every read.
constexpr size_t kMaxRefusalsKept = 64;

ssize_t SendSome(int fd, const uint8_t* data, size_t size) {
    ssize_t n;
    do n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t ReadRaw(int fd, uint8_t* data, size_t size) {
    ssize_t n;
    do n = ::recv(fd, data, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n;
}

// No byte for the station this time, though the socket had some (framing, commands).
ssize_t NothingYet() {
    errno = EAGAIN;
    return -1;
}

}  // namespace

// --- common ---

NetTransport::NetTransport(int fd) : Transport(fd, false) {}

NetTransport::~NetTransport() {
    // A reset, not a FIN: what the kernel still holds is dropped, never delivered late. The
    // base class then closes a descriptor whose linger is already set.
    linger reset{1, 0};
    ::setsockopt(Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

uint32_t NetTransport::Unsent() const {
    return Transport::Unsent() + static_cast<uint32_t>(pending_.size());
}

void NetTransport::DiscardUnsent() {
    pending_.clear();
}

bool NetTransport::FlushPending() {
    size_t done = 0;
    while (done < pending_.size()) {
        ssize_t n = SendSome(Fd(), pending_.data() + done, pending_.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        failed_ = true;
        break;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(done));
    return !failed_;
}

bool NetTransport::ReadyForNew(ssize_t& result) {
    if (failed_ || (!pending_.empty() && !FlushPending())) {
        errno = EPIPE;
        result = -1;
        return false;
    }
    if (pending_.empty()) return true;
    result = NothingYet();
    return false;
}

uint64_t NetTransport::Service(uint64_t nowNanos) {
    if (!pending_.empty()) FlushPending();
    // Output the socket would not take: look again a little later (the channel polls for
    // room only while it has output of its own).
    return pending_.empty() ? 0 : nowNanos + 20000000;
}

// --- socket:// ---

ssize_t SocketTransport::WriteSome(const uint8_t* data, size_t size) {
    ssize_t result = 0;
    if (!ReadyForNew(result)) return result;
    return SendSome(Fd(), data, size);
}

// --- rfc2217:// ---

Rfc2217Transport::Rfc2217Transport(int fd, const LineSettings& line)
    : NetTransport(fd), line_(line) {
    // The server may speak first (ser2net does); the order of its greeting and of our offer
    // does not matter, and the answers below settle each option once.
    AppendTelnetOption(kWill, kOptionComPort, pending_);
    AppendTelnetOption(kWill, kOptionBinary, pending_);
    AppendTelnetOption(kDo, kOptionBinary, pending_);
    us_[kOptionComPort] = us_[kOptionBinary] = true;
    them_[kOptionBinary] = true;
    AppendComPort(ComPort::SetBaudRate, BaudValue(line.baud), pending_);
    const uint8_t size = line.dataBits;
    AppendComPort(ComPort::SetDataSize, {&size, 1}, pending_);
    const uint8_t parity = line.parity == 'O' ? 2 : line.parity == 'E' ? 3 : 1;
    AppendComPort(ComPort::SetParity, {&parity, 1}, pending_);
    const uint8_t stop = line.stopBits == 2 ? 2 : 1;
    AppendComPort(ComPort::SetStopSize, {&stop, 1}, pending_);
    // The server's UART does the hand-shake: its modem-state notices come about a second
    // late, far too late to pace bytes by.
    const uint8_t flow = line.ctsHandshake ? 3 : 1;
    AppendComPort(ComPort::SetControl, {&flow, 1}, pending_);
    if (line.dtr != LineSettings::ModemLine::Keep) {
        const uint8_t dtr = line.dtr == LineSettings::ModemLine::On ? 8 : 9;
        AppendComPort(ComPort::SetControl, {&dtr, 1}, pending_);
    }
    if (!line.ctsHandshake && line.rts != LineSettings::ModemLine::Keep) {
        const uint8_t rts = line.rts == LineSettings::ModemLine::On ? 11 : 12;
        AppendComPort(ComPort::SetControl, {&rts, 1}, pending_);
    }
    // Bytes that waited at the server from before belong to nobody.
    const uint8_t both = 3;
    AppendComPort(ComPort::PurgeData, {&both, 1}, pending_);
    FlushPending();
}

ssize_t Rfc2217Transport::WriteSome(const uint8_t* data, size_t size) {
    if (!refused_.empty()) {
        errno = EPIPE;
        return -1;
    }
    ssize_t result = 0;
    if (!ReadyForNew(result)) return result;
    size = std::min<size_t>(size, 4096);
    AppendTelnetData({data, size}, pending_);
    FlushPending();
    return static_cast<ssize_t>(size);
}

ssize_t Rfc2217Transport::ReadSome(uint8_t* data, size_t size) {
    if (!refused_.empty()) {
        errno = EPROTO;
        return -1;
    }
    ssize_t n = ReadRaw(Fd(), data, size);
    if (n <= 0) return n;
    std::vector<uint8_t> bytes;
    std::vector<TelnetEvent> events;
    decoder_.Feed({data, static_cast<size_t>(n)}, bytes, events);
    for (const TelnetEvent& e : events) Handle(e);
    FlushPending();
    if (!refused_.empty()) {
        errno = EPROTO;
        return -1;
    }
    // Until the frame is set, what arrives was sent at another rate or is the server's own
    // text (a port in use, a device that failed to open): never a station's answer.
    if (!SettingsAnswered()) {
        droppedEarly_ += bytes.size();
        return NothingYet();
    }
    if (bytes.empty()) return NothingYet();
    std::copy(bytes.begin(), bytes.end(), data);
    return static_cast<ssize_t>(bytes.size());
}

void Rfc2217Transport::Handle(const TelnetEvent& e) {
    const uint8_t o = e.option;
    const bool supported = o == kOptionBinary || o == kOptionSuppressGoAhead || o == kOptionComPort;
    if (e.kind == TelnetEvent::Kind::SubNegotiation) {
        if (o == kOptionComPort) HandleComPort(e.data);
        return;
    }
    // Each answer only changes a state, never confirms one in force: no negotiation loops.
    switch (e.verb) {
        case kDo:
            if (supported && !us_[o]) {
                us_[o] = true;
                AppendTelnetOption(kWill, o, pending_);
            } else if (!supported && !refusedUs_[o]) {
                refusedUs_[o] = true;
                AppendTelnetOption(kWont, o, pending_);
            }
            break;
        case kDont:
            if (o == kOptionComPort) {
                refused_ =
                    "the server does not offer RFC 2217 on this port (a telnet port "
                    "without rfc2217, or another service)";
            }
            if (us_[o]) {
                us_[o] = false;
                AppendTelnetOption(kWont, o, pending_);
            }
            break;
        case kWill:
            // The server's own COM-PORT side is not needed: only its DO of ours.
            if ((o == kOptionBinary || o == kOptionSuppressGoAhead) && !them_[o]) {
                them_[o] = true;
                AppendTelnetOption(kDo, o, pending_);
            } else if (o != kOptionBinary && o != kOptionSuppressGoAhead && !refusedThem_[o]) {
                refusedThem_[o] = true;
                AppendTelnetOption(kDont, o, pending_);
            }
            break;
        case kWont:
            if (them_[o]) {
                them_[o] = false;
                AppendTelnetOption(kDont, o, pending_);
            }
            break;
        default:
            break;
    }
}

void Rfc2217Transport::HandleComPort(const std::vector<uint8_t>& data) {
    if (data.empty()) return;
    const uint8_t code = data[0];
    auto value = [&](size_t i) -> int { return i < data.size() ? data[i] : -1; };
    auto mismatch = [&](const std::string& what) {
        refused_ = "the server set " + what + " other than asked";
    };
    switch (code) {
        case kServerAnswer + static_cast<uint8_t>(ComPort::SetBaudRate): {
            if (data.size() < 5) return;
            uint32_t baud = (uint32_t{data[1]} << 24) | (uint32_t{data[2]} << 16) |
                            (uint32_t{data[3]} << 8) | data[4];
            if (baud != line_.baud) return mismatch("the rate (" + std::to_string(baud) + " baud)");
            answered_ |= 1;
            break;
        }
        case kServerAnswer + static_cast<uint8_t>(ComPort::SetDataSize):
            if (value(1) != line_.dataBits) return mismatch("the data bits");
            answered_ |= 2;
            break;
        case kServerAnswer + static_cast<uint8_t>(ComPort::SetParity):
            if (value(1) != (line_.parity == 'O' ? 2 : line_.parity == 'E' ? 3 : 1))
                return mismatch("the parity");
            answered_ |= 4;
            break;
        case kServerAnswer + static_cast<uint8_t>(ComPort::SetStopSize):
            if (value(1) != (line_.stopBits == 2 ? 2 : 1)) return mismatch("the stop bits");
            answered_ |= 8;
            break;
        case kServerAnswer + static_cast<uint8_t>(ComPort::NotifyModemState):
            if (data.size() >= 2) modemState_ = data[1];
            break;
        default:
            break;
    }
}

void Rfc2217Transport::SetLineRate(uint32_t baud) {
    line_.baud = baud;
    answered_ &= static_cast<uint8_t>(~1u);
    AppendComPort(ComPort::SetBaudRate, BaudValue(baud), pending_);
    FlushPending();
}

void Rfc2217Transport::LineFellSilent() {
    pending_.clear();
    const uint8_t transmitBuffer = 2;
    AppendComPort(ComPort::PurgeData, {&transmitBuffer, 1}, pending_);
    FlushPending();
}

void Rfc2217Transport::SetBreak(bool on) {
    const uint8_t value = on ? 5 : 6;
    AppendComPort(ComPort::SetControl, {&value, 1}, pending_);
    FlushPending();
}

// --- lbserver:// ---

LbServerTransport::LbServerTransport(int fd, Millis sentBound)
    : NetTransport(fd), sentBoundNanos_(sentBound * 1000000) {}

ssize_t LbServerTransport::WriteSome(const uint8_t* data, size_t size) {
    if (failed_) {
        errno = EPIPE;
        return -1;
    }
    if (pending_.size() > kMaxPending) return NothingYet();
    const uint64_t now = LibraryMicros() * 1000;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b >= 0x80) {
            // An opcode starts a message; one left unfinished before it is not sent.
            brokenBytes_ += message_.size();
            message_.assign(1, b);
        } else if (!message_.empty()) {
            message_.push_back(b);
        } else {
            ++brokenBytes_;
            continue;
        }
        std::optional<uint8_t> count;
        if (message_.size() >= 2) count = message_[1];
        const size_t length = LoconetMessageLength(message_[0], count);
        if (message_.size() >= 2 && length == 0) {
            brokenBytes_ += message_.size();
            message_.clear();
        } else if (length != 0 && message_.size() == length) {
            waiting_.push_back({FormatLbServerLine("SEND", message_), message_});
            message_.clear();
        }
    }
    ReleaseNext(now);
    FlushPending();
    return static_cast<ssize_t>(size);
}

// One SEND at a time: the next once the server has said SENT for this one (LbServers track
// only the last message sent), or once it is overdue.
void LbServerTransport::ReleaseNext(uint64_t nowNanos) {
    if (inFlight_ && nowNanos - inFlightSince_ >= sentBoundNanos_) inFlight_ = false;
    if (inFlight_ || waiting_.empty()) return;
    const Send& next = waiting_.front();
    pending_.insert(pending_.end(), next.line.begin(), next.line.end());
    inFlight_ = true;
    inFlightMessage_ = next.message;
    inFlightSince_ = nowNanos;
    waiting_.pop_front();
}

ssize_t LbServerTransport::ReadSome(uint8_t* data, size_t size) {
    ssize_t n = ReadRaw(Fd(), data, size);
    if (n <= 0) return n;
    std::vector<LbServerEvent> events;
    reader_.Feed({data, static_cast<size_t>(n)}, events);
    size_t out = 0;
    for (const LbServerEvent& e : events) {
        switch (e.kind) {
            case LbServerEvent::Kind::Receive:
                // Every message on the net, our own echo included, as the LocoBuffer gives it.
                for (uint8_t b : e.bytes)
                    if (out < size) data[out++] = b;
                break;
            case LbServerEvent::Kind::SentError:
                // The refusal of the SEND in flight: its message never reached the net. A
                // refusal long after (the SEND released as overdue) names no message.
                if (inFlight_ && refusals_.size() < kMaxRefusalsKept)
                    refusals_.push_back(
                        {TAMO_E_REFUSED + (inFlightMessage_[0] & 0x7Fu), inFlightMessage_});
                inFlight_ = false;
                break;
            case LbServerEvent::Kind::SentOk:
                inFlight_ = false;
                break;
            case LbServerEvent::Kind::Version:
                version_ = e.text;
                break;
            default:
                break;
        }
    }
    ReleaseNext(LibraryMicros() * 1000);
    FlushPending();
    if (out == 0) return NothingYet();
    return static_cast<ssize_t>(out);
}

uint32_t LbServerTransport::Unsent() const {
    size_t queued = 0;
    for (const Send& s : waiting_) queued += s.line.size();
    return NetTransport::Unsent() + static_cast<uint32_t>(queued);
}

void LbServerTransport::DiscardUnsent() {
    NetTransport::DiscardUnsent();
    waiting_.clear();
    message_.clear();
    inFlight_ = false;
}

std::optional<LineRefusal> LbServerTransport::TakeRefusal() {
    if (refusals_.empty()) return std::nullopt;
    LineRefusal r = std::move(refusals_.front());
    refusals_.pop_front();
    return r;
}

uint64_t LbServerTransport::Service(uint64_t nowNanos) {
    ReleaseNext(nowNanos);
    uint64_t next = NetTransport::Service(nowNanos);
    if (inFlight_ && !waiting_.empty()) {
        const uint64_t due = inFlightSince_ + sentBoundNanos_;
        next = next == 0 ? due : std::min(next, due);
    }
    return next;
}

}  // namespace tamo::net
