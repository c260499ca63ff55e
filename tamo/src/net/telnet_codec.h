// Telnet framing for RFC 2217 (Telnet Com Port Control): the receiver's state machine that
// takes Telnet commands out of the byte stream, and the encoders for data and the COM-PORT
// sub-negotiations. Pure functions over bytes; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tamo::net {

inline constexpr uint8_t kIac = 0xFF;
inline constexpr uint8_t kDont = 0xFE;
inline constexpr uint8_t kDo = 0xFD;
inline constexpr uint8_t kWont = 0xFC;
inline constexpr uint8_t kWill = 0xFB;
inline constexpr uint8_t kSb = 0xFA;
inline constexpr uint8_t kSe = 0xF0;

inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionEcho = 1;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

// COM-PORT-OPTION sub-commands the client sends; the server answers with the code plus 100.
enum class ComPort : uint8_t {
    Signature = 0,
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    PurgeData = 12,
};
inline constexpr uint8_t kServerAnswer = 100;
inline constexpr uint8_t kModemCts = 0x10;

// What the decoder found besides data: an option command (DO, DONT, WILL, WONT and the
// option) or a sub-negotiation (its option and the bytes between SB and SE, FF undoubled).
struct TelnetEvent {
    enum class Kind : uint8_t { Option, SubNegotiation };
    Kind kind = Kind::Option;
    uint8_t verb = 0;    // kDo, kDont, kWill, kWont for an option
    uint8_t option = 0;  // the option the command or sub-negotiation is about
    std::vector<uint8_t> data;
};

// Longest sub-negotiation kept; the rest of a longer one is dropped (counted as garbage), so
// that a server sending one without end cannot grow memory.
inline constexpr size_t kMaxSubNegotiation = 64;

class TelnetDecoder {
  public:
    // Appends the data bytes of input to data and the commands to events. Events beyond
    // maxEvents in one call are dropped (counted), so a flood of options stays bounded.
    void Feed(std::span<const uint8_t> input, std::vector<uint8_t>& data,
              std::vector<TelnetEvent>& events, size_t maxEvents = 64);
    // Bytes that were neither data nor a command kept: over-long sub-negotiations, dropped
    // events.
    uint64_t Dropped() const { return dropped_; }

  private:
    void TakeCommand(uint8_t b);
    enum class State : uint8_t { Data, Iac, Option, Sub, SubOption, SubIac };
    State state_ = State::Data;
    uint8_t verb_ = 0;
    TelnetEvent sub_;
    uint64_t dropped_ = 0;
};

// Data as Telnet sends it: every FF doubled.
void AppendTelnetData(std::span<const uint8_t> data, std::vector<uint8_t>& out);
// IAC verb option.
void AppendTelnetOption(uint8_t verb, uint8_t option, std::vector<uint8_t>& out);
// IAC SB COM-PORT-OPTION command value... IAC SE, FF in the value doubled.
void AppendComPort(ComPort command, std::span<const uint8_t> value, std::vector<uint8_t>& out);
// The value of SET-BAUDRATE: four bytes, most significant first.
std::vector<uint8_t> BaudValue(uint32_t baud);

}  // namespace tamo::net
