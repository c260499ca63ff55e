// The way back to a network server after its connection failed, a step at a time on the
// channel's I/O thread (never waiting there): the host is resolved again by name, its
// addresses are connected in turn, and a raw port's connection is watched for a moment before
// the channel has it, since a server that refuses the port (busy, its device absent) says so
// as data at once and closes: that text is never a station's answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/driver.h"
#include "core/transport.h"
#include "net_names.h"
#include "net_resolve.h"

namespace tamo::net {

// A raw port that refuses a client answers within this time with a text and closes.
inline constexpr Millis kRefusalWindow = 150;

// The transport the URL's scheme names, on a connected socket.
std::unique_ptr<Transport> MakeNetTransport(Scheme scheme, int fd, const LineSettings& line);

class Reconnect {
  public:
    Reconnect(NetAddress address, LineSettings line, Resolver resolver = {});
    ~Reconnect();
    Reconnect(const Reconnect&) = delete;
    Reconnect& operator=(const Reconnect&) = delete;

    // Takes the next steps that need no waiting; the transport once the server is back, else
    // nullptr (call again later).
    std::unique_ptr<Transport> Poll(Millis now);

  private:
    NetAddress address_;
    LineSettings line_;
    Resolver resolver_;
    std::unique_ptr<Resolution> resolution_;   // the name being resolved again
    std::unique_ptr<PendingConnect> connect_;  // the addresses it gave, tried in turn
    int watched_ = -1;                         // a raw port's connection, not yet handed over
    Millis watchedUntil_ = 0;
};

}  // namespace tamo::net
