// Selectrix bytes from outside: the codec, the emulated central unit taking what a PC sends,
// and the driver taking any bytes as answers, with commands and time in between. The driver's
// answers carry no framing, so what it must survive is any byte at any moment.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/driver.h"
#include "fuzz_driver_support.h"
#include "selectrix/selectrix_messages.h"
#include "selectrix/selectrix_protocol.h"
#include "selectrix/selectrix_station.h"
#include "sim/sim_layout.h"

namespace {

using namespace tamo;
using fuzz::ChunkCommand;
using fuzz::FeedStation;
using fuzz::FuzzHost;
using namespace tamo::selectrix;

// Every pair decodes, and encodes back to the same bytes (a read's filler becomes 00).
void CheckCodec(std::span<const uint8_t> data) {
    for (size_t i = 0; i + 2 <= data.size(); i += 2) {
        std::optional<PcCommand> c = Decode(data.subspan(i, 2));
        if (!c) __builtin_trap();
        Wire w = Encode(*c);
        if (w[0] != data[i]) __builtin_trap();
        if ((data[i] & kWriteFlag) && w[1] != data[i + 1]) __builtin_trap();
        if (DecodeLoco(EncodeLoco(DecodeLoco(data[i]))) != DecodeLoco(data[i])) __builtin_trap();
    }
}

// What the image may hold after any answers: states the driver sets and nothing else.
void CheckImage(const StateImage& image) {
    if (image.state & ~0x200000u) __builtin_trap();  // never halted
    for (uint32_t a = 0; a <= kLastFreeAddress; ++a)
        if (image.locos[a].speed < -127 || image.locos[a].speed > 127) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> input(data, size);
    CheckCodec(input);

    // The central unit takes the bytes as if the PC sent them, in pieces, with time passing.
    SimLayout layout;
    SelectrixStation station(layout);
    FeedStation(station, input, 5);
    (void)station.TakeOutput();

    // The driver on the raw bytes as answers, with commands and time mixed in.
    DriverChoice choice = MakeSelectrixDriver(DeviceKind::Com);
    Driver& driver = *choice.driver;
    FuzzHost host;
    Millis now = 1;
    driver.Start(host, now);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        Command command = ChunkCommand(input.subspan(i, 4), 900, false);
        if (driver.Validate(command) == 0) driver.Execute(host, command, now);
        driver.Receive(host, input.subspan(i, 1 + data[i] % 3), now);
        now = driver.Tick(host, now + (data[i + 1] & 0x7F));
        CheckImage(host.image);
        // Whatever it wrote is whole commands.
        if (host.written.size() % 2 != 0) __builtin_trap();
    }
    driver.BeginClose(host, now);
    for (int i = 0; i < 2000 && !driver.Closed(); ++i) {
        driver.Receive(host, std::span<const uint8_t>(data, std::min<size_t>(size, 1)), now);
        now = driver.Tick(host, now + 200);
    }
    if (!driver.Closed() && driver.State() == OpenState::Ready) __builtin_trap();
    return 0;
}
