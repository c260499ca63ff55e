// Fuzzes the Telnet side of RFC 2217: the decoder fed in pieces the input chooses, and the
// client transport reading what a server sends (options answered, sub-negotiations taken).
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <vector>

#include "core/driver.h"
#include "net/net_transport.h"
#include "net/telnet_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size, so every cut of the stream is tried.
    const size_t piece = 1 + data[0] % 16;
    std::span<const uint8_t> input(data + 1, size - 1);
    tamo::net::TelnetDecoder decoder;
    std::vector<uint8_t> out;
    std::vector<tamo::net::TelnetEvent> events;
    for (size_t i = 0; i < input.size(); i += piece)
        decoder.Feed(input.subspan(i, std::min(piece, input.size() - i)), out, events, 16);
    if (out.size() > input.size()) abort();
    for (const auto& e : events)
        if (e.data.size() > tamo::net::kMaxSubNegotiation) abort();

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    {
        tamo::LineSettings line;
        tamo::net::Rfc2217Transport transport(pair[0], line);
        uint8_t buffer[4096];
        size_t sent = 0;
        while (sent < input.size()) {
            ssize_t n = ::send(pair[1], input.data() + sent,
                               std::min<size_t>(4096, input.size() - sent), MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
            while (transport.ReadSome(buffer, sizeof buffer) > 0) {
            }
            // What the client answers is read off, so that its writes never fill the pair.
            while (::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        }
        const uint8_t word[] = {0x41, 0xFF, 0x42};
        (void)transport.WriteSome(word, sizeof word);
    }
    ::close(pair[1]);
    return 0;
}
