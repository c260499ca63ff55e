// An emulated LocoNet command station on the simulated layout, as the PC sees it through a
// LocoBuffer: everything the PC sends comes back as the net's echo, then the station's answer;
// slot table, turnouts, power and idle, sensor reports as trains pass. Switch requests go
// through the station's switch queue, which puts one on the rails every 18 ms
// (SimLayout::Outputs records when each output went on and off there) and answers
// B4 30 00 7B when full. A dispatch put (BA slot 00) is answered with that slot's data.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "loconet/loconet_messages.h"
#include "sim/sim_layout.h"
#include "sim/station_base.h"
#include "sim/switch_queue.h"

namespace tamo::loconet {

struct StationOptions {
    uint8_t slots = kLastLocoSlot;  // a DCS100 without its option switch offers 22
    Millis purgeAfter = 200000;     // an in-use slot nobody refreshed goes back to common
    // The switch command queue: one switch message on the rails every 18 ms (the rate of DCC
    // accessory packets); when it is full a switch request is answered B4 30 00 7B (resend).
    // The notes give no size; 16 is ours.
    SwitchQueue::Options switchQueue{16, 18};
};

class LoconetStation final : public StationBase {
  public:
    explicit LoconetStation(SimLayout& layout, StationOptions options = {});

    void Receive(std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(Millis now) override;

    // Test hooks (with those of StationBase; a silent station plays a dead interface, no echo,
    // no answer): the next n switch requests are answered "busy, resend"; a message from
    // another throttle.
    void RefuseSwitches(uint32_t n) { refuseSwitches_ = n; }
    void InjectFromNet(const Message& message, Millis now);
    // The station restarts (power cycled): its slot table is empty, the trains it drove stop.
    bool Restart() override;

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
    void ReportChange(const SimLayout::Change& change, bool lastPower);
    void ReportAllInputs();
    void Purge(Millis now);
    bool ApplyToSlots(const Message& message, Millis now);
    void RequestAddress(uint32_t address, Millis now);
    void WriteSlot(const SlotData& data, Millis now);
    void MoveSlot(const MoveSlots& move, Millis now);
    void Switch(const SwitchRequest& request, Millis now);

    StationOptions options_;
    Framer framer_;
    std::array<Slot, 128> slots_{};
    uint8_t dispatched_ = 0;  // the slot handed out by a dispatch put, 0 for none
    uint32_t refuseSwitches_ = 0;
};

}  // namespace tamo::loconet
