// Name resolution on a thread of its own, with an answer that may be waited for or abandoned.
#include "net_resolve.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/clock.h"

namespace tamo::net {

// Shared by the waiting side and the resolver's thread: whichever lets go last frees it.
struct Resolution::Shared {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::vector<ResolvedAddress> addresses;
    std::string why;
};

namespace {

// host as a numeric IPv4 or IPv6 address, if it is one.
bool ReadNumeric(const std::string& host, uint16_t port, ResolvedAddress& out) {
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&out.storage, &v4, sizeof v4);
        out.length = sizeof v4;
        return true;
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&out.storage, &v6, sizeof v6);
        out.length = sizeof v6;
        return true;
    }
    return false;
}

}  // namespace

Resolution::Resolution(const std::string& host, uint16_t port, Resolver resolver)
    : shared_(std::make_shared<Shared>()) {
    ResolvedAddress numeric;
    if (ReadNumeric(host, port, numeric)) {
        shared_->addresses.push_back(numeric);
        shared_->done = true;
        return;
    }
    if (!resolver) resolver = ResolveHost;
    try {
        // Detached: the thread holds its own share of the answer, so abandoning it is safe.
        std::thread([shared = shared_, resolver = std::move(resolver), host, port] {
            std::string why;
            std::vector<ResolvedAddress> addresses = resolver(host, port, why);
            std::lock_guard lock(shared->mutex);
            shared->addresses = std::move(addresses);
            shared->why = std::move(why);
            shared->done = true;
            shared->answered.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        shared_->why =
            std::string("the host ") + host + " cannot be resolved now (" + e.what() + ")";
        shared_->done = true;
    }
}

Resolution::~Resolution() = default;

bool Resolution::Done() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->done;
}

bool Resolution::WaitUntil(Millis deadline, const std::function<bool()>& cancelled) {
    std::unique_lock lock(shared_->mutex);
    while (!shared_->done) {
        const Millis now = LibraryMillis();
        if (now >= deadline || (cancelled && cancelled())) return false;
        const Millis step = std::min<Millis>(deadline - now, 10);
        shared_->answered.wait_for(lock, std::chrono::milliseconds(step));
    }
    return true;
}

std::vector<ResolvedAddress> Resolution::Take(std::string& why) {
    std::lock_guard lock(shared_->mutex);
    why = shared_->why;
    return std::move(shared_->addresses);
}

}  // namespace tamo::net
