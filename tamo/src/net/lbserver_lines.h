// The text lines of LocoNet over TCP ("LbServer"): the reader that turns what a server sends
// into events, the reader a server uses for its clients' lines, and the SEND line a client
// writes. Pure functions over bytes; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tamo::net {

inline constexpr uint16_t kLbServerDefaultPort = 1234;
// Longest line kept; the rest of a longer one is dropped up to its end (counted), so that a
// server sending a line without end cannot grow memory or stall the reader.
inline constexpr size_t kMaxLbServerLine = 512;
// Most bytes a RECEIVE or SEND may carry: the longest LocoNet message has 127.
inline constexpr size_t kMaxLbServerMessage = 127;

struct LbServerEvent {
    enum class Kind : uint8_t { Receive, Send, SentOk, SentError, Version, Other };
    Kind kind = Kind::Other;
    std::vector<uint8_t> bytes;  // RECEIVE and SEND: the message
    std::string text;            // SENT ERROR's reason, VERSION's text (printable only)
};

// Cuts a stream into lines (CR, LF or any mix ends one; empty lines skipped) and reads each.
// Tokens are compared case-sensitively, hex digits in either case; a line that cannot be
// read (bad hex, too many bytes, no token) is counted as garbage and otherwise ignored.
class LbServerReader {
  public:
    void Feed(std::span<const uint8_t> input, std::vector<LbServerEvent>& events,
              size_t maxEvents = 256);
    // Bytes of lines that were dropped: too long, unreadable, or beyond maxEvents.
    uint64_t Garbage() const { return garbage_; }

  private:
    void EndLine(std::vector<LbServerEvent>& events, size_t maxEvents);
    std::string line_;
    bool overlong_ = false;
    uint64_t garbage_ = 0;
};

// One line read on its own (no line end); nullopt when it is not a line of the protocol.
std::optional<LbServerEvent> ReadLbServerLine(std::string_view line);

// "SEND 83 7C\r\n" and "RECEIVE 83 7C\r\n".
std::string FormatLbServerLine(std::string_view token, std::span<const uint8_t> message);

// Length of the LocoNet message that starts with opcode (0x80..0xFF); for a variable length
// opcode (E0..FF) the count byte says it, and 0 means "not known yet" or invalid.
size_t LoconetMessageLength(uint8_t opcode, std::optional<uint8_t> countByte);

}  // namespace tamo::net
