// Reconnecting by name, step by step.
#include "net_reconnect.h"

#include <sys/socket.h>

#include <cerrno>

#include "net_socket.h"
#include "net_transport.h"

namespace tamo::net {

namespace {

// A connect attempt that has not finished in this time starts afresh.
constexpr Millis kConnectGiveUp = 900;

}  // namespace

std::unique_ptr<Transport> MakeNetTransport(Scheme scheme, int fd, const LineSettings& line) {
    switch (scheme) {
        case Scheme::Rfc2217:
            return std::make_unique<Rfc2217Transport>(fd, line);
        case Scheme::Socket:
            return std::make_unique<SocketTransport>(fd);
        case Scheme::LbServer:
            return std::make_unique<LbServerTransport>(fd);
    }
    return nullptr;
}

Reconnect::Reconnect(NetAddress address, LineSettings line, Resolver resolver)
    : address_(std::move(address)), line_(line), resolver_(std::move(resolver)) {}

Reconnect::~Reconnect() {
    AbortConnection(watched_);
}

std::unique_ptr<Transport> Reconnect::Poll(Millis now) {
    if (watched_ >= 0) {
        // What a raw port says before the station is asked anything is dropped; a close
        // within the window is a refusal, and the next try begins.
        char scratch[512];
        ssize_t n;
        while ((n = ::recv(watched_, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            AbortConnection(watched_);
            watched_ = -1;
            return nullptr;
        }
        if (now < watchedUntil_) return nullptr;
        const int fd = watched_;
        watched_ = -1;
        return MakeNetTransport(address_.scheme, fd, line_);
    }
    // Every round of connects starts from the name, so a server that came back elsewhere
    // (another address for the same name) is found there.
    if (!connect_ && !resolution_)
        resolution_ = std::make_unique<Resolution>(address_.host, address_.port, resolver_);
    if (resolution_) {
        if (!resolution_->Done()) return nullptr;
        std::string why;
        std::vector<ResolvedAddress> addresses = resolution_->Take(why);
        resolution_.reset();
        if (addresses.empty()) return nullptr;
        connect_ = std::make_unique<PendingConnect>(std::move(addresses));
    }
    const int fd = connect_->Poll(now, kConnectGiveUp);
    if (fd < 0) {
        if (connect_->Exhausted()) connect_.reset();
        return nullptr;
    }
    connect_.reset();
    if (address_.scheme != Scheme::Socket) return MakeNetTransport(address_.scheme, fd, line_);
    watched_ = fd;
    watchedUntil_ = now + kRefusalWindow;
    return nullptr;
}

}  // namespace tamo::net
