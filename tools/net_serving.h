// korvan-station over the network: its emulated station served to TCP clients as an LbServer
// (LocoNet over TCP, several clients at once), as a raw TCP port, or as an RFC 2217 port (one
// client at a time; a new client takes the port over, as ser2net's kickolduser does). The
// station's runner sits on one end of a socket pair; this server carries the other end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace korvan_station {

enum class ServeKind : uint8_t { LbServer, Socket, Rfc2217 };

struct ServeOptions {
    ServeKind kind = ServeKind::LbServer;
    std::string address = "127.0.0.1";  // listening on the loopback address unless told
    uint16_t port = 0;                  // 0: any free port (the first line names it)
};

// Parses "lbserver:PORT", "socket:PORT" or "rfc2217:PORT"; false on anything else.
bool ParseServeKind(const std::string& text, ServeOptions& options);

class NetServer {
  public:
    using Log = std::function<void(const std::string&)>;
    NetServer();
    ~NetServer();
    NetServer(const NetServer&) = delete;
    NetServer& operator=(const NetServer&) = delete;

    // Listens and starts the server's thread; false with why filled.
    bool Start(const ServeOptions& options, const Log& log, std::string& why);
    // The descriptor the station's runner serves (the station's end of the socket pair).
    int StationFd() const;
    // The port listened on.
    uint16_t Port() const;
    // "lbserver://127.0.0.1:1234" for the first line and KORVAN.NET.
    std::string Url() const;
    // Every client is disconnected (the line goes away); new ones are taken again ms later.
    void DropClients(long ms);
    // An LbServer that cannot put messages on the net (busy, or the LocoNet interface gone)
    // answers every SEND with SENT ERROR at once; the station never sees them.
    void RefuseSends(bool on);
    // Clients connected now (as the server's thread last counted them).
    size_t Clients() const;
    void Stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvan_station
