// XpressNet bytes from outside: the framer (plain and LI-USB prefixed) and the codec both
// ways, the emulated station, and the driver with the raw bytes as if they came from the line.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/driver.h"
#include "fuzz_driver_support.h"
#include "sim/sim_layout.h"
#include "xpressnet/xpressnet_driver.h"
#include "xpressnet/xpressnet_messages.h"
#include "xpressnet/xpressnet_station.h"

namespace {

using namespace tamo;
using fuzz::ChunkCommand;
using fuzz::FeedStation;
using fuzz::FuzzHost;
using namespace tamo::xpressnet;

// Every frame the framer lets through has a good check and its header's length, decodes, and
// what it decodes to encodes to bytes that decode the same.
void CheckFrame(const Frame& f) {
    if (f.size != FrameLength(f.Header()) || !CheckGood(f.View())) __builtin_trap();
    for (From from : {From::Pc, From::Interface}) {
        std::optional<Message> m = Decode(f.View(), from);
        if (!m) __builtin_trap();
        if (std::holds_alternative<OtherMessage>(*m)) continue;
        Frame again = Encode(*m);
        std::optional<Message> back = Decode(again.View(), from);
        if (!back || !(*back == *m)) __builtin_trap();
    }
}

void CheckFramer(std::span<const uint8_t> data, bool prefixed) {
    Framer framer(prefixed);
    uint64_t framed = 0;
    for (uint8_t b : data)
        for (auto r = framer.Push(b); r; r = framer.Next()) {
            CheckFrame(r->frame);
            framed += r->frame.size + (prefixed ? 2 : 0);
        }
    while (framer.InFrame())
        for (auto r = framer.Flush(); r; r = framer.Next()) {
            CheckFrame(r->frame);
            framed += r->frame.size + (prefixed ? 2 : 0);
        }
    // Every byte is either in a frame or counted as dropped.
    if (framed + framer.DroppedBytes() != data.size()) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    CheckFramer(input, false);
    CheckFramer(input, true);
    (void)Decode(input, From::Pc);
    (void)Decode(input, From::Interface);

    // The station takes the bytes as if the PC sent them, in pieces, with time passing.
    SimLayout layout;
    XpressnetStation station(layout);
    FeedStation(station, input, 5);

    // The driver: opened by a status answer, then the raw bytes with commands mixed in.
    for (DeviceKind device : {DeviceKind::Com, DeviceKind::Usb}) {
        DriverChoice choice = MakeXpressnetDriver(device);
        FuzzHost host;
        Driver& driver = *choice.driver;
        Millis now = 1;
        driver.Start(host, now);
        WireBytes open = OnWire(Encode(StatusReply{0}), device == DeviceKind::Usb);
        driver.Receive(host, open.View(), now);
        for (size_t i = 0; i + 4 <= size; i += 4) {
            Command command = ChunkCommand(input.subspan(i, 4), 1100, true);
            if (driver.CanAcceptLane(LaneOf(command.kind)) && driver.Validate(command) == 0)
                driver.Execute(host, command, now);
            driver.Receive(host, input.subspan(i, 4), now);
            now = driver.Tick(host, now + (data[i] & 0x7F));
        }
        driver.BeginClose(host, now);
        for (int i = 0; i < 50 && !driver.Closed(); ++i) now = driver.Tick(host, now + 100);
    }
    return 0;
}
