// How a driver carries the steps of its turnout pulses: in a request of the exchange (so the
// answer finds its step again), and to the host when the station does not take them.
#pragma once

#include <cstdint>

#include "driver.h"
#include "exchange.h"
#include "turnout_pulses.h"

namespace tamo {

// Puts step into request: its target the switch, its command the one taken (for a report of
// its refusal), when it was taken, and in its value the position, on-time and sends so far.
void CarryStep(Request& request, const PulseStep& step);
// The step a request carries; kind says which message it was, on or off.
PulseStep CarriedStep(const Request& request, PulseStep::Kind kind);

// The ons not yet sent are dropped, each reported (purged, its image put back): what the close
// does when its time runs short.
void DropWaiting(TurnoutPulses& pulses, DriverHost& host);
// The track power goes off (Stop): the ons not yet sent are dropped and reported; the outputs
// that may be on keep their offs for the Go.
void PowerOffDropping(TurnoutPulses& pulses, DriverHost& host);

enum class BusyOutcome : uint8_t { Again, Dropped, Refused };
// The station did not take the step for now (busy, its queue full): the pacing gets slower and
// the step goes again after firstPause (growing for an on). An on not taken before the power
// went off is dropped like the others not on the wire then; an on past its resends or its
// stale bound is refused with refusal (its image put back). An off always goes again.
BusyOutcome RetryBusy(TurnoutPulses& pulses, DriverHost& host, const PulseStep& step, Millis now,
                      Millis firstPause, uint32_t refusal);

}  // namespace tamo
