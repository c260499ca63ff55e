// KORVAN.NET lookup and URL parsing.
#include "net_names.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tamo::net {

namespace {

// Turns the text of a KORVAN.NET file into a server address, or into a sentence telling the user
// why it could not. ReadNetFile fetches the text and LookUpNetName walks it line by line, passing
// each entry it meets through NetNameNumber for the name and ParseNetUrl for the URL. A failure is
// an empty optional with the reason in why. The functions share no mutable state. The parsers work
// on views into the caller's text, which must stay alive during the call, while the address they
// return owns its host string.
struct SchemeName {
    std::string_view prefix;
    Scheme scheme;
};
// No prefix here begins another, so at most one entry matches a URL and the order does not matter.
// The match is case-sensitive, unlike that of NETn names.
constexpr std::array<SchemeName, 3> kSchemes{{
    {"rfc2217://", Scheme::Rfc2217},
    {"socket://", Scheme::Socket},
    {"lbserver://", Scheme::LbServer},
}};

// ASCII only and independent of the locale; other bytes pass unchanged.
char Upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// '\r' counts as blank so that files with CRLF line ends work: LookUpNetName splits at '\n' and
// Trim then drops the '\r' left behind.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// Letters, digits, '-', '.' and ':' (IPv6): nothing a resolver would read as more than a name.
bool PlainHost(std::string_view host) {
    // 253 characters is the longest a DNS name can be when written out.
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Keeps messages to one short line whatever the input holds: at most 80 bytes are shown, and
// control or non-ASCII bytes become '?', one for each byte of a UTF-8 letter.
std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// "text" with its quotes, then what is wrong with it (appended, not concatenated: GCC 12's
// -Wrestrict misreads a literal + string in this function when optimising).
std::string Quoted(std::string_view text, std::string_view what) {
    std::string out(1, '"');
    out += Printable(text);
    out += '"';
    out += what;
    return out;
}

}  // namespace

std::optional<uint32_t> NetNameNumber(std::string_view name) {
    // The length leaves one or two digits after NET, which caps the number at 99: "net42" gives 4
    // * 10 + 2 = 42, while "NET" and "NET100" end here.
    if (name.size() < 4 || name.size() > 5) return std::nullopt;
    if (Upper(name[0]) != 'N' || Upper(name[1]) != 'E' || Upper(name[2]) != 'T')
        return std::nullopt;
    std::string_view digits = name.substr(3);
    // Rules out NET0 and also NET07, so each number has one spelling and SameName can compare
    // names as text.
    if (digits[0] == '0') return std::nullopt;
    uint32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    return n;
}

// Cuts the URL down from both ends: the scheme, one trailing slash, then host and port. why is
// written only on failure.
std::optional<NetAddress> ParseNetUrl(std::string_view url, std::string& why) {
    const SchemeName* found = nullptr;
    for (const SchemeName& s : kSchemes)
        if (url.substr(0, s.prefix.size()) == s.prefix) found = &s;
    if (!found) {
        why = Quoted(
            url,
            " is not a URL of rfc2217://HOST:PORT, socket://HOST:PORT or lbserver://HOST:PORT");
        return std::nullopt;
    }
    NetAddress address;
    address.scheme = found->scheme;
    std::string_view rest = url.substr(found->prefix.size());
    // Only one slash is dropped; a second one stays in the port or host and fails the checks
    // below.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view host;
    std::string_view port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:2217"
    // has its ] at index 4, giving host "::1" and port "2217".
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            why = Quoted(url, ": an IPv6 address without its closing ]");
            return std::nullopt;
        }
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                why = Quoted(url, ": only :PORT may follow the address");
                return std::nullopt;
            }
            port = after.substr(1);
            if (port.empty()) port = "-";  // a colon without digits is read as a bad port
        }
    } else {
        // The last colon splits host from port, so an IPv6 address needs its brackets: a bare
        // "fe80::1" is read as host "fe80:" and port 1.
        size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            host = rest;
        } else {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) port = "-";
        }
    }
    if (!PlainHost(host)) {
        why = Quoted(url, ": the host is missing or has characters a host name has not");
        return std::nullopt;
    }
    address.host = std::string(host);
    if (port.empty()) {
        if (address.scheme != Scheme::LbServer) {
            why = Quoted(url, ": the port is missing (HOST:PORT)");
            return std::nullopt;
        }
        address.port = 1234;
        return address;
    }
    uint32_t n = 0;
    for (char c : port) {
        if (c < '0' || c > '9' || port.size() > 5) {
            why = Quoted(url, ": the port is not a number from 1 to 65535");
            return std::nullopt;
        }
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n == 0 || n > 65535) {
        why = Quoted(url, ": the port is not a number from 1 to 65535");
        return std::nullopt;
    }
    address.port = static_cast<uint16_t>(n);
    return address;
}

// Lines are checked as they are met, up to and including the one wanted, so a bad entry for
// another name stops the lookup, but lines after the match are not looked at. If a name appears
// twice, the first one wins.
std::optional<NetAddress> LookUpNetName(std::string_view fileText, std::string_view name,
                                        std::string_view fileName, std::string& why) {
    std::string file(fileName);
    size_t lineNumber = 0;
    size_t at = 0;
    // With at equal to the size the line is empty and is skipped. The last line sets at to size +
    // 1, which ends the loop whether or not the text ends in a newline.
    while (at <= fileText.size()) {
        size_t end = fileText.find('\n', at);
        if (end == std::string_view::npos) end = fileText.size();
        std::string_view line = fileText.substr(at, end - at);
        at = end + 1;
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // one an editor shows.
        ++lineNumber;
        if (size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = Trim(line);
        if (line.empty()) continue;
        size_t blank = 0;
        while (blank < line.size() && !IsBlank(line[blank])) ++blank;
        std::string_view lineName = line.substr(0, blank);
        std::string_view url = Trim(line.substr(blank));
        auto where = [&] { return file + " line " + std::to_string(lineNumber) + ": "; };
        if (!NetNameNumber(lineName)) {
            why = where() + Quoted(lineName, " is not a name from NET1 to NET99");
            return std::nullopt;
        }
        // A name alone leaves url empty, and a second word after the URL is an error rather than
        // ignored.
        if (url.empty() || url.find_first_of(" \t") != std::string_view::npos) {
            why = where() + "give the name, a blank and one URL (e.g. NET1 rfc2217://host:2217)";
            return std::nullopt;
        }
        std::string urlWhy;
        auto address = ParseNetUrl(url, urlWhy);
        if (!address) {
            why = where() + urlWhy;
            return std::nullopt;
        }
        if (SameName(lineName, name)) return address;
        if (end == fileText.size()) break;
    }
    why = std::string(name) + " is not named in " + file + "; add a line such as \"" +
          std::string(name) + " rfc2217://host:2217\"";
    return std::nullopt;
}

std::string DescribeAddress(const NetAddress& address) {
    std::string scheme = address.scheme == Scheme::Rfc2217  ? "rfc2217://"
                         : address.scheme == Scheme::Socket ? "socket://"
                                                            : "lbserver://";
    bool v6 = address.host.find(':') != std::string::npos;
    return scheme + (v6 ? "[" + address.host + "]" : address.host) + ":" +
           std::to_string(address.port);
}

std::optional<std::string> ReadNetFile(const std::string& path, std::string& why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal at this path from becoming the controlling one.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = errno == ENOENT
                  ? "there is no " + path +
                        "; it names each NETn with its server, one a line (see korvan(1))"
                  : "cannot read " + path + " (" + std::strerror(errno) + ")";
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The message is built before the close, which could change errno.
            why = "cannot read " + path + " (" + std::strerror(errno) + ")";
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Checked after each chunk, so text never exceeds the limit by more than one buffer; a
        // file of exactly kMaxNetFile bytes is accepted.
        if (text.size() > kMaxNetFile) {
            why = path + " is longer than " + std::to_string(kMaxNetFile) + " bytes";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    // An empty file gives an empty string, not nullopt; LookUpNetName then reports the name as
    // missing.
    return text;
}

}  // namespace tamo::net
