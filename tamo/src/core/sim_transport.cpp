// The SIM device: a socket pair with the protocol's emulated station on the far end.
#include "sim_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include "sim/sim_layout.h"
#include "sim/station.h"
#include "station_runner.h"

namespace tamo {

namespace {

// Small socket buffers, so bytes wait in the channel as they would for a UART, not in the
// kernel by the hundred kilobytes.
constexpr int kSocketBuffer = 4096;

class SimTransport final : public Transport {
public:
    SimTransport(int ours, int theirs, std::unique_ptr<SimLayout> layout, std::unique_ptr<Station> station,
                 const LineSettings& line)
        : Transport(ours, false),
          theirs_(theirs),
          layout_(std::move(layout)),
          station_(std::move(station)),
          runner_(theirs_, *station_, line) {}
    ~SimTransport() override {
        runner_.Stop();
        ::close(theirs_);
    }
    bool Start() { return runner_.Start(); }

private:
    int theirs_;
    std::unique_ptr<SimLayout> layout_;
    std::unique_ptr<Station> station_;
    StationRunner runner_;
};

}  // namespace

std::unique_ptr<Transport> OpenSimTransport(uint32_t protocol, const LineSettings& line, std::string& why) {
    auto layout = std::make_unique<SimLayout>();
    auto station = MakeStation(protocol, *layout);
    if (!station) {
        why = "there is no simulated station for protocol " + std::to_string(protocol);
        return nullptr;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        why = "no socket pair for the simulated station";
        return nullptr;
    }
    for (int fd : fds) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    auto transport = std::make_unique<SimTransport>(fds[0], fds[1], std::move(layout), std::move(station), line);
    if (!transport->Start()) {
        why = "no thread for the simulated station";
        return nullptr;
    }
    return transport;
}

}  // namespace tamo
