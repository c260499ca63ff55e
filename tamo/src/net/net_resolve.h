// Name resolution within a bound: the system's resolver blocks for as long as its name
// servers take, so it runs on a thread of its own, and whoever waits for it may stop waiting
// (its deadline, a cancel, a reconnect that looks again later) and leave the thread to end by
// itself. A numeric address needs no resolver and is read at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/millis.h"
#include "net_socket.h"

namespace tamo::net {

// What resolves a host: ResolveHost, or a test's own. It may block; it runs on its own thread.
using Resolver = std::function<std::vector<ResolvedAddress>(const std::string& host, uint16_t port,
                                                            std::string& why)>;

class Resolution {
  public:
    // Starts resolving host:port with resolver (ResolveHost when empty).
    Resolution(const std::string& host, uint16_t port, Resolver resolver = {});
    // An answer still to come is abandoned: the thread drops it when it ends.
    ~Resolution();
    Resolution(const Resolution&) = delete;
    Resolution& operator=(const Resolution&) = delete;

    // True once the answer is in.
    bool Done() const;
    // Waits for the answer until deadline (library clock) or until cancelled says so (looked at
    // every few milliseconds); true when the answer is in.
    bool WaitUntil(Millis deadline, const std::function<bool()>& cancelled = {});
    // The answer once Done(): the addresses, or none with why filled.
    std::vector<ResolvedAddress> Take(std::string& why);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tamo::net
