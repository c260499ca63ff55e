// Network device open: lookup, connect, hand-shake, channel; and the way back after a fault.
#include "net_open.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/device_names.h"
#include "net_names.h"
#include "net_reconnect.h"
#include "net_resolve.h"
#include "net_socket.h"
#include "net_transport.h"
#include "tamo.h"

namespace tamo::net {

namespace {

constexpr uint32_t kLoconet = 16;

uint32_t Fail(uint32_t number, const std::string& text) {
    return OpenFailed(number, text);
}

std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else if (out.size() < 100) {
            out += (c >= 0x20 && c < 0x7f) ? c : '?';
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string NetFilePath(const std::string& folder) {
    std::string base = folder;
    if (base.empty()) {
        char cwd[PATH_MAX];
        base = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    if (base.back() != '/') base += '/';
    return base + kNetFileName;
}

// The device kind a remote port is driven as: a USB adapter on the serial server (the usual
// case, its line set by RFC 2217), or a byte stream without modem lines.
DeviceKind KindFor(Scheme scheme) {
    return scheme == Scheme::Rfc2217 ? DeviceKind::Usb : DeviceKind::Pts;
}

const char* kBusyHint =
    "; another client may hold the port (ser2net: set kickolduser: true, or end the other "
    "client)";

// What a raw port says at once before it closes (port in use, device open failure): the open
// fails with that text. Bytes that come without a close are not the station's answer to
// anything and are dropped.
bool RefusedAtOnce(int fd, std::string& text) {
    const Millis end = LibraryMillis() + kRefusalWindow;
    std::string said;
    for (;;) {
        Millis now = LibraryMillis();
        if (now >= end) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<Millis>(end - now, 10))) <= 0) continue;
        char buffer[256];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            if (said.size() < 512) said.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            text = Printable(said);
            return true;
        }
    }
}

// Waits for the server's answers to the line settings, within the open's bound. False with
// TamoErrno and its text set when they did not come.
bool NegotiateRfc2217(Rfc2217Transport& t, Millis deadline, const std::string& head,
                      const std::function<bool()>& cancelled) {
    uint8_t scratch[4096];
    std::string early;
    while (!t.SettingsAnswered()) {
        Millis now = LibraryMillis();
        if (now >= deadline) {
            Fail(TAMO_E_NO_RESPONSE,
                 head + ": the server did not answer the line settings (RFC 2217) within 2 s");
            return false;
        }
        if (cancelled()) {
            Fail(TAMO_E_CANCELLED, head + ": the open was cancelled");
            return false;
        }
        pollfd p{t.Fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::min<Millis>(deadline - now, 10))) <= 0) continue;
        // Peek first, so that a server's text before it closes can be shown.
        char peek[256];
        ssize_t seen = ::recv(t.Fd(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
        if (seen > 0 && early.size() < 512) {
            for (ssize_t i = 0; i < seen; ++i)
                if (peek[i] >= 0x20 && peek[i] < 0x7f)
                    early += peek[i];
                else if (peek[i] == '\n')
                    early += ' ';
        }
        ssize_t n = t.ReadSome(scratch, sizeof scratch);
        if (!t.Refused().empty()) {
            Fail(TAMO_E_NOT_AVAILABLE, head + ": " + t.Refused());
            return false;
        }
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            std::string said = Printable(early);
            Fail(TAMO_E_NOT_AVAILABLE, head + ": the server closed the connection" +
                                           (said.empty() ? std::string() : ": \"" + said + "\"") +
                                           kBusyHint);
            return false;
        }
    }
    return true;
}

}  // namespace

bool IsNetDeviceName(const char* device) {
    if (device == nullptr) return false;
    std::string name(device, strnlen(device, kMaxDeviceNameLength + 1));
    if (name.size() >= 3 && (name[0] == 'N' || name[0] == 'n') &&
        (name[1] == 'E' || name[1] == 'e') && (name[2] == 'T' || name[2] == 't'))
        return true;
    return false;
}

uint32_t OpenNetDevice(const char* device, uint32_t protocol, const ProtocolFactories& factories,
                       const std::string& folder, const Resolver& resolver) {
    LibraryMillis();
    std::string name(device, strnlen(device, kMaxDeviceNameLength + 1));
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    if (!NetNameNumber(name))
        return Fail(TAMO_E_NOT_AVAILABLE, name + ": a network device is NET1 to NET99");
    if (!factories.driver)
        return Fail(TAMO_E_NOT_AVAILABLE, name + ": protocol " + std::to_string(protocol) +
                                              " is not supported by the library");
    const std::string path = NetFilePath(folder);
    std::string why;
    auto text = ReadNetFile(path, why);
    if (!text) return Fail(TAMO_E_NOT_AVAILABLE, name + ": " + why);
    auto address = LookUpNetName(*text, name, path, why);
    if (!address) return Fail(TAMO_E_NOT_AVAILABLE, name + ": " + why);
    const std::string head = name + " (" + DescribeAddress(*address) + ")";
    if (address->scheme == Scheme::LbServer && protocol != kLoconet)
        return Fail(TAMO_E_NOT_AVAILABLE,
                    head + ": an LbServer carries LocoNet only; give the protocol letter D");

    const DeviceKind kind = KindFor(address->scheme);
    DriverChoice choice = factories.driver(kind);
    if (!choice.driver)
        return Fail(TAMO_E_NOT_AVAILABLE, name + ": protocol " + std::to_string(protocol) +
                                              " is not supported by the library");
    const ChannelLimits limits{};
    const Millis deadline = LibraryMillis() + limits.openBound;
    // TamoCancelOpen (an ending signal at start-up) ends the lookup, the connect and the
    // hand-shake too.
    const std::function<bool()> cancelled = [generation = CancelGeneration()] {
        return CancelGeneration() != generation;
    };
    // The name is looked up within the open's bound: a name server that does not answer
    // cannot hold the start-up longer.
    Resolution resolution(address->host, address->port, resolver);
    if (!resolution.WaitUntil(deadline, cancelled)) {
        if (cancelled()) return Fail(TAMO_E_CANCELLED, head + ": the open was cancelled");
        return Fail(TAMO_E_NO_RESPONSE,
                    head + ": the host " + address->host + " did not resolve within " +
                        std::to_string(limits.openBound / 1000) +
                        " s (no answer from the name service); check the name in " + path +
                        " and the machine's name servers");
    }
    auto addresses = resolution.Take(why);
    if (addresses.empty())
        return Fail(TAMO_E_NOT_AVAILABLE, head + ": " + why + "; check the name in " + path);

    bool refused = false;
    const Millis left = deadline - std::min(deadline, LibraryMillis());
    int fd = ConnectWithin(addresses, left, why, refused, cancelled);
    if (fd < 0 && cancelled()) return Fail(TAMO_E_CANCELLED, head + ": the open was cancelled");
    if (fd < 0)
        return Fail(refused ? TAMO_E_NOT_AVAILABLE : TAMO_E_NO_RESPONSE,
                    head + ": " + why +
                        (refused ? "; is the server running?" : "; is the host up and reachable?"));

    std::unique_ptr<Transport> transport;
    if (address->scheme == Scheme::Socket) {
        std::string said;
        if (RefusedAtOnce(fd, said)) {
            AbortConnection(fd);
            return Fail(TAMO_E_NOT_AVAILABLE,
                        head + ": the server closed the connection" +
                            (said.empty() ? std::string() : ": \"" + said + "\"") + kBusyHint);
        }
        transport = MakeNetTransport(address->scheme, fd, choice.line);
    } else if (address->scheme == Scheme::Rfc2217) {
        auto telnet = std::make_unique<Rfc2217Transport>(fd, choice.line);
        if (!NegotiateRfc2217(*telnet, deadline, head, cancelled)) return 0;
        transport = std::move(telnet);
    } else {
        transport = MakeNetTransport(address->scheme, fd, choice.line);
    }
    if (cancelled()) return Fail(TAMO_E_CANCELLED, head + ": the open was cancelled");

    // The way back after a fault: the same name resolved and connected again without waiting
    // on the I/O thread, a fresh driver on it; nothing from before the fault is sent.
    ChannelFactories comeBack;
    comeBack.driver = [make = factories.driver, kind] { return make(kind).driver; };
    auto back = std::make_shared<Reconnect>(*address, choice.line, resolver);
    comeBack.reopen = [back] { return back->Poll(LibraryMillis()); };
    return OpenChannel(head, std::move(transport), std::move(choice.driver), limits,
                       std::move(comeBack));
}

}  // namespace tamo::net
