// An emulated Selectrix central unit with its PC interface, on the simulated layout: the 112
// bus addresses, track power at address 127, locomotive bytes that drive the layout's trains,
// turnout bytes, and occupancy bytes from the trains' inputs.
//
// The bus is sent address by address in its 76.8 ms cycle. A read answers at once with the
// byte last sent on the bus; a write, from the PC or from another device, is taken over when
// its address's slot comes round, so a read right after a write may still see the old byte.
//
// What an address is: an occupancy module where the layout's inputs are (the addresses of
// the trains' loop, of any input that ever changed, and those the options name); its byte is
// the inputs, and a write there only reaches the turnouts 8a+1..8a+8 (the layout numbers
// inputs and turnouts apart, the bus cannot). Every other address 0..103
// is a decoder address, whose byte the layout takes both as the locomotive of that address and
// as its turnouts (a real layout has one device on each address). 104..111 hold bytes for
// nobody; 126 is ignored.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "selectrix/selectrix_messages.h"
#include "sim/sim_layout.h"
#include "sim/station_base.h"

namespace tamo::selectrix {

struct StationOptions {
    std::vector<uint8_t> sensorAddresses;  // beside those of the layout's inputs
    Millis commandGap = 50;                // a half command older than this is dropped
};

class SelectrixStation final : public StationBase {
  public:
    explicit SelectrixStation(SimLayout& layout, StationOptions options = {});

    void Receive(std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(Millis now) override;

    // The byte of an address as last sent on the bus (0 for an address not on the bus).
    uint8_t BusByte(uint32_t address) const;
    bool IsSensorAddress(uint32_t address) const;
    // Another device on the bus (a handheld, a second PC interface) writes an address; the
    // write goes out in the address's slot after the station next looks at the bus.
    void WriteFromBus(uint8_t address, uint8_t data);
    // The PC interface is switched off and on: it forgets what it had half read and the
    // writes not yet on the bus, and is deaf while it starts (the bus bytes stay: they are
    // the decoders'). It says nothing about it.
    bool Restart() override;

    uint32_t Reads() const { return reads_; }
    uint32_t Writes() const { return writes_; }
    // Writes of a bus address that bring the byte it already holds (or will, once the writes
    // taken before are on the bus): they change nothing.
    uint32_t UnchangedWrites() const { return unchangedWrites_; }

  private:
    enum class Source : uint8_t { Write, Power, Turnout, Loco, Inputs };
    struct Pending {
        uint64_t dueMicros;
        uint8_t address;
        Source source;
        uint8_t data;  // the byte written, or the bit of a turnout
    };

    void Update(Millis now);
    void TakeLayoutChanges(Millis now);
    void Schedule(uint8_t address, Source source, uint8_t data, Millis now);
    void Apply(const Pending& p);
    void Handle(const PcCommand& command, Millis now);
    void ToLayout(uint8_t address);
    void WriteOverModule(uint8_t address, uint8_t data);
    uint8_t InputsByte(uint8_t address) const;
    uint8_t LocoByteOf(uint8_t address) const;
    uint64_t NextSlot(uint8_t address, uint64_t micros) const;
    uint8_t ByteToCome(uint8_t address) const;

    StationOptions options_;
    std::array<uint8_t, kBusAddresses> bus_{};
    std::array<bool, kBusAddresses> sensor_{};
    std::vector<Pending> pending_;
    std::vector<std::pair<uint8_t, uint8_t>> fromBus_;
    bool halfCommand_ = false;
    uint8_t firstByte_ = 0;
    Millis firstByteAt_ = 0;
    bool restartPending_ = false;
    Millis bootUntil_ = 0;
    uint32_t reads_ = 0;
    uint32_t writes_ = 0;
    uint32_t unchangedWrites_ = 0;
};

}  // namespace tamo::selectrix
