// Fuzzes LocoNet over TCP: the line reader fed in pieces the input chooses, and the client
// transport reading what a server sends (RECEIVE bytes to the driver, SENT answers).
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "net/lbserver_lines.h"
#include "net/net_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 16;
    std::span<const uint8_t> input(data + 1, size - 1);
    tamo::net::LbServerReader reader;
    std::vector<tamo::net::LbServerEvent> events;
    for (size_t i = 0; i < input.size(); i += piece)
        reader.Feed(input.subspan(i, std::min(piece, input.size() - i)), events, 64);
    for (const auto& e : events)
        if (e.bytes.size() > tamo::net::kMaxLbServerMessage) abort();
    (void)tamo::net::ReadLbServerLine(
        std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    {
        tamo::net::LbServerTransport transport(pair[0]);
        // Our own bytes as the driver writes them: cut, whole and broken messages.
        (void)transport.WriteSome(input.data(), std::min<size_t>(input.size(), 64));
        uint8_t buffer[4096];
        size_t sent = 0;
        while (sent < input.size()) {
            ssize_t n = ::send(pair[1], input.data() + sent,
                               std::min<size_t>(4096, input.size() - sent), MSG_DONTWAIT);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
            while (transport.ReadSome(buffer, sizeof buffer) > 0) {
            }
            while (::recv(pair[1], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        }
        while (transport.TakeRefusal()) {
        }
    }
    ::close(pair[1]);
    return 0;
}
