// The station tool's network server: one thread polling the listening socket, the clients and
// the station's socket pair.
#include "net_serving.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "net/lbserver_lines.h"
#include "net/telnet_codec.h"

namespace korvan_station {

using tamo::net::LbServerEvent;
using tamo::net::LbServerReader;
using tamo::net::TelnetDecoder;
using tamo::net::TelnetEvent;

namespace {

// Accept closes a newcomer at once when this many entries exist, so the poll list in Run stays
// bounded.
constexpr size_t kMaxClients = 16;
// A client that leaves this much unread is dropped: one slow client never holds the others.
constexpr size_t kMaxClientBacklog = 262144;
// A SEND whose echo has not come from the station within this time is answered SENT ERROR.
constexpr tamo::Millis kEchoBound = 1000;
constexpr char kVersion[] = "VERSION korvan-station LbServer\r\n";

// An entry with fd -1 is closed but still in the vector. Run erases such entries at fixed points
// in its pass, so loops and references elsewhere survive a Close.
struct Client {
    int fd = -1;
    std::vector<uint8_t> out;
    LbServerReader lines;
    TelnetDecoder telnet;
    // Indexed by telnet option code: true once the client's side of that option is agreed or has
    // been asked for, so a WILL for it needs no answer.
    bool them[256] = {};
};

// The sender is kept as a descriptor, not a pointer, because the clients vector moves its elements
// as it grows and shrinks.
struct PendingSend {
    int fd;
    std::vector<uint8_t> message;
    tamo::Millis at;
};

}  // namespace

// Once Start has launched the thread, the buffers, clients and pending belong to that thread
// alone. Callers reach it through the atomics and wakeFd; Stop touches the rest only after the
// join. The log function is called on the network thread.
struct NetServer::State {
    ServeOptions options;
    Log log;
    int listenFd = -1;
    int stationFd = -1;  // the runner's end
    int ourFd = -1;      // ours
    int wakeFd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    // -1 means no request; zero or more is a request to drop everybody and turn newcomers away for
    // that many milliseconds.
    std::atomic<long> dropFor{-1};
    std::atomic<bool> refusing{false};
    std::atomic<size_t> clientCount{0};
    tamo::Millis acceptFrom = 0;
    std::vector<Client> clients;
    std::deque<PendingSend> pending;
    std::vector<uint8_t> toStation;
    std::vector<uint8_t> fromStation;  // LocoNet bytes not yet a whole message
    std::thread thread;

    void Say(const std::string& text) {
        if (log) log(text);
    }
    void Queue(Client& c, const void* data, size_t size) {
        auto* p = static_cast<const uint8_t*>(data);
        c.out.insert(c.out.end(), p, p + size);
    }
    void Queue(Client& c, const std::string& text) { Queue(c, text.data(), text.size()); }
    // Returns null when the client has left. The pointer holds only until clients is next changed.
    Client* Find(int fd) {
        for (Client& c : clients)
            if (c.fd == fd) return &c;
        return nullptr;
    }
    // Only marks the entry and does not erase it, since callers are often iterating over clients
    // or holding a reference into it.
    void Close(Client& c, const char* why) {
        Say(std::string("net: client left (") + why + ")");
        ::close(c.fd);
        c.fd = -1;
    }
    void Run();
    void Accept();
    void FromClient(Client& c);
    void FromStation();
    void LbServerLines(Client& c, std::span<const uint8_t> bytes);
    void TelnetBytes(Client& c, std::span<const uint8_t> bytes);
    void Flush(Client& c);
};

// Takes "kind:port", for example "socket:5000". The kind is stored before the port is checked, so
// options is meaningful only when this returns true.
bool ParseServeKind(const std::string& text, ServeOptions& options) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string kind = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (kind == "lbserver")
        options.kind = ServeKind::LbServer;
    else if (kind == "socket")
        options.kind = ServeKind::Socket;
    else if (kind == "rfc2217")
        options.kind = ServeKind::Rfc2217;
    else
        return false;
    // Five digits at most keep n at 99999 or below, so the sum cannot overflow; 70000 gets through
    // here and is turned down by the range check. Port 0 is accepted and lets the system choose.
    if (port.empty() || port.size() > 5) return false;
    uint32_t n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 65535) return false;
    options.port = static_cast<uint16_t>(n);
    return true;
}

NetServer::NetServer() : state_(std::make_unique<State>()) {}

NetServer::~NetServer() {
    Stop();
}

// The descriptor stays owned by this object: Stop closes it.
int NetServer::StationFd() const {
    return state_->stationFd;
}

uint16_t NetServer::Port() const {
    return state_->port;
}

std::string NetServer::Url() const {
    const char* scheme = state_->options.kind == ServeKind::LbServer ? "lbserver://"
                         : state_->options.kind == ServeKind::Socket ? "socket://"
                                                                     : "rfc2217://";
    bool v6 = state_->options.address.find(':') != std::string::npos;
    return scheme + (v6 ? "[" + state_->options.address + "]" : state_->options.address) + ":" +
           std::to_string(state_->port);
}

bool NetServer::Start(const ServeOptions& options, const Log& log, std::string& why) {
    State& s = *state_;
    s.options = options;
    s.log = log;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only, so starting never waits for a name lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(options.port);
    if (int rc = ::getaddrinfo(options.address.c_str(), service.c_str(), &hints, &list); rc != 0) {
        why = "not a numeric address to listen on: " + options.address + " (" + ::gai_strerror(rc) +
              ")";
        return false;
    }
    // Non-blocking, because a connection can vanish between poll and accept4, and a blocking
    // accept would then hold up the whole thread.
    s.listenFd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (s.listenFd >= 0) ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s.listenFd < 0 || ::bind(s.listenFd, list->ai_addr, list->ai_addrlen) != 0 ||
        ::listen(s.listenFd, 8) != 0) {
        why = "cannot listen on " + options.address + " port " + service + " (" +
              std::strerror(errno) + ")";
        ::freeaddrinfo(list);
        return false;
    }
    ::freeaddrinfo(list);
    // The port is read back from the socket, because a requested port of 0 is replaced by one the
    // system picked.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&bound), &length);
    s.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        why = std::string("no socket pair (") + std::strerror(errno) + ")";
        return false;
    }
    s.stationFd = pair[0];
    // Only this end is made non-blocking, as the network thread must not stall on it. The flag
    // belongs to each end separately, so the runner's end stays blocking.
    s.ourFd = pair[1];
    ::fcntl(s.ourFd, F_SETFL, ::fcntl(s.ourFd, F_GETFL) | O_NONBLOCK);
    s.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Launched last, as Run reads the fields set above without a lock. The reference stays good
    // because State is on the heap and the destructor joins the thread first.
    s.thread = std::thread([&s] { s.Run(); });
    return true;
}

// Only leaves a request, which the network thread carries out on its next pass. The value is
// stored before the wake-up so the woken thread finds it; a negative ms drops nobody.
void NetServer::DropClients(long ms) {
    state_->dropFor.store(ms);
    uint64_t one = 1;
    ssize_t n = ::write(state_->wakeFd, &one, sizeof one);
    (void)n;
}

// Needs no wake-up: the flag is read as each SEND arrives. SENDs already passed on still wait for
// their echo.
void NetServer::RefuseSends(bool on) {
    state_->refusing.store(on);
}

// Published once per pass of Run, so a client just accepted or closed shows up a moment later.
size_t NetServer::Clients() const {
    return state_->clientCount.load();
}

// The flag must be set before the wake-up, as poll may be sleeping without a timeout, and
// descriptors are closed only after the join, when nothing polls them. A repeated call finds
// nothing left to do.
void NetServer::Stop() {
    State& s = *state_;
    if (s.thread.joinable()) {
        s.stop.store(true);
        uint64_t one = 1;
        ssize_t n = ::write(s.wakeFd, &one, sizeof one);
        (void)n;
        s.thread.join();
    }
    for (Client& c : s.clients)
        if (c.fd >= 0) ::close(c.fd);
    s.clients.clear();
    for (int* fd : {&s.listenFd, &s.ourFd, &s.stationFd, &s.wakeFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void NetServer::State::Accept() {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // A refused connection is accepted and then closed; left in the queue, it would make every
    // poll return at once.
    if (tamo::LibraryMillis() < acceptFrom || clients.size() >= kMaxClients) {
        ::close(fd);
        return;
    }
    // Lines and serial bytes are small, and this keeps them from being held back to be merged with
    // later ones.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options.kind != ServeKind::LbServer) {
        // One client at a time on a serial port; the newcomer takes it over.
        for (Client& c : clients)
            if (c.fd >= 0) Close(c, "another client took the port");
        // Bytes left over from the previous client must not reach the station ahead of the
        // newcomer's.
        toStation.clear();
    }
    // This can move the whole vector, so no reference to a client taken earlier may be used after
    // it.
    clients.push_back(Client{});
    Client& c = clients.back();
    c.fd = fd;
    Say("net: client connected");
    if (options.kind == ServeKind::LbServer) Queue(c, kVersion);
    if (options.kind == ServeKind::Rfc2217) {
        using namespace tamo::net;
        std::vector<uint8_t> greeting;
        AppendTelnetOption(kWill, kOptionSuppressGoAhead, greeting);
        AppendTelnetOption(kDo, kOptionSuppressGoAhead, greeting);
        AppendTelnetOption(kDo, kOptionBinary, greeting);
        AppendTelnetOption(kWill, kOptionBinary, greeting);
        AppendTelnetOption(kDo, kOptionComPort, greeting);
        Queue(c, greeting.data(), greeting.size());
        // These were just asked for with DO, so the client's WILL is a reply and must not be
        // answered again.
        c.them[kOptionBinary] = c.them[kOptionSuppressGoAhead] = c.them[kOptionComPort] = true;
    }
    Flush(c);
}

// Each SEND is either refused here or passed on and answered later: SENT OK by FromStation when
// the echo arrives, SENT ERROR by Run when it does not.
void NetServer::State::LbServerLines(Client& c, std::span<const uint8_t> bytes) {
    std::vector<LbServerEvent> events;
    c.lines.Feed(bytes, events);
    for (const LbServerEvent& e : events) {
        if (e.kind != LbServerEvent::Kind::Send) continue;
        // The opcode, or for variable messages the second byte, fixes the length. Opcode 0xB2
        // calls for four bytes, so a SEND of three is refused before it can upset the station's
        // framing.
        const size_t length = tamo::net::LoconetMessageLength(
            e.bytes[0], e.bytes.size() > 1 ? std::optional<uint8_t>(e.bytes[1]) : std::nullopt);
        if (length == 0 || length != e.bytes.size()) {
            Queue(c, std::string("SENT ERROR not a whole LocoNet message\r\n"));
            continue;
        }
        if (refusing.load()) {
            Queue(c, std::string("SENT ERROR LocoNet busy\r\n"));
            continue;
        }
        // One SEND tracked per client, as a real LbServer keeps only the last: a SEND before
        // the echo of the one before takes its place, and that one is never answered.
        std::erase_if(pending, [&c](const PendingSend& p) { return p.fd == c.fd; });
        // Bytes and pending entry are appended together, so pending keeps the order in which the
        // echoes are expected.
        toStation.insert(toStation.end(), e.bytes.begin(), e.bytes.end());
        pending.push_back({c.fd, e.bytes, tamo::LibraryMillis()});
    }
}

// The decoder splits the stream: plain data goes on to the station, while option and
// subnegotiation events are answered together in one block at the end.
void NetServer::State::TelnetBytes(Client& c, std::span<const uint8_t> bytes) {
    using namespace tamo::net;
    std::vector<uint8_t> data;
    std::vector<TelnetEvent> events;
    c.telnet.Feed(bytes, data, events);
    toStation.insert(toStation.end(), data.begin(), data.end());
    std::vector<uint8_t> answer;
    for (const TelnetEvent& e : events) {
        if (e.kind == TelnetEvent::Kind::Option) {
            // Only a change of state is answered, so that no negotiation loops.
            if (e.verb == kWill && !c.them[e.option]) {
                bool ok = e.option == kOptionBinary || e.option == kOptionSuppressGoAhead ||
                          e.option == kOptionComPort;
                AppendTelnetOption(ok ? kDo : kDont, e.option, answer);
                c.them[e.option] = ok;
            }
            continue;
        }
        if (e.option != kOptionComPort || e.data.empty()) continue;
        // Every setting is taken as asked (a pseudo-terminal's rate means nothing) and
        // answered with its code plus 100 and the value in force; the rest as ser2net answers
        // with a pseudo-terminal behind it: DTR or RTS on not at all, a mask by the notice it
        // masks, FLOWCONTROL-SUSPEND and -RESUME as flow control "none".
        uint8_t code = e.data[0];
        // Codes from here up are a server's answers, not requests. The limit also keeps the sum
        // below within one byte.
        if (code >= kServerAnswer) continue;
        std::vector<uint8_t> value(e.data.begin() + 1, e.data.end());
        constexpr uint8_t kSetControl = static_cast<uint8_t>(ComPort::SetControl);
        // The two 8s are different things: kDtrOn is a value of the SetControl command, kSuspend
        // is a command code of its own.
        constexpr uint8_t kDtrOn = 8, kRtsOn = 11, kSuspend = 8, kResume = 9;
        if (code == kSetControl && value.size() == 1 && (value[0] == kDtrOn || value[0] == kRtsOn))
            continue;
        if (code == static_cast<uint8_t>(ComPort::Signature))
            value.assign({'k', 'o', 'r', 'v', 'a', 'n'});
        else if (code == static_cast<uint8_t>(ComPort::SetLineStateMask))
            code = static_cast<uint8_t>(ComPort::NotifyLineState);
        else if (code == static_cast<uint8_t>(ComPort::SetModemStateMask))
            code = static_cast<uint8_t>(ComPort::NotifyModemState);
        if (code == kSuspend || code == kResume) {
            code = kSetControl;
            value.assign(1, 1);
        }
        // Setting 57600 baud, command 1 with bytes 00 00 E1 00, is answered by command 101 with
        // the same four bytes.
        answer.insert(answer.end(),
                      {kIac, kSb, kOptionComPort, static_cast<uint8_t>(code + kServerAnswer)});
        // Only the value is escaped: a 0xFF inside it would otherwise be read as the start of a
        // telnet command, whereas the framing around it must stay raw.
        AppendTelnetData(value, answer);
        answer.insert(answer.end(), {kIac, kSe});
    }
    if (!answer.empty()) Queue(c, answer.data(), answer.size());
}

// Reads at most one buffer per pass, so a busy client cannot starve the others; poll reports the
// remainder again.
void NetServer::State::FromClient(Client& c) {
    uint8_t buffer[4096];
    ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        Close(c, n == 0 ? "closed" : std::strerror(errno));
        return;
    }
    if (n < 0) return;
    std::span<const uint8_t> bytes(buffer, static_cast<size_t>(n));
    switch (options.kind) {
        case ServeKind::LbServer:
            LbServerLines(c, bytes);
            break;
        case ServeKind::Socket:
            toStation.insert(toStation.end(), bytes.begin(), bytes.end());
            break;
        case ServeKind::Rfc2217:
            TelnetBytes(c, bytes);
            break;
    }
}

void NetServer::State::FromStation() {
    uint8_t buffer[4096];
    ssize_t n = ::recv(ourFd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return;
    std::span<const uint8_t> bytes(buffer, static_cast<size_t>(n));
    // Serial kinds pass bytes on as they come, without waiting for whole messages. With no client
    // connected they are dropped.
    if (options.kind == ServeKind::Socket || options.kind == ServeKind::Rfc2217) {
        std::vector<uint8_t> out;
        if (options.kind == ServeKind::Rfc2217)
            tamo::net::AppendTelnetData(bytes, out);
        else
            out.assign(bytes.begin(), bytes.end());
        for (Client& c : clients)
            if (c.fd >= 0) Queue(c, out.data(), out.size());
        return;
    }
    // LocoNet: each whole message to every client; the echo of a client's SEND answers it.
    for (uint8_t b : bytes) {
        // Only the first byte of a LocoNet message has its top bit set, so such a byte starts
        // afresh and discards an unfinished message. From B2 01 83 7C only 83 7C is delivered.
        // Data bytes before any opcode are skipped.
        if (b >= 0x80)
            fromStation.assign(1, b);
        else if (!fromStation.empty())
            fromStation.push_back(b);
        else
            continue;
        std::optional<uint8_t> count;
        if (fromStation.size() >= 2) count = fromStation[1];
        const size_t length = tamo::net::LoconetMessageLength(fromStation[0], count);
        // One byte may be too few to know the length, but two are enough; still zero means no
        // valid message, so wait for the next opcode.
        if (fromStation.size() >= 2 && length == 0) {
            fromStation.clear();
            continue;
        }
        if (length == 0 || fromStation.size() < length) continue;
        const std::string line = tamo::net::FormatLbServerLine("RECEIVE", fromStation);
        for (Client& c : clients)
            if (c.fd >= 0) Queue(c, line);
        // Only the oldest SEND is compared; other traffic leaves it waiting. The sender sees its
        // RECEIVE line before SENT OK, and the entry goes even if the sender has left.
        if (!pending.empty() && pending.front().message == fromStation) {
            if (Client* sender = Find(pending.front().fd))
                Queue(*sender, std::string("SENT OK\r\n"));
            pending.pop_front();
        }
        fromStation.clear();
    }
}

// Sends until the buffer is empty or the kernel takes no more. What is left stays in out, and Run
// then asks poll for POLLOUT.
void NetServer::State::Flush(Client& c) {
    while (!c.out.empty() && c.fd >= 0) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.out.erase(c.out.begin(), c.out.begin() + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Close(c, "write failed");
        return;
    }
    // Checked after sending, so only what the kernel would not take counts against the client.
    if (c.out.size() > kMaxClientBacklog) Close(c, "it does not read");
}

// Each pass does its housekeeping and writing first, then sleeps in poll, then reads. Whatever the
// readers queue is therefore sent at the top of the next pass, before the thread can sleep again.
void NetServer::State::Run() {
    while (!stop.load()) {
        // Reading and resetting in one step means a request is carried out once and one arriving
        // meanwhile is not lost.
        long drop = dropFor.exchange(-1);
        if (drop >= 0) {
            for (Client& c : clients)
                if (c.fd >= 0) Close(c, "hung up");
            acceptFrom = tamo::LibraryMillis() + static_cast<tamo::Millis>(drop);
            // The system reuses descriptor numbers, so a pending entry left here could send its
            // answer to a later client.
            pending.clear();
            toStation.clear();
        }
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
        // SENDs whose echo never came are answered, in order.
        const tamo::Millis now = tamo::LibraryMillis();
        // Entries are added in time order, so checking from the front until one is not yet due is
        // enough.
        while (!pending.empty() && now - pending.front().at >= kEchoBound) {
            if (Client* sender = Find(pending.front().fd))
                Queue(*sender, std::string("SENT ERROR no echo from the LocoNet\r\n"));
            pending.pop_front();
        }
        if (!toStation.empty()) {
            ssize_t n =
                ::send(ourFd, toStation.data(), toStation.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) toStation.erase(toStation.begin(), toStation.begin() + n);
        }
        for (Client& c : clients) Flush(c);
        // Flush may have closed some clients, so they are removed before the count is published
        // and the poll list built.
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
        clientCount.store(clients.size());

        std::vector<pollfd> fds;
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({listenFd, POLLIN, 0});
        // POLLOUT is requested only with bytes waiting; an idle socket is nearly always writable
        // and would keep waking the loop. Nothing tests for it below, as waking up is enough to
        // retry the write.
        fds.push_back({ourFd, static_cast<short>(POLLIN | (toStation.empty() ? 0 : POLLOUT)), 0});
        for (const Client& c : clients)
            fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        // Sleeps until the oldest SEND falls due, or without limit if none waits. A SEND from 5000
        // seen at 5300 gives 700 ms.
        int timeout = -1;
        if (!pending.empty()) {
            tamo::Millis due = pending.front().at + kEchoBound;
            timeout = due > now ? static_cast<int>(due - now) : 0;
        }
        // On a timeout or an interrupted call there is nothing to read; the next pass handles the
        // overdue SENDs.
        if (::poll(fds.data(), fds.size(), timeout) <= 0) continue;
        // Reading resets the counter, without which poll would return at once for ever; several
        // wake-ups merge into one.
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            ssize_t n = ::read(wakeFd, &count, sizeof count);
            (void)n;
        }
        if (fds[1].revents & POLLIN) Accept();
        if (fds[2].revents & POLLIN) FromStation();
        for (size_t i = 3; i < fds.size(); ++i) {
            // Hang-ups and errors also go to FromClient, whose recv finds the reason and closes
            // the client.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            // Looked up by descriptor because Accept may have moved the vector or closed this
            // client since the list was built.
            if (Client* c = Find(fds[i].fd)) FromClient(*c);
        }
    }
}

}  // namespace korvan_station
