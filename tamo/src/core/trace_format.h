// The line trace as text: one event a line, written by the recorder and read back by the
// decoder and the replay. Pure functions, no I/O.
//
//   # korvan line trace 1
//   <microseconds> <channel> <kind> <fields>
//
// channel is 1..16 for a channel's events, 0 for the program's own (keys, notes). kinds:
//   open DEVICE PROTOCOL   the channel opens DEVICE for the protocol number
//   tx HEX.. [| TEXT]      bytes written to the station, one message each where it is framed
//   rx HEX.. [| TEXT]      bytes read from the station
//   line TEXT              the line changed: lost, reopened, rate 19200, mute, ...
//   close [TEXT]           the channel closes (or its open failed: TEXT says why)
//   key CODE SCAN NAME     a key of the program (CODE 0 or 224: SCAN is the extended key)
//   note TEXT              the recorder's own word: events dropped, the size bound reached
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamo {

inline constexpr char kTraceHeader[] = "# korvan line trace 1";
// No message and no text is longer; the recorder splits longer runs of bytes.
inline constexpr size_t kTraceMaxBytes = 512;
inline constexpr size_t kTraceMaxText = 200;
inline constexpr uint32_t kTraceMaxChannel = 16;

enum class TraceKind : uint8_t { Open, Tx, Rx, Line, Close, Key, Note };

struct TraceEvent {
    uint64_t micros = 0;
    uint32_t channel = 0;
    TraceKind kind = TraceKind::Note;
    std::vector<uint8_t> bytes;  // tx, rx
    std::string text;            // description, line state, device (open), key name, note
    uint32_t number = 0;         // open: the protocol number; key: the code
    uint32_t scan = 0;           // key: the scan code of an extended key
    bool operator==(const TraceEvent&) const = default;
};

// The word of a kind in the text ("tx"), and back.
const char* TraceKindWord(TraceKind kind);
std::optional<TraceKind> TraceKindOfWord(std::string_view word);

// Bytes as "0A FF 12".
std::string HexBytes(std::span<const uint8_t> bytes);
// Text made safe for one line: control bytes and bytes above 0x7E become '?', cut to
// kTraceMaxText.
std::string TraceText(std::string_view text);

// One event as its line, without the end of line.
std::string FormatTraceEvent(const TraceEvent& event);

// One line (without its end of line) read back; false with why filled when it is no event.
bool ParseTraceEvent(std::string_view line, TraceEvent& event, std::string& why);

// A whole trace. Comment lines (#) are skipped, the first must be the header. A last line
// without its end of line is a trace cut off in the middle of writing: it is left out and
// said in warning; anything else that does not read refuses the whole trace, with the line's
// number in error.
struct Trace {
    std::vector<TraceEvent> events;
    std::string warning;
};
bool ReadTrace(std::string_view text, Trace& trace, std::string& error);

}  // namespace tamo
