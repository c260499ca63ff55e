// A case run in a child process with a network of its own: a fresh network namespace with
// only its loopback, up, and, where files are given, a private mount namespace in which they
// are bound over the system's (a resolv.conf naming a name server that never answers), so that
// a case may drop packets or change the name service without touching the machine. It needs
// root (CI runs as root); where the kernel refuses, the case says why it could not run.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tamo::test {

// A case runs this long at most (its own waits are bounded far below).
inline constexpr int kSandboxBoundS = 120;

struct SandboxOutcome {
    bool ran = false;  // false: text says why the machine could not give the case its network
    std::string text;  // what the case found wrong, one line each; empty when nothing
};

// Runs a program to its end; its exit status, and what it wrote (both streams) in output.
inline int RunProgram(const std::vector<std::string>& argv, std::string& output) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The first of the usual places a system program is installed in, or empty.
inline std::string SystemProgram(const std::string& name) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

namespace sandbox_detail {

// In the child: the namespaces, the files, the loopback. Empty, or why it could not be had.
inline std::string Enter(const std::vector<std::pair<std::string, std::string>>& files) {
    const int flags = CLONE_NEWNET | (files.empty() ? 0 : CLONE_NEWNS);
    if (::unshare(flags) != 0)
        return std::string("no network namespace of its own here (unshare: ") +
               std::strerror(errno) + ")";
    if (!files.empty()) {
        // Private, so that nothing bound here shows outside the child.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no private mounts here (") + std::strerror(errno) + ")";
        for (const auto& [target, content] : files) {
            char name[] = "/tmp/korvan-sandbox-XXXXXX";
            const int fd = ::mkstemp(name);
            if (fd < 0) return std::string("no scratch file (") + std::strerror(errno) + ")";
            ::close(fd);
            std::ofstream(name) << content;
            const bool bound = ::mount(name, target.c_str(), nullptr, MS_BIND, nullptr) == 0;
            const int error = errno;
            ::unlink(name);  // the bound file stays reachable under target
            if (!bound)
                return "cannot bind a file over " + target + " (" + std::strerror(error) + ")";
        }
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    if (fd >= 0) ::close(fd);
    return up ? std::string() : std::string("the loopback of the namespace stays down");
}

}  // namespace sandbox_detail

// Runs body in the child; body returns what it found wrong (empty: nothing). It must not use
// the test framework's assertions (they would not reach this process).
inline SandboxOutcome RunInSandbox(const std::vector<std::pair<std::string, std::string>>& files,
                                   const std::function<std::string()>& body) {
    SandboxOutcome outcome;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.text = "no pipe";
        return outcome;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so that what it started goes with it if it has to be ended.
        ::setpgid(0, 0);
        ::close(pipeFds[0]);
        const std::string refused = sandbox_detail::Enter(files);
        const std::string said = refused.empty() ? "R" + body() : "N" + refused;
        for (size_t done = 0; done < said.size();) {
            const ssize_t n = ::write(pipeFds[1], said.data() + done, said.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Threads the case left (a name lookup that never ends) go with the process.
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string said;
    char buffer[512];
    // A case that hangs is ended with everything it started, and says so.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSandboxBoundS);
    bool hung = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{pipeFds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            hung = true;
            break;
        }
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        said.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (hung && pid > 0) ::kill(-pid, SIGKILL);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (hung) {
        outcome.ran = true;
        outcome.text = "the case did not end within " + std::to_string(kSandboxBoundS) +
                       " s: " + said.substr(std::min<size_t>(said.size(), 1));
        return outcome;
    }
    if (said.empty()) {
        outcome.ran = true;
        outcome.text =
            "the case's process ended without a word (status " + std::to_string(status) + ")";
        return outcome;
    }
    outcome.ran = said[0] == 'R';
    outcome.text = said.substr(1);
    return outcome;
}

}  // namespace tamo::test
