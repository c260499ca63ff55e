// LocoNet bytes from outside: the framer and the codec, the emulated station, and the driver
// with what the station answers and with the raw bytes as if they came from the line.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/driver.h"
#include "fuzz_driver_support.h"
#include "loconet/loconet_driver.h"
#include "loconet/loconet_messages.h"
#include "loconet/loconet_station.h"
#include "sim/sim_layout.h"

namespace {

using namespace tamo;
using fuzz::ChunkCommand;
using fuzz::FeedStation;
using fuzz::FuzzHost;
using namespace tamo::loconet;

// Every message the framer lets through decodes, and encodes to bytes that decode the same.
void CheckCodec(std::span<const uint8_t> data) {
    Framer framer;
    for (uint8_t b : data) {
        std::optional<Frame> f = framer.Push(b);
        if (!f) continue;
        std::optional<Message> m = Decode(f->View());
        if (!m) __builtin_trap();
        if (std::holds_alternative<OtherMessage>(*m)) continue;
        Frame again = Encode(*m);
        std::optional<Message> back = Decode(again.View());
        if (!back || !(*back == *m)) __builtin_trap();
    }
    (void)Decode(data);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    CheckCodec(input);

    // The station takes the bytes as if the PC sent them, in pieces, with time passing.
    SimLayout layout;
    LoconetStation station(layout);
    FeedStation(station, input, 7);

    // The driver on the station's answers, then on the raw bytes, with commands mixed in.
    for (DeviceKind device : {DeviceKind::Com, DeviceKind::Acm}) {
        DriverChoice choice = MakeLoconetDriver(device);
        FuzzHost host;
        Driver& driver = *choice.driver;
        Millis now = 1;
        driver.Start(host, now);
        std::vector<uint8_t> answers = station.TakeOutput();
        driver.Receive(host, answers, now);
        for (size_t i = 0; i + 4 <= size; i += 4) {
            Command command = ChunkCommand(input.subspan(i, 4), 2100, true);
            if (driver.Validate(command) == 0) driver.Execute(host, command, now);
            driver.Receive(host, input.subspan(i, 4), now);
            now = driver.Tick(host, now + (data[i] & 0x7F));
        }
        driver.BeginClose(host, now);
        std::vector<uint8_t> echo = host.written;
        driver.Receive(host, echo, now);
        driver.Tick(host, now + 5000);
    }
    return 0;
}
