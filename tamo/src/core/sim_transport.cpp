// The SIM device: a socket pair with the protocol's emulated station on the far end, served
// on the channel's own I/O thread.
#include "sim_transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "sim/sim_layout.h"
#include "sim/station.h"
#include "station_runner.h"

namespace tamo {

namespace {

// Small socket buffers, so bytes wait in the channel as they would for a UART, not in the
// kernel by the hundred kilobytes.
constexpr int kSocketBuffer = 4096;

// One simulated railway for the whole process: every SIM channel (SIM, SIM1, ...) gets its own
// station, wired to the same layout, as two interfaces on one real layout would be.
struct SharedLayout {
    std::mutex lock;  // held by each station's runner while it works, so one at a time
    SimLayout layout;
    // The runners of the stations on this layout (under lock): a change one station makes is
    // news for the others, which sleep while the layout is still.
    std::vector<StationRunner*> runners;
};

std::mutex registryLock;
std::weak_ptr<SharedLayout> currentLayout;

std::shared_ptr<SharedLayout> TakeSharedLayout() {
    std::lock_guard guard(registryLock);
    auto layout = currentLayout.lock();
    if (!layout) {
        layout = std::make_shared<SharedLayout>();
        currentLayout = layout;
    }
    return layout;
}

class SimTransport final : public Transport {
  public:
    SimTransport(int ours, int theirs, std::shared_ptr<SharedLayout> layout,
                 std::unique_ptr<Station> station, const LineSettings& line)
        : Transport(ours, false),
          theirs_(theirs),
          layout_(std::move(layout)),
          station_(std::move(station)),
          runner_(theirs_, *station_, line, RunnerOptions(*layout_)) {
        std::lock_guard guard(layout_->lock);
        layout_->runners.push_back(&runner_);
    }
    ~SimTransport() override {
        runner_.Stop();
        ::close(theirs_);
        std::lock_guard guard(layout_->lock);
        std::erase(layout_->runners, &runner_);
        station_.reset();
    }
    bool Start() { return runner_.Start(); }
    // A socket has no rate; the station hears which rate the PC's side is set to.
    void SetLineRate(uint32_t baud) override {
        runner_.WithStation([&](Station& station) { station.SetLineRate(baud); });
    }
    // The station is served on the channel's own thread, between its passes.
    int ServiceFd() const override { return runner_.WakeFd(); }
    uint64_t Service(uint64_t nowNanos) override {
        const uint64_t next = runner_.Service(nowNanos);
        std::lock_guard guard(layout_->lock);
        if (const uint64_t cursor = layout_->layout.Cursor(); cursor != seen_) {
            seen_ = cursor;
            for (StationRunner* other : layout_->runners)
                if (other != &runner_) other->TickSoonLocked();
        }
        return next;
    }

  private:
    static StationRunner::Options RunnerOptions(SharedLayout& layout) {
        StationRunner::Options options;
        options.sharedLock = &layout.lock;
        options.servedByCaller = true;
        return options;
    }

    int theirs_;
    uint64_t seen_ = 0;  // the layout's journal as this station's round last left it
    std::shared_ptr<SharedLayout> layout_;
    std::unique_ptr<Station> station_;
    StationRunner runner_;
};

}  // namespace

bool InspectSimLayout(const std::function<void(const SimLayout&)>& look) {
    std::shared_ptr<SharedLayout> layout;
    {
        std::lock_guard guard(registryLock);
        layout = currentLayout.lock();
    }
    if (!layout) return false;
    std::lock_guard guard(layout->lock);
    look(layout->layout);
    return true;
}

std::shared_ptr<void> KeepSimLayout() {
    return TakeSharedLayout();
}

bool ChangeSimLayout(const std::function<void(SimLayout&)>& change) {
    std::shared_ptr<SharedLayout> layout;
    {
        std::lock_guard guard(registryLock);
        layout = currentLayout.lock();
    }
    if (!layout) return false;
    std::lock_guard guard(layout->lock);
    change(layout->layout);
    return true;
}

std::unique_ptr<Transport> OpenSimTransport(StationFactory factory, uint32_t protocol,
                                            const LineSettings& line, std::string& why) {
    auto layout = TakeSharedLayout();
    std::unique_ptr<Station> station;
    if (factory) {
        // A station takes its origin from the layout, which other stations may be using.
        std::lock_guard guard(layout->lock);
        station = factory(layout->layout);
    }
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
    auto transport =
        std::make_unique<SimTransport>(fds[0], fds[1], std::move(layout), std::move(station), line);
    if (!transport->Start()) {
        why = "no thread for the simulated station";
        return nullptr;
    }
    return transport;
}

}  // namespace tamo
