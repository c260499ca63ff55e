// Turnout pulse steps in requests and in reports to the host.
#include "pulse_steps.h"

namespace tamo {

namespace {

constexpr uint64_t kOnTimeBits = 0xFFFFF;  // on-times up to 17 minutes

}  // namespace

void CarryStep(Request& request, const PulseStep& step) {
    request.target = step.number;
    // Bit 0 is the position, bits 1 to 20 the on-time, bits 32 and up the attempts. Thrown,
    // on-time 250 and 2 attempts give 0x2000001F5.
    request.value = (uint64_t{step.attempts} << 32) | ((step.onTime & kOnTimeBits) << 1) |
                    (step.thrown ? 1u : 0u);
    request.command = CommandOf(step);
    request.takenAt = step.takenAt;
}

PulseStep CarriedStep(const Request& request, PulseStep::Kind kind) {
    PulseStep step;
    // The request does not record whether it was an on or an off, so the caller has to know.
    step.kind = kind;
    step.number = request.target;
    step.thrown = (request.value & 1) != 0;
    step.onTime = (request.value >> 1) & kOnTimeBits;
    step.attempts = static_cast<uint32_t>(request.value >> 32);
    // The step's value is not among the packed bits; it comes back from the command that CarryStep
    // stored.
    step.value = request.command.value;
    step.takenAt = request.takenAt;
    return step;
}

void DropWaiting(TurnoutPulses& pulses, DriverHost& host) {
    for (const PulseStep& dropped : pulses.TakeWaiting()) host.ReportDropped(CommandOf(dropped));
}

void PowerOffDropping(TurnoutPulses& pulses, DriverHost& host) {
    for (const PulseStep& dropped : pulses.PowerOff()) host.ReportDropped(CommandOf(dropped));
}

BusyOutcome RetryBusy(TurnoutPulses& pulses, DriverHost& host, const PulseStep& step, Millis now,
                      Millis firstPause, uint32_t refusal) {
    // The station's queue is fuller than the pacing thought: slower, and the same message again.
    pulses.SlowDown(1, now);
    // Only an on is given up when the power is off; an off passes this test and is queued again,
    // since its output may still be on.
    if (step.kind == PulseStep::Kind::On && !pulses.Powered()) {
        pulses.Refused(step.number);
        host.ReportDropped(CommandOf(step));
        return BusyOutcome::Dropped;
    }
    // The pause counts from now, not from when the step was taken; false means the step was not
    // queued again, so the host hears of the refusal.
    if (pulses.Again(step, now + RetryPause(step, firstPause))) return BusyOutcome::Again;
    host.ReportRefusal(CommandOf(step), refusal);
    return BusyOutcome::Refused;
}

}  // namespace tamo
