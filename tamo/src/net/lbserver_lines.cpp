// LbServer line reader and writer.
#include "lbserver_lines.h"

namespace tamo::net {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex bytes separated by blanks, each one or two digits; nullopt on anything else.
std::optional<std::vector<uint8_t>> ReadHexBytes(std::string_view text) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        int value = 0;
        size_t digits = 0;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            int d = HexDigit(text[i]);
            // The digit count is checked before the value grows, so a third digit fails the whole
            // line and value stays within 0xFF: "7C" gives 7 * 16 + 12 = 124.
            if (d < 0 || ++digits > 2) return std::nullopt;
            value = value * 16 + d;
            ++i;
        }
        if (bytes.size() >= kMaxLbServerMessage) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    // A RECEIVE or SEND with nothing but blanks behind it is unreadable, so an event of these
    // kinds has at least one byte.
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

// Replaces one for one, so the length stays. Bytes from 0x80 up fail one of the two tests whether
// char is signed or not.
std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

}  // namespace

std::optional<LbServerEvent> ReadLbServerLine(std::string_view line) {
    size_t space = line.find(' ');
    // Without a blank, space is npos and substr takes the whole line as the token.
    std::string_view token = line.substr(0, space);
    std::string_view rest =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    LbServerEvent e;
    if (token == "RECEIVE" || token == "SEND") {
        auto bytes = ReadHexBytes(rest);
        if (!bytes) return std::nullopt;
        e.kind = token == "SEND" ? LbServerEvent::Kind::Send : LbServerEvent::Kind::Receive;
        e.bytes = std::move(*bytes);
        return e;
    }
    if (token == "SENT") {
        std::string_view verdict = rest.substr(0, rest.find(' '));
        if (verdict == "OK") {
            e.kind = LbServerEvent::Kind::SentOk;
            return e;
        }
        if (verdict == "ERROR") {
            e.kind = LbServerEvent::Kind::SentError;
            // 6 is "ERROR" and the blank behind it. A bare "ERROR" has only 5 characters, where
            // substr(6) would throw, hence the size test.
            e.text = Printable(rest.size() > 6 ? rest.substr(6) : std::string_view{});
            return e;
        }
        return std::nullopt;
    }
    if (token == "VERSION") {
        e.kind = LbServerEvent::Kind::Version;
        e.text = Printable(rest);
        return e;
    }
    // Tokens of later versions (TIMESTAMP, BREAK, ERROR ...) are read and left alone; a line
    // whose first word is not an upper-case token (a server's own text) is not the protocol's.
    if (token.empty()) return std::nullopt;
    for (char c : token)
        if (c < 'A' || c > 'Z') return std::nullopt;
    e.kind = LbServerEvent::Kind::Other;
    return e;
}

void LbServerReader::EndLine(std::vector<LbServerEvent>& events, size_t maxEvents) {
    // Feed has already counted the bytes of an overlong line, so its end only clears the flag.
    if (overlong_) {
        overlong_ = false;
    } else if (!line_.empty()) {
        auto e = ReadLbServerLine(line_);
        // The limit is on the size of the vector, so events the caller left in it count too.
        if (!e || events.size() >= maxEvents)
            garbage_ += line_.size();
        else if (e->kind != LbServerEvent::Kind::Other)
            events.push_back(std::move(*e));
    }
    line_.clear();
}

// An unfinished line stays in line_ between calls, so a line may arrive in pieces.
void LbServerReader::Feed(std::span<const uint8_t> input, std::vector<LbServerEvent>& events,
                          size_t maxEvents) {
    for (uint8_t b : input) {
        // With CR LF, the CR ends the line and the LF finds line_ empty, which adds neither event
        // nor garbage.
        if (b == '\r' || b == '\n') {
            EndLine(events, maxEvents);
        } else if (overlong_) {
            ++garbage_;
        } else if (line_.size() >= kMaxLbServerLine) {
            // The 1 is the byte that no longer fits: the 513th byte of a line adds 513 at once,
            // later ones add 1 each.
            garbage_ += line_.size() + 1;
            line_.clear();
            overlong_ = true;
        } else {
            line_.push_back(static_cast<char>(b));
        }
    }
}

std::string FormatLbServerLine(std::string_view token, std::span<const uint8_t> message) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string line(token);
    for (uint8_t b : message) {
        line += ' ';
        line += kDigits[b >> 4];
        line += kDigits[b & 0x0F];
    }
    line += "\r\n";
    return line;
}

size_t LoconetMessageLength(uint8_t opcode, std::optional<uint8_t> countByte) {
    if (opcode < 0x80) return 0;
    // Bits 5 and 6 hold the length class: 0x83 gives 0x00, so 2 bytes; 0xB0 gives 0x20, so 4.
    switch (opcode & 0x60) {
        case 0x00:
            return 2;
        case 0x20:
            return 4;
        case 0x40:
            return 6;
        default:
            // The count covers the whole message, opcode and count byte included, so less than 2
            // is impossible.
            if (!countByte || *countByte < 2 || *countByte > 0x7F) return 0;
            return *countByte;
    }
}

}  // namespace tamo::net
