// Arbitrary bytes into the 6050 codec and s88 answer reading, into the driver as if they came
// from the line (with commands and time in between), and into the emulated interface.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/driver.h"
#include "fuzz_driver_support.h"
#include "m6050/m6050_driver.h"
#include "m6050/m6050_messages.h"
#include "m6050/m6050_station.h"
#include "sim/sim_layout.h"

namespace {

using namespace tamo;
using fuzz::FuzzHost;

void FuzzCodec(std::span<const uint8_t> in) {
    using namespace m6050;
    for (size_t n = 1; n <= 2 && n <= in.size(); ++n) {
        if (auto m = Decode(in.first(n))) {
            Wire w = Encode(*m);
            if (w.View().size() != n) __builtin_trap();
        }
    }
    if (in.empty()) return;
    uint8_t first = static_cast<uint8_t>(in[0] % 33);
    auto modules = DecodeAnswer(first, in.subspan(1));
    if (modules && modules->size() * 2 != in.size() - 1) __builtin_trap();
}

// The driver: control bytes below 4 in the stream become time passing and commands, the rest
// arrives as line bytes (s88 answers and noise).
void FuzzDriver(std::span<const uint8_t> in) {
    m6050::M6050Driver driver;
    FuzzHost host;
    fuzz::RunDriverScript(driver, host, in, {4, 1, 5000});
}

// The emulated interface: every byte a PC might send, at times the input picks.
void FuzzStation(std::span<const uint8_t> in) {
    SimLayout layout;
    m6050::M6050Station station(layout);
    Millis now = 1;
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        now += in[i] % 64;
        uint8_t one[1] = {in[i + 1]};
        station.Receive(one, now);
        station.Tick(now);
        station.TakeOutput();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    FuzzCodec(in);
    FuzzDriver(in);
    FuzzStation(in);
    return 0;
}
