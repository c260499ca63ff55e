// Helpers for the network transports' tests: a folder with its own KORVAN.NET as the current
// directory, a free loopback port, child processes (ser2net, korvan-station) with their output.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace tamo::test {

// A fresh folder made the current directory (where KORVAN.NET is read) while it lives.
class NetFolder {
  public:
    NetFolder() {
        char name[] = "/tmp/korvan-net-XXXXXX";
        path_ = ::mkdtemp(name) ? name : "/tmp";
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~NetFolder() {
        std::filesystem::current_path(old_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    NetFolder(const NetFolder&) = delete;
    NetFolder& operator=(const NetFolder&) = delete;
    void Write(const std::string& text) { std::ofstream(path_ + "/KORVAN.NET") << text; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    std::filesystem::path old_;
};

// A loopback port nothing listens on at the moment it is returned; 0 when the system gives
// none (the benchmarks share this header, so it does not assert).
inline uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// True once something accepts connections on the loopback port.
inline bool Accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A program run by the test, its standard input and output on pipes; ended at the end.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // Made before the fork: the child of a process with threads may not allocate.
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        ::fcntl(stdout_, F_SETFL, O_NONBLOCK);
    }
    ~Child() { End(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Ends the program (SIGKILL: a server that vanishes without a word) and waits for it.
    void End(int signal = SIGTERM) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_ >= 0) ::close(stdout_);
        stdin_ = stdout_ = -1;
    }
    bool Running() const { return pid_ > 0; }
    void Type(const std::string& line) {
        std::string text = line + "\n";
        ssize_t n = ::write(stdin_, text.data(), text.size());
        (void)n;
    }
    // The next line of output that contains needle, within boundMs; empty when none came.
    std::string LineWith(const std::string& needle, int boundMs = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        for (;;) {
            for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.find(needle) != std::string::npos) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stdout_ < 0) return {};
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[4096];
            ssize_t n = ::read(stdout_, b, sizeof b);
            if (n <= 0) return {};
            buffer_.append(b, static_cast<size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

// korvan-station serving its station over the network; Url() as its first line names it.
class NetStation {
  public:
    NetStation(const std::string& letter, const std::string& kind, uint16_t port = 0)
        : child_({KORVAN_STATION, letter, "--serve", kind + ":" + std::to_string(port)}) {
        std::string first = child_.LineWith("served as");
        size_t at = first.find("served as ");
        if (at != std::string::npos) {
            url_ = first.substr(at + 10);
            url_ = url_.substr(0, url_.find(';'));
        }
    }
    const std::string& Url() const { return url_; }
    Child& Process() { return child_; }

  private:
    Child child_;
    std::string url_;
};

// ser2net with its own configuration: one connection on a free loopback port in front of a
// serial device (here a station's pseudo-terminal). The configuration is written to a scratch
// folder only while ser2net starts, and the folder goes once it listens, so that a case ended
// by force (a hung case in its own namespace is killed) leaves nothing behind.
class Ser2net {
  public:
    // accepter: "telnet(rfc2217),tcp" or "tcp"; options: extra YAML lines under options.
    Ser2net(const std::string& accepter, const std::string& device, const std::string& line,
            const std::string& options = "    kickolduser: true\n")
        : port_(FreePort()) {
        configuration_ = "%YAML 1.1\n---\nconnection: &station\n  accepter: " + accepter +
                         ",127.0.0.1," + std::to_string(port_) + "\n  connector: serialdev," +
                         device + "," + line + ",local\n  options:\n" + options;
        Start();
    }
    ~Ser2net() { child_.reset(); }
    Ser2net(const Ser2net&) = delete;
    Ser2net& operator=(const Ser2net&) = delete;
    void Start() {
        char name[] = "/tmp/korvan-ser2net-XXXXXX";
        if (::mkdtemp(name) == nullptr) return;
        const std::string folder = name;
        std::ofstream(folder + "/ser2net.yaml") << configuration_;
        child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/ser2net", "-n", "-u",
                                                                  "-c", folder + "/ser2net.yaml",
                                                                  "-P", folder + "/ser2net.pid"});
        WaitFor([&] { return Accepts(port_); }, 5000);
        // Read at its start: ser2net reads the file again only when asked to (SIGHUP).
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    void Stop(int signal = SIGTERM) {
        if (child_) child_->End(signal);
        child_.reset();
    }
    uint16_t Port() const { return port_; }

  private:
    uint16_t port_;
    std::string configuration_;
    std::unique_ptr<Child> child_;
};

}  // namespace tamo::test
