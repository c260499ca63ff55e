// TCP connect and socket options.
#include "net_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/clock.h"

namespace tamo::net {

namespace {

// A peer silent this long after our last byte is probed; three unanswered probes two seconds
// apart end the connection. Data not acknowledged within kUserTimeout ends it as well: a
// command never reaches the station seconds after it was typed.
constexpr int kKeepIdleSeconds = 5;
constexpr int kKeepIntervalSeconds = 2;
constexpr int kKeepCount = 3;
// TCP_USER_TIMEOUT takes milliseconds, the keep-alive options whole seconds.
constexpr unsigned kUserTimeoutMs = 2000;

// Returns a non-blocking socket the caller must close, with error 0 when already connected or
// EINPROGRESS while the connect runs. On failure it returns -1 with the errno in error and leaves
// no socket open.
int StartConnect(const ResolvedAddress& a, int& error) {
    int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    SetConnectionOptions(fd);
    int rc;
    do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length);
    while (rc != 0 && errno == EINTR);
    if (rc == 0 || errno == EINPROGRESS) {
        error = rc == 0 ? 0 : EINPROGRESS;
        return fd;
    }
    // Saved first, since close may overwrite errno.
    error = errno;
    ::close(fd);
    return -1;
}

// 0 when the connect finished, EINPROGRESS while it runs, else its errno.
int ConnectResult(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 0);
    // A socket becomes writable when its connect succeeds and also when it fails, so readiness
    // only says that there is a result; SO_ERROR tells which. Reading SO_ERROR clears it, so the
    // value has to be used from this one call.
    if (ready == 0) return EINPROGRESS;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

}  // namespace

// Asks for IPv4 and IPv6 alike and keeps the order getaddrinfo gives, which is the order the
// connects follow.
std::vector<ResolvedAddress> ResolveHost(const std::string& host, uint16_t port, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc == EAI_NONAME || rc == EAI_ADDRFAMILY || rc == EAI_NODATA || rc == EAI_FAIL ||
        rc == EAI_AGAIN) {
        // AI_ADDRCONFIG hides loopback addresses on a host without other interfaces: ask again.
        hints.ai_flags = AI_NUMERICSERV;
        // This result replaces the first one, so a failure reported below is that of the second,
        // wider query.
        rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    }
    std::vector<ResolvedAddress> addresses;
    if (rc != 0) {
        why = "the host " + host + " does not resolve (" + ::gai_strerror(rc) + ")";
        return addresses;
    }
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // Skips an address that would overrun storage in the copy below.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        ResolvedAddress r;
        std::memcpy(&r.storage, a->ai_addr, a->ai_addrlen);
        r.length = a->ai_addrlen;
        addresses.push_back(r);
    }
    ::freeaddrinfo(list);
    if (addresses.empty()) why = "the host " + host + " has no address";
    return addresses;
}

// Tries the addresses in order under one deadline for them all, not one each: with a bound of 2000
// ms, a first address that stays silent uses up the whole time. The socket returned is still
// non-blocking and belongs to the caller.
int ConnectWithin(const std::vector<ResolvedAddress>& addresses, Millis bound, std::string& why,
                  bool& refused, const std::function<bool()>& cancelled) {
    // Stays true only while each failure is ECONNREFUSED; OpenNetDevice picks its error code and
    // hint by it.
    refused = true;
    const Millis deadline = LibraryMillis() + bound;
    int lastError = ECONNREFUSED;
    for (const ResolvedAddress& a : addresses) {
        int error = 0;
        int fd = StartConnect(a, error);
        if (fd < 0) {
            lastError = error;
            if (error != ECONNREFUSED) refused = false;
            continue;
        }
        while (error == EINPROGRESS) {
            Millis now = LibraryMillis();
            if (now >= deadline) break;
            if (cancelled && cancelled()) {
                ::close(fd);
                refused = false;
                why = "the open was cancelled";
                return -1;
            }
            // Waits in slices of at most 10 ms so that cancelled is asked again soon; with 4 ms
            // left, the slice is 4 ms.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min<Millis>(deadline - now, 10)));
            error = ConnectResult(fd);
        }
        if (error == 0) return fd;
        ::close(fd);
        // Still in progress here means that the deadline has passed, so the remaining addresses
        // are not tried.
        if (error == EINPROGRESS) {
            refused = false;
            why = "no connection within " + std::to_string(bound) + " ms";
            return -1;
        }
        lastError = error;
        if (error != ECONNREFUSED) refused = false;
    }
    // With several addresses, only the error of the last one tried is told.
    why = lastError == ECONNREFUSED
              ? "the connection was refused (nothing listens on that port)"
              : std::string("cannot connect (") + std::strerror(lastError) + ")";
    return -1;
}

PendingConnect::PendingConnect(std::vector<ResolvedAddress> addresses)
    : addresses_(std::move(addresses)) {}

// Ends a connect still running. Poll clears fd_ before handing a socket out, so one already given
// away is not closed here.
PendingConnect::~PendingConnect() {
    if (fd_ >= 0) ::close(fd_);
}

// Takes one step without waiting. A result of -1 covers both a connect still running and one that
// failed; a socket returned belongs to the caller.
int PendingConnect::Poll(Millis now, Millis giveUpAfter) {
    // Also guards the index and the modulo below against an empty list.
    if (addresses_.empty()) return -1;
    // With Reconnect's 900 ms, a connect started at 1000 is dropped by the first call at 1900 or
    // later, and that same call starts the next address.
    if (fd_ >= 0 && now - startedAt_ >= giveUpAfter) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) {
        int error = 0;
        fd_ = StartConnect(addresses_[next_], error);
        // Moves on even if the start failed, so one bad address cannot block the others; two
        // addresses are taken as 0, 1, 0 and so on.
        next_ = (next_ + 1) % addresses_.size();
        ++tried_;
        startedAt_ = now;
        if (fd_ < 0) return -1;
        if (error == 0) {
            int fd = fd_;
            fd_ = -1;
            return fd;
        }
    }
    int error = ConnectResult(fd_);
    if (error == EINPROGRESS) return -1;
    int fd = fd_;
    fd_ = -1;
    if (error == 0) return fd;
    ::close(fd);
    return -1;
}

// Results are not checked: an option the system refuses leaves the connection usable without it.
// TCP_NODELAY sends small writes at once instead of holding them for an earlier acknowledgement.
void SetConnectionOptions(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof kKeepIdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds,
                 sizeof kKeepIntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUserTimeoutMs, sizeof kUserTimeoutMs);
}

// A negative fd is ignored, so Reconnect's destructor can pass watched_ unchecked.
void AbortConnection(int fd) {
    if (fd < 0) return;
    // Lingering for zero seconds makes close drop unsent data and reset the connection instead of
    // ending it in the normal way.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

}  // namespace tamo::net
