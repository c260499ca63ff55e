// Every row of the protocol table: its driver, on a kind of device, talks to its own emulated
// station in memory while the input gives controls, time passing, bytes lost or changed on
// the way, and the close. A new protocol is fuzzed here from its table row on.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/driver.h"
#include "fuzz_driver_support.h"
#include "sim/sim_layout.h"
#include "sim/station.h"
#include "table/protocol_table.h"

namespace {

using namespace tamo;
using fuzz::FuzzHost;

// The input, read a byte at a time; 0 once it is used up.
struct Input {
    std::span<const uint8_t> bytes;
    size_t at = 0;
    bool More() const { return at < bytes.size(); }
    uint8_t Next() { return at < bytes.size() ? bytes[at++] : 0; }
};

Command CommandFrom(Input& in) {
    Command c;
    c.kind = static_cast<Command::Kind>(in.Next() % 6);
    c.target = static_cast<uint32_t>(in.Next()) << 4 | in.Next() % 16;
    c.value = static_cast<int8_t>(in.Next());
    if (c.kind == Command::Kind::Turnout) c.value &= 3;
    if (c.kind == Command::Kind::LocFunction) c.value &= 0x1F;
    return c;
}

// Carries what each side wrote to the other; a fault byte may drop or change one byte.
void Carry(Driver& driver, FuzzHost& host, Station& station, Millis now, uint8_t fault) {
    if (!host.written.empty()) {
        std::vector<uint8_t> bytes;
        bytes.swap(host.written);
        station.Receive(bytes, now);
    }
    std::vector<uint8_t> back = station.TakeOutput();
    if (!back.empty() && fault >= 0xF0) {
        const size_t at = fault % back.size();
        if (fault & 1)
            back.erase(back.begin() + static_cast<ptrdiff_t>(at));
        else
            back[at] ^= fault;
    }
    if (!back.empty()) driver.Receive(host, back, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || Protocols().empty()) return 0;
    Input in{std::span<const uint8_t>(data, size)};
    const ProtocolRow& row = Protocols()[in.Next() % Protocols().size()];
    if (!row.driver || !row.station) return 0;
    DriverChoice choice = row.driver(static_cast<DeviceKind>(in.Next() % 6));
    if (!choice.driver) return 0;
    Driver& driver = *choice.driver;
    SimLayout layout;
    std::unique_ptr<Station> station = row.station(layout);
    FuzzHost host;
    Millis now = 1;
    driver.Start(host, now);
    while (in.More()) {
        const uint8_t op = in.Next();
        switch (op % 4) {
            case 0:
                now += 1 + in.Next();
                driver.Tick(host, now);
                station->Tick(now);
                break;
            case 1: {
                const Command c = CommandFrom(in);
                if (driver.State() == OpenState::Ready && driver.Validate(c) == 0 &&
                    driver.CanAcceptLane(LaneOf(c.kind)))
                    driver.Execute(host, c, now);
                break;
            }
            case 2:
                driver.BeginClose(host, now);
                break;
            default:
                break;
        }
        Carry(driver, host, *station, now, op);
    }
    // Time enough for every answer, time-out and off to come.
    for (int i = 0; i < 50; ++i) {
        now += 100;
        driver.Tick(host, now);
        station->Tick(now);
        Carry(driver, host, *station, now, 0);
    }
    return 0;
}
