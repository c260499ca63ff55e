// Helpers for the core's tests: the station's end of a socket pair, bounded waits.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/published_image.h"
#include "wait_for.h"

namespace tamo::test {

// The status of the newest refusal the channel published; 0 when there was none.
inline uint32_t NewestRefusal(const PublishedImage& published) {
    uint32_t object = 0, number = 0, status = 0;
    return published.ReadRefusal(object, number, status) != 0 ? status : 0;
}

// The far end of a line, as the station sees it.
class Peer {
  public:
    explicit Peer(int fd = -1) : fd_(fd) {}
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int Fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Up to count bytes, waiting at most boundMs for all of them.
    std::vector<uint8_t> Read(size_t count, int boundMs = kBoundMs) {
        std::vector<uint8_t> got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (got.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            uint8_t b[256];
            ssize_t n = ::read(fd_, b, std::min(sizeof b, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), b, b + n);
        }
        return got;
    }
    void Send(const std::vector<uint8_t>& bytes) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) n = ::write(fd_, bytes.data(), bytes.size());
        (void)n;
    }

  private:
    int fd_;
};

struct SocketPair {
    int ours = -1;    // the channel's end
    int theirs = -1;  // the station's end
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            ours = fds[0];
            theirs = fds[1];
        }
    }
};

}  // namespace tamo::test
