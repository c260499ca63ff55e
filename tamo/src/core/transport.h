// What a channel talks through: a file descriptor with the few operations that differ between
// a serial device, a pseudo-terminal and a socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tamo {

// A message the transport could not put on the line (a network server refused it), as the
// driver wrote it, with the status to report.
struct LineRefusal {
    uint32_t status = 0;
    std::vector<uint8_t> message;
};

// Owns the descriptor and closes it. Used by the channel's I/O thread only.
class Transport {
  public:
    // isTty: a serial device or pseudo-terminal (else a socket).
    Transport(int fd, bool isTty);
    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    int Fd() const { return fd_; }
    bool IsTty() const { return isTty_; }
    // On a socket a read of 0 bytes means the other side closed; on a tty it means no data.
    bool EndOfFileMeansLost() const { return !isTty_; }
    // Non-blocking write; never raises SIGPIPE. Returns bytes written or -1 with errno.
    virtual ssize_t WriteSome(const uint8_t* data, size_t size);
    // Non-blocking read of the station's bytes: their count, 0 when the other side closed (on a
    // socket), or -1 with errno (EAGAIN: nothing for the station, framing bytes included).
    virtual ssize_t ReadSome(uint8_t* data, size_t size);
    // Break on the line; a pseudo-terminal and a socket have none and ignore it.
    virtual void SetBreak(bool on);
    // Bytes handed to the kernel that have not yet gone out (for the drain at close).
    virtual uint32_t Unsent() const;
    // Drops unsent output, so that closing never waits for a station that holds CTS off.
    virtual void DiscardUnsent();
    // Drops what the kernel holds for the line both ways: output not yet sent (bytes that
    // would otherwise reach the station whenever it reads again) and input not yet read.
    void DiscardPending();
    // A refusal the transport itself received for a message it carried (a network server that
    // could not put it on the line), oldest first, each taken once; nullopt when there is none.
    virtual std::optional<LineRefusal> TakeRefusal() { return std::nullopt; }
    // The station has not been heard for longer than its protocol allows: a transport that
    // holds output somewhere the channel cannot see (a network server's buffer, waiting for
    // the station's CTS) gives it up, so that it never reaches the station seconds later.
    virtual void LineFellSilent() {}
    // Sets input and output rate of a serial line (termios; other rates through termios2).
    // A socket has no rate: nothing happens, unless a subclass has someone to tell.
    virtual void SetLineRate(uint32_t baud);
    // Switches the CTS handshake (CRTSCTS) of a serial line; nothing on a socket.
    void SetHandshake(bool cts);
    // The time one character takes on the line (ns), from its bits and rate; 0 where bytes do
    // not trickle in at a line's pace (a socket, a station that hands over whole messages), so
    // they are read as they come.
    uint64_t CharacterNanos() const;
    // Bits per character and rate of the line, for CharacterNanos (0 bits: no pace).
    void SetPace(uint32_t bitsPerCharacter, uint32_t baud);
    // Work of the transport's own on the I/O thread, for a station emulated in-process and
    // served there: ServiceFd becomes readable when it has some (-1: never), and Service does
    // what is due at nowNanos (library clock) and returns when it next wants to run (0: not).
    virtual int ServiceFd() const { return -1; }
    virtual uint64_t Service(uint64_t nowNanos) {
        (void)nowNanos;
        return 0;
    }

  private:
    int fd_;
    bool isTty_;
    uint32_t characterBits_ = 0;
    uint32_t baud_ = 0;
};

}  // namespace tamo
