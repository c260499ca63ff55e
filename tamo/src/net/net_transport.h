// The channel's transports over TCP: the bytes as they are (socket://), the bytes inside
// Telnet with the remote serial port set by RFC 2217 (rfc2217://), and each LocoNet message
// as a line of LocoNet over TCP (lbserver://). Used by the channel's I/O thread only, as
// every transport; the open's hand-shake runs on the caller's thread before the channel has it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/driver.h"
#include "core/transport.h"
#include "lbserver_lines.h"
#include "telnet_codec.h"

namespace tamo::net {

// Common to the three: output that the socket did not take yet, sent before anything newer,
// and the abortive close, so that nothing written before a fault goes out after it.
class NetTransport : public Transport {
  public:
    explicit NetTransport(int fd);
    ~NetTransport() override;
    uint32_t Unsent() const override;
    void DiscardUnsent() override;
    // A silent station: what the socket has not taken yet (and an LbServer's SENDs waiting
    // behind the one in flight) is dropped, as a serial line's kernel output is, so nothing
    // written before the silence reaches the station after it. RFC 2217 also purges the
    // server's own buffer.
    void LineFellSilent() override { DiscardUnsent(); }
    // Writes what waits; the channel's pass calls it before it sleeps.
    uint64_t Service(uint64_t nowNanos) override;

  protected:
    // Sends pending_ as far as the socket takes it; false when the connection failed.
    bool FlushPending();
    // True when newer bytes may go: nothing pending (sent first) and the connection up; else
    // false with WriteSome's result in result (EPIPE on a failed connection, EAGAIN while
    // older bytes wait).
    bool ReadyForNew(ssize_t& result);
    std::vector<uint8_t> pending_;
    bool failed_ = false;
};

class SocketTransport final : public NetTransport {
  public:
    explicit SocketTransport(int fd) : NetTransport(fd) {}
    ssize_t WriteSome(const uint8_t* data, size_t size) override;
};

class Rfc2217Transport final : public NetTransport {
  public:
    // Sends the offer of the COM-PORT option and the line's settings at once.
    Rfc2217Transport(int fd, const LineSettings& line);
    ssize_t WriteSome(const uint8_t* data, size_t size) override;
    ssize_t ReadSome(uint8_t* data, size_t size) override;
    void SetLineRate(uint32_t baud) override;
    void SetBreak(bool on) override;
    // PURGE-DATA of the server's transmit buffer: bytes it holds for the serial port (its
    // UART waiting for CTS) are dropped, with ours not yet sent.
    void LineFellSilent() override;

    // The hand-shake: done when the server has answered the four settings of the frame.
    bool SettingsAnswered() const { return answered_ == kAllSettings; }
    // Why the session cannot go on (the server refused the option, set other values), or empty.
    const std::string& Refused() const { return refused_; }
    // The remote port's CTS as the last modem-state notice said it (for display only: the
    // server samples it about once a second).
    bool RemoteCts() const { return (modemState_ & kModemCts) != 0; }
    // Data bytes dropped because they came before the settings were answered.
    uint64_t DroppedEarly() const { return droppedEarly_; }

  private:
    static constexpr uint8_t kAllSettings = 0x0F;
    void Handle(const TelnetEvent& e);
    void HandleComPort(const std::vector<uint8_t>& data);
    LineSettings line_;
    TelnetDecoder decoder_;
    bool us_[256] = {};           // options in force on our side
    bool them_[256] = {};         // options in force on the server's side
    bool refusedUs_[256] = {};    // unsupported options we said WONT to once
    bool refusedThem_[256] = {};  // unsupported options we said DONT to once
    uint8_t answered_ = 0;        // bits: baud, data size, parity, stop size
    uint8_t modemState_ = 0;
    std::string refused_;
    uint64_t droppedEarly_ = 0;
};

class LbServerTransport final : public NetTransport {
  public:
    // bound: how long a SEND waits for its SENT before the next one goes anyway.
    explicit LbServerTransport(int fd, Millis sentBound = 1000);
    ssize_t WriteSome(const uint8_t* data, size_t size) override;
    ssize_t ReadSome(uint8_t* data, size_t size) override;
    uint32_t Unsent() const override;
    void DiscardUnsent() override;
    std::optional<LineRefusal> TakeRefusal() override;
    uint64_t Service(uint64_t nowNanos) override;
    // Lines read that were not of the protocol, bytes of LocoNet that formed no message.
    uint64_t Garbage() const { return reader_.Garbage() + brokenBytes_; }
    const std::string& Version() const { return version_; }

  private:
    struct Send {
        std::string line;
        std::vector<uint8_t> message;
    };
    void ReleaseNext(uint64_t nowNanos);
    LbServerReader reader_;
    std::vector<uint8_t> message_;  // the LocoNet message being assembled from the driver's bytes
    std::deque<Send> waiting_;      // SEND lines behind the one in flight
    bool inFlight_ = false;
    std::vector<uint8_t> inFlightMessage_;
    uint64_t inFlightSince_ = 0;  // ns
    uint64_t sentBoundNanos_;
    std::deque<LineRefusal> refusals_;  // SENT ERRORs not yet taken, each with its message
    uint64_t brokenBytes_ = 0;
    std::string version_;
};

}  // namespace tamo::net
