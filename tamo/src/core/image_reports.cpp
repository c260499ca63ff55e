// Reports into the state image, range-checked.
#include "image_reports.h"

#include <algorithm>

#include "tamo.h"

namespace tamo {

// Both bits are cleared first, so at most one is set afterwards; Go leaves neither, and the other
// state bits stay.
void ImageReports::Track(StateImage& image, TrackState state) const {
    image.state &= ~(TAMO_STATE_STOPPED | TAMO_STATE_HALTED);
    if (state == TrackState::Stop) image.state |= TAMO_STATE_STOPPED;
    if (state == TrackState::Halt) image.state |= TAMO_STATE_HALTED;
}

void ImageReports::TurnoutSeen(StateImage& image, uint32_t number, bool thrown) const {
    if (number == 0 || number > limits_.turnouts) return;
    image.ReportTurnout(number, thrown);
}

void ImageReports::TurnoutSet(StateImage& image, uint32_t number, bool thrown) const {
    if (number == 0 || number > std::min(limits_.turnouts, kMaxTurnouts)) return;
    // Overwrites the whole entry, whatever it held: 3 for thrown, 2 otherwise.
    image.turnouts[number] = static_cast<uint8_t>(2 | (thrown ? 1 : 0));
}

void ImageReports::SensorGroup(StateImage& image, uint32_t group, uint8_t inputs) const {
    // Only whole groups count: a limit of 20 inputs gives 2 groups, so a report for group 3 is
    // dropped.
    uint32_t groups = std::min(limits_.sensorInputs, kMaxSensorInputs) / 8;
    if (group == 0 || group > groups) return;
    image.sensorGroups[group] = inputs;
}

void ImageReports::SensorInput(StateImage& image, uint32_t input, bool on) const {
    if (input == 0 || input > limits_.sensorInputs) return;
    image.ReportInput(input, on);
}

void ImageReports::Loco(StateImage& image, uint32_t address, int32_t speed, uint32_t functions,
                        uint32_t mask) const {
    // Address 0 passes, unlike switch or input 0. The smaller bound applies, so limits set wider
    // than kMaxLocoAddress do not widen the range.
    if (address > std::min(limits_.locoAddress, kMaxLocoAddress)) return;
    LocoImage& loco = image.locos[address];
    loco.speed = std::clamp(speed, -127, 127);
    // Only masked bits change: 0x25 with functions 0x02 and mask 0x1F becomes 0x22.
    loco.functions = (loco.functions & ~mask) | (functions & mask);
    image.locoRead[address] = 1;
}

// Leaves the function bits as they were, yet marks the locomotive as read.
void ImageReports::LocoSpeed(StateImage& image, uint32_t address, int32_t speed) const {
    if (address > std::min(limits_.locoAddress, kMaxLocoAddress)) return;
    image.locos[address].speed = std::clamp(speed, -127, 127);
    image.locoRead[address] = 1;
}

void ImageReports::LocoRead(StateImage& image, uint32_t address) const {
    if (address > std::min(limits_.locoAddress, kMaxLocoAddress)) return;
    image.locoRead[address] = 1;
}

}  // namespace tamo
