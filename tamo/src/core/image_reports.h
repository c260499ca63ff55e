// What a driver learnt from the station, put into the state image through one set of calls
// instead of image bytes written by hand. Numbers outside the protocol's range (its limits)
// are ignored, so a station's report can never land in another switch, group or address.
#pragma once

#include <cstdint>

#include "state_image.h"

namespace tamo {

enum class TrackState : uint8_t { Go, Stop, Halt };

struct ImageLimits {
    uint32_t turnouts = kMaxTurnouts;          // switch numbers 1..turnouts
    uint32_t sensorInputs = kMaxSensorInputs;  // inputs 1..sensorInputs (groups of 8)
    uint32_t locoAddress = kMaxLocoAddress;    // addresses 0..locoAddress
};

class ImageReports {
  public:
    explicit ImageReports(ImageLimits limits = {}) : limits_(limits) {}
    const ImageLimits& Limits() const { return limits_; }

    // The layout's power: stopped, halted (power on, trains held) or go.
    void Track(StateImage& image, TrackState state) const;
    // The station changed a switch (another controller, a report of its state): bit 1 stays
    // only when it agrees with what this program sent.
    void TurnoutSeen(StateImage& image, uint32_t number, bool thrown) const;
    // This program's own command for a switch reached the station: shown as sent (bit 1 set).
    void TurnoutSet(StateImage& image, uint32_t number, bool thrown) const;
    // A whole group of 8 inputs, input j in bit 8-j.
    void SensorGroup(StateImage& image, uint32_t group, uint8_t inputs) const;
    // One input, 1-based over the whole bus.
    void SensorInput(StateImage& image, uint32_t input, bool on) const;
    // A locomotive as the station has it: speed -127..+127 (sign the direction), and the
    // function bits the mask covers (bit 0 light, bits 1..4 F1..F4); others stay.
    void Loco(StateImage& image, uint32_t address, int32_t speed, uint32_t functions,
              uint32_t mask = 0x1F) const;
    void LocoSpeed(StateImage& image, uint32_t address, int32_t speed) const;
    // The station has told its state of the locomotive, though nothing in it is new.
    void LocoRead(StateImage& image, uint32_t address) const;

  private:
    ImageLimits limits_;
};

}  // namespace tamo
