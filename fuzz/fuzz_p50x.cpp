// Arbitrary bytes into the P50X answer framing and decoders, into the driver as if they came
// from the line (with commands and time in between), and into the emulated station.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/driver.h"
#include "fuzz_driver_support.h"
#include "p50x/p50x_commands.h"
#include "p50x/p50x_driver.h"
#include "p50x/p50x_messages.h"
#include "p50x/p50x_station.h"
#include "sim/sim_layout.h"

namespace {

using namespace tamo;
using fuzz::FuzzHost;

void FuzzCodec(std::span<const uint8_t> in) {
    using namespace p50x;
    for (ReplyKind kind :
         {ReplyKind::Status, ReplyKind::XStatus, ReplyKind::Sensor, ReplyKind::Event,
          ReplyKind::EvtSen, ReplyKind::EvtLok, ReplyKind::EvtTrn, ReplyKind::LokSts,
          ReplyKind::FuncSts, ReplyKind::TrntSts, ReplyKind::Value, ReplyKind::Version,
          ReplyKind::Ascii}) {
        Framed f = FrameReply(kind, in);
        if (f.scan != Scan::Complete) continue;
        if (f.length > in.size()) __builtin_trap();
        auto whole = in.first(f.length);
        DecodeEvent(whole);
        DecodeSensorEvents(whole);
        DecodeLocoEvents(whole);
        DecodeTurnoutEvents(whole);
    }
    if (auto command = DecodeBinaryCommand(in)) DescribeBinaryCommand(*command);
}

// The driver: control bytes below 4 in the stream
// become time passing and commands, the rest arrives as line bytes.
void FuzzDriver(std::span<const uint8_t> in) {
    p50x::P50xDriver driver;
    FuzzHost host;
    fuzz::RunDriverScript(driver, host, in, {1, 9, 10000});
}

void FuzzStation(std::span<const uint8_t> in) {
    SimLayout layout;
    p50x::P50xStation station(layout);
    Millis now = 0;
    for (size_t at = 0; at < in.size(); at += 7) {
        auto piece = in.subspan(at, std::min<size_t>(7, in.size() - at));
        station.Receive(piece, now);
        now += 13;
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
