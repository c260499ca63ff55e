// Network device names: NET1..NET99 are looked up in the file KORVAN.NET, one name a line
// with the URL of its server (rfc2217://HOST:PORT, socket://HOST:PORT, lbserver://HOST[:PORT]),
// # starting a comment. The lookup is pure over the file's text; reading the file is apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamo::net {

inline constexpr char kNetFileName[] = "KORVAN.NET";
// Largest KORVAN.NET read; a longer file is refused rather than read without end.
inline constexpr size_t kMaxNetFile = 65536;

enum class Scheme : uint8_t { Rfc2217, Socket, LbServer };

struct NetAddress {
    Scheme scheme = Scheme::Socket;
    std::string host;  // a name or an address (IPv6 without its brackets)
    uint16_t port = 0;
};

// NETn with n from 1 to 99 (either case, no leading zero): n; else nullopt.
std::optional<uint32_t> NetNameNumber(std::string_view name);

// One URL; nullopt with why filled when it is not one of the three forms.
std::optional<NetAddress> ParseNetUrl(std::string_view url, std::string& why);

// The address of name in the text of a KORVAN.NET, or nullopt with why filled: the name is
// missing, or its line (or any line before it) cannot be read, named by its line number.
// fileName is how the texts name the file.
std::optional<NetAddress> LookUpNetName(std::string_view fileText, std::string_view name,
                                        std::string_view fileName, std::string& why);

// "rfc2217://host:port" again, for texts.
std::string DescribeAddress(const NetAddress& address);

// Reads the file at path (at most kMaxNetFile bytes); nullopt with why filled.
std::optional<std::string> ReadNetFile(const std::string& path, std::string& why);

}  // namespace tamo::net
