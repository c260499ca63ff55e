// Arbitrary bytes into the P50X answer framing and decoders, into the driver as if they came
// from the line (with commands and time in between), and into the emulated station.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/driver.h"
#include "p50x/p50x_commands.h"
#include "p50x/p50x_driver.h"
#include "p50x/p50x_messages.h"
#include "p50x/p50x_station.h"
#include "sim/sim_layout.h"

namespace {

using namespace tamo;

class NullHost final : public DriverHost {
  public:
    void Write(std::span<const uint8_t> bytes) override { written += bytes.size(); }
    StateImage& Image() override { return image; }
    void CountMonitoring() override {}
    void CountGarbage(uint32_t) override {}
    void ReportFailure(uint32_t) override {}
    size_t written = 0;
    StateImage image;
};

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

// The driver: the first byte picks how the input is cut; control bytes below 4 in the stream
// become time passing and commands, the rest arrives as line bytes.
void FuzzDriver(std::span<const uint8_t> in) {
    p50x::P50xDriver driver;
    NullHost host;
    Millis now = 1;
    driver.Start(host, now);
    size_t at = 0;
    while (at < in.size()) {
        uint8_t b = in[at++];
        if (b == 0x01 && at < in.size()) {
            now += in[at++];
            driver.Tick(host, now);
        } else if (b == 0x02 && at + 3 <= in.size()) {
            Command c;
            c.kind = static_cast<Command::Kind>(in[at] % 6);
            c.target = static_cast<uint32_t>(in[at + 1]) * 9;
            c.value = static_cast<int8_t>(in[at + 2]);
            if (c.kind == Command::Kind::Turnout || c.kind == Command::Kind::LocFunction)
                c.value &= 0x1F;
            if (c.kind == Command::Kind::Turnout) c.value &= 3;
            at += 3;
            if (c.target == 0 && c.kind == Command::Kind::Turnout) c.target = 1;
            if (c.target == 0 && c.kind == Command::Kind::EnableSensorGroup) c.target = 1;
            if (driver.Validate(c) == 0 && driver.CanAccept()) driver.Execute(host, c, now);
        } else if (b == 0x03) {
            driver.BeginClose(host, now);
        } else {
            size_t n = 1;
            while (at + n - 1 < in.size() && n < 8 && in[at + n - 1] > 0x03) ++n;
            driver.Receive(host, in.subspan(at - 1, n), now);
            at += n - 1;
        }
    }
    driver.Tick(host, now + 10000);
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
