// The line trace's text: formatting and reading of events.
#include "trace_format.h"

#include <algorithm>
#include <charconv>

namespace tamo {

namespace {

// Turns events into lines of text and back, with one table pairing each kind with its word.
// FormatTraceEvent appends the fields to a single string and replaces control bytes in the text,
// so an event stays on one line. ParseTraceEvent takes words off the front one at a time, so the
// order of its steps is the order of the fields, and leaves the rest of a tx or rx to ParseBytes.
// ReadTrace splits a whole text into lines, wants the header first and gives up at the first line
// ParseTraceEvent refuses, putting the line's number before the reason.
struct KindWord {
    TraceKind kind;
    const char* word;
};
constexpr KindWord kKindWords[] = {
    {TraceKind::Open, "open"}, {TraceKind::Tx, "tx"},       {TraceKind::Rx, "rx"},
    {TraceKind::Line, "line"}, {TraceKind::Close, "close"}, {TraceKind::Key, "key"},
    {TraceKind::Note, "note"},
};

// Comes to 1780. The longest tx or rx within the limits needs 1765: a time of 20 digits, a channel
// of two, the kind, 512 bytes as 1535 characters, " | " and 200 of text, with the blanks between.
constexpr size_t kMaxLine = 16 + 1 + 2 + 1 + 5 + 3 * kTraceMaxBytes + 3 + kTraceMaxText + 16;

// A word of the line in quotes, for a reason.
std::string Quoted(std::string_view word) {
    std::string q(1, '"');
    q.append(word);
    q.push_back('"');
    return q;
}

// The next word of rest (up to a blank), taken off rest.
std::string_view NextWord(std::string_view& rest) {
    size_t end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return word;
}

template <typename Number>
bool ParseDecimal(std::string_view word, Number& out) {
    if (word.empty() || word.size() > 20) return false;
    for (char c : word)
        if (c < '0' || c > '9') return false;
    auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
    return error == std::errc{} && end == word.data() + word.size();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool PlainText(std::string_view text) {
    if (text.size() > kTraceMaxText) return false;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7E) return false;
    }
    return true;
}

// "0A FF [| text]" into bytes and text.
bool ParseBytes(std::string_view rest, TraceEvent& event, std::string& why) {
    while (!rest.empty()) {
        // The bar counts only with a blank after it. All that follows is the text, further bars
        // included; a bar at the very end of the line is taken for a byte and refused.
        if (rest.size() >= 2 && rest[0] == '|' && rest[1] == ' ') {
            event.text = std::string(rest.substr(2));
            if (!PlainText(event.text)) {
                why = "the description holds bytes that are not plain text";
                return false;
            }
            break;
        }
        std::string_view word = NextWord(rest);
        if (word.size() != 2 || HexDigit(word[0]) < 0 || HexDigit(word[1]) < 0) {
            why = Quoted(word.substr(0, 8)) + " is no byte in hexadecimal";
            return false;
        }
        if (event.bytes.size() >= kTraceMaxBytes) {
            why = "more bytes than one message may hold";
            return false;
        }
        event.bytes.push_back(static_cast<uint8_t>(HexDigit(word[0]) * 16 + HexDigit(word[1])));
    }
    // Checked after the loop so that a line with a description but no bytes, "| text", is refused
    // as well.
    if (event.bytes.empty()) {
        why = "no bytes";
        return false;
    }
    return true;
}

}  // namespace

const char* TraceKindWord(TraceKind kind) {
    for (const KindWord& k : kKindWords)
        if (k.kind == kind) return k.word;
    // Reached only by a value outside the enum, since the table holds every kind; a kind added to
    // the enum needs its row there, or it would be written as a note.
    return "note";
}

std::optional<TraceKind> TraceKindOfWord(std::string_view word) {
    for (const KindWord& k : kKindWords)
        if (word == k.word) return k.kind;
    return std::nullopt;
}

namespace {

// The pieces of a line appended in place: the writer formats every event of the line, so no
// piece makes a string of its own.
void AppendNumber(std::string& line, uint64_t n) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, n);
    (void)error;  // 24 digits hold any 64-bit number
    line.append(digits, end);
}

// Cuts and replaces to the same limits PlainText checks, so text written here is accepted when
// read back.
void AppendText(std::string& line, std::string_view text) {
    for (char c : text.substr(0, kTraceMaxText)) {
        const auto b = static_cast<unsigned char>(c);
        line.push_back(b < 0x20 || b > 0x7E ? '?' : c);
    }
}

void AppendHex(std::string& line, std::span<const uint8_t> bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    // The blank goes before each byte but the first, so nothing trails: 0A and FF give "0A FF",
    // and no bytes give nothing.
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) line.push_back(' ');
        line.push_back(kDigits[bytes[i] >> 4]);
        line.push_back(kDigits[bytes[i] & 15]);
    }
}

}  // namespace

std::string HexBytes(std::span<const uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 3);
    AppendHex(s, bytes);
    return s;
}

std::string TraceText(std::string_view text) {
    std::string out;
    out.reserve(std::min(text.size(), kTraceMaxText));
    AppendText(out, text);
    return out;
}

// Writes the fields in the order ParseTraceEvent takes them. It checks no limits on bytes, channel
// or key codes: an event beyond them is still written, but does not read back.
std::string FormatTraceEvent(const TraceEvent& e) {
    std::string line;
    line.reserve(40 + 3 * e.bytes.size() + e.text.size());
    AppendNumber(line, e.micros);
    line.push_back(' ');
    AppendNumber(line, e.channel);
    line.push_back(' ');
    line.append(TraceKindWord(e.kind));
    switch (e.kind) {
        case TraceKind::Tx:
        case TraceKind::Rx:
            line.push_back(' ');
            AppendHex(line, e.bytes);
            if (!e.text.empty()) {
                line.append(" | ");
                AppendText(line, e.text);
            }
            break;
        case TraceKind::Open:  // number: the protocol
        case TraceKind::Key:   // number: the code, then the scan code
            line.push_back(' ');
            AppendNumber(line, e.number);
            if (e.kind == TraceKind::Key) {
                line.push_back(' ');
                AppendNumber(line, e.scan);
            }
            line.push_back(' ');
            AppendText(line, e.text);
            break;
        case TraceKind::Line:
        case TraceKind::Close:
        case TraceKind::Note:
            if (!e.text.empty()) {
                line.push_back(' ');
                AppendText(line, e.text);
            }
            break;
    }
    return line;
}

bool ParseTraceEvent(std::string_view line, TraceEvent& event, std::string& why) {
    // Starts from an empty event, so nothing of an earlier line remains. On failure the event may
    // be partly filled; use it only when the result is true.
    event = TraceEvent{};
    if (line.size() > kMaxLine) {
        why = "the line is longer than any event";
        return false;
    }
    std::string_view rest = line;
    if (!ParseDecimal(NextWord(rest), event.micros)) {
        why = "no time in microseconds at the start";
        return false;
    }
    if (!ParseDecimal(NextWord(rest), event.channel) || event.channel > kTraceMaxChannel) {
        why = "no channel number (0..16) after the time";
        return false;
    }
    const std::string_view word = NextWord(rest);
    std::optional<TraceKind> kind = TraceKindOfWord(word);
    if (!kind) {
        why = Quoted(word.substr(0, 12)) + " is no kind of event";
        return false;
    }
    event.kind = *kind;
    switch (event.kind) {
        case TraceKind::Tx:
        case TraceKind::Rx:
            // ParseBytes has dealt with the description already, so the text check below is
            // skipped. "1500 1 rx 0A FF | ok" ends here with bytes 0A and FF and the text "ok".
            return ParseBytes(rest, event, why);
        case TraceKind::Open:
            // rest is looked at after the number has been taken off, so what must not be empty is
            // the device.
            if (!ParseDecimal(NextWord(rest), event.number) || rest.empty()) {
                why = "an open needs the protocol number and the device";
                return false;
            }
            break;
        case TraceKind::Key:
            // The order matters: the first NextWord takes the code and the second the scan code.
            // The name may be empty.
            if (!ParseDecimal(NextWord(rest), event.number) ||
                !ParseDecimal(NextWord(rest), event.scan) || event.number > 255 ||
                event.scan > 255) {
                why = "a key needs its code and scan code (0..255)";
                return false;
            }
            break;
        case TraceKind::Line:
        case TraceKind::Close:
        case TraceKind::Note:
            break;
    }
    if (!PlainText(rest)) {
        why = "the text holds bytes that are not plain text";
        return false;
    }
    event.text = std::string(rest);
    return true;
}

// On a refusal trace keeps the events read before the bad line, so the caller must go by the
// result. error is written only then.
bool ReadTrace(std::string_view text, Trace& trace, std::string& error) {
    trace = Trace{};
    size_t lineNumber = 0;
    bool header = false;
    while (!text.empty()) {
        ++lineNumber;
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            // The recorder writes whole lines only: this one was cut off (a full disk, a
            // copy taken while it was written).
            trace.warning = "line " + std::to_string(lineNumber) +
                            " is cut off (no end of line); the trace is read up to line " +
                            std::to_string(lineNumber - 1);
            break;
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Comes before the skipping of comments, because the header itself begins with # and would
        // be passed over as one.
        if (!header) {
            if (line != kTraceHeader) {
                error = "line 1: not a korvan line trace (the first line must be \"" +
                        std::string(kTraceHeader) + "\")";
                return false;
            }
            header = true;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        TraceEvent event;
        std::string why;
        if (!ParseTraceEvent(line, event, why)) {
            error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        }
        trace.events.push_back(std::move(event));
    }
    // Catches an empty text and one whose only line has no end; in the second case warning is
    // filled as well.
    if (!header) {
        error = "empty or cut off before its first line: not a korvan line trace";
        return false;
    }
    return true;
}

}  // namespace tamo
