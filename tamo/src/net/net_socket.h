// TCP connections for the network transports: name resolution, a connect with its own
// deadline, the socket options that make a dead peer a lost line, and the abortive close.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/millis.h"

namespace tamo::net {

struct ResolvedAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// The addresses of host:port (numeric port, TCP). Empty with why filled when the host does
// not resolve.
std::vector<ResolvedAddress> ResolveHost(const std::string& host, uint16_t port, std::string& why);

// Connects to the first address that accepts within bound. Returns the descriptor (non-blocking,
// close-on-exec, with the options below) or -1 with why filled and refused set when every
// address refused (nothing listens there) rather than timed out. cancelled, looked at every
// few milliseconds, ends the wait (-1, why says so).
int ConnectWithin(const std::vector<ResolvedAddress>& addresses, Millis bound, std::string& why,
                  bool& refused, const std::function<bool()>& cancelled = {});

// A connect in flight that is looked at without waiting (for a reconnect on the I/O thread).
class PendingConnect {
  public:
    explicit PendingConnect(std::vector<ResolvedAddress> addresses);
    ~PendingConnect();
    PendingConnect(const PendingConnect&) = delete;
    PendingConnect& operator=(const PendingConnect&) = delete;
    // Starts a connect or looks at the one in flight; returns a connected descriptor (the
    // caller owns it) or -1 while none is. An attempt older than giveUpAfter starts afresh.
    int Poll(Millis now, Millis giveUpAfter);
    // Every address was tried once and none is in flight: a new round may start elsewhere.
    bool Exhausted() const { return fd_ < 0 && tried_ >= addresses_.size(); }

  private:
    std::vector<ResolvedAddress> addresses_;
    size_t next_ = 0;
    size_t tried_ = 0;
    int fd_ = -1;
    Millis startedAt_ = 0;
};

// Keepalive and TCP_USER_TIMEOUT, so that a peer that is gone ends the connection within a
// few seconds, even while written data waits for its acknowledgement; TCP_NODELAY, so that a
// command goes out at once.
void SetConnectionOptions(int fd);

// Closes with a reset: whatever the kernel still holds for the peer is thrown away, so that
// nothing written before reaches the station later.
void AbortConnection(int fd);

}  // namespace tamo::net
