// An emulated LocoNet command station on the simulated layout, as the PC sees it through a
// LocoBuffer: everything the PC sends comes back as the net's echo, then the station's answer;
// slot table, turnouts, power and idle, sensor reports as trains pass.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "loconet/loconet_messages.h"
#include "sim/sim_layout.h"
#include "sim/station.h"

namespace tamo::loconet {

struct StationOptions {
    uint8_t slots = kLastLocoSlot;  // a DCS100 without its option switch offers 22
    Millis purgeAfter = 200000;     // an in-use slot nobody refreshed goes back to common
};

class LoconetStation final : public Station {
public:
    explicit LoconetStation(SimLayout& layout, StationOptions options = {});

    void Receive(std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(Millis now) override;
    std::vector<uint8_t> TakeOutput() override;
    SimLayout& Layout() override { return layout_; }

    // Test hooks: the next n switch requests are answered "busy, resend"; a silent station
    // plays a dead interface (no echo, no answer); a message from another throttle.
    void RefuseSwitches(uint32_t n) { refuseSwitches_ = n; }
    void SetSilent(bool silent) { silent_ = silent; }
    void InjectFromNet(const Message& message, Millis now);
    // The station restarts (power cycled): its slot table is empty, the trains it drove stop.
    void Restart();

    struct Slot {
        uint32_t address = 0;
        uint8_t stat1 = 0;
        uint8_t speed = 0;
        uint8_t dirf = 0;
        uint8_t sound = 0;
        uint16_t id = 0;
        Millis refreshedAt = 0;
    };
    const Slot& SlotAt(uint8_t slot) const { return slots_[slot & 0x7F]; }
    uint32_t BadMessages() const { return framer_.BadChecksums() + framer_.CutOff(); }

private:
    void Handle(const Frame& frame, Millis now);
    void Apply(const Message& message, Millis now);
    void Send(const Message& message);
    void SendSlot(uint8_t slot);
    uint8_t Track() const;
    int FindSlot(uint32_t address) const;
    int FreeSlot() const;
    void DriveLayout(uint8_t slot, Millis now);
    void ReportChanges();
    void ReportAllInputs();
    void Purge(Millis now);

    SimLayout& layout_;
    StationOptions options_;
    Origin origin_;
    uint64_t cursor_;
    Framer framer_;
    std::vector<uint8_t> output_;
    std::array<Slot, 128> slots_{};
    uint32_t refuseSwitches_ = 0;
    bool silent_ = false;
};

}  // namespace tamo::loconet
