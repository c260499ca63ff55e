// The P50X driver's polls: the station's state now and then, its events often, and the
// details an event answer asks for.
#include "p50x_driver.h"

namespace tamo::p50x {

void P50xDriver::StartPoll(Millis now) {
    nextPoll_ = now + options_.pollInterval;
    if (pollOutstanding_) return;  // the last one is still on its way
    pollOutstanding_ = true;
    if (now >= nextStatus_) {
        nextStatus_ = now + options_.statusInterval;
        Submit(kStatus, EncodeOpcode(kXStatus));
    }
    Submit(kEvent, EncodeOpcode(kXEvent));
}

void P50xDriver::HandleEvents(DriverHost& host, const Request& r, std::span<const uint8_t> a) {
    StateImage& image = host.Image();
    switch (r.kind) {
        case kEvent:
            pollOutstanding_ = false;
            AskEvents(a);
            return;
        case kEvtSen:
            for (const SensorEntry& e : DecodeSensorEvents(a)) {
                reports_.SensorGroup(image, 2 * e.module - 1, e.inputs1to8);
                reports_.SensorGroup(image, 2 * e.module, e.inputs9to16);
            }
            return;
        case kEvtLok:
            for (const LocoEvent& e : DecodeLocoEvents(a)) {
                if (e.address > kMaxLocoAddress) continue;  // beyond the records (and the image)
                LocoRecord& rec = locos_[e.address];
                rec.known = rec.functionsSent = true;
                rec.forward = e.forward;
                rec.light = e.light;
                rec.f1to8 = e.f1to8;
                rec.speed = e.speed;
                uint32_t functions = (e.light ? 1u : 0u) | static_cast<uint32_t>(e.f1to8 & 0x0F)
                                                               << 1;
                reports_.Loco(image, e.address, ProgramSpeed(e.speed, e.forward), functions);
            }
            return;
        default:
            for (const TurnoutEvent& e : DecodeTurnoutEvents(a))
                reports_.TurnoutSeen(image, e.number, !e.straight);
            return;
    }
}

// The details an event answer asks for go first, as Lok, Trnt, Sen, status.
void P50xDriver::AskEvents(std::span<const uint8_t> a) {
    EventFlags f = DecodeEvent(a);
    if ((f.byte1 & kEventPwOff) || (f.byte2 & (kEvent2Sts | kEvent2Hot)))
        Submit(kStatus, EncodeOpcode(kXStatus), 0, 0, true);
    if (f.byte1 & kEventSen) Submit(kEvtSen, EncodeOpcode(kXEvtSen), 0, 0, true);
    if (f.byte1 & kEventTrnt) Submit(kEvtTrn, EncodeOpcode(kXEvtTrn), 0, 0, true);
    if (f.byte1 & kEventLok) Submit(kEvtLok, EncodeOpcode(kXEvtLok), 0, 0, true);
}

}  // namespace tamo::p50x
