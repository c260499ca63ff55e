// The driver base and the check of a command against a protocol's limits row.
#include "driver_base.h"

#include "tamo.h"

namespace tamo {

namespace {

// A row with neither a highest address nor address 0 has no locomotives at all, so that is settled
// before the range. With lastLoco 99 and locoZero false, 1 to 99 pass while 0 and 100 give
// TAMO_E_RANGE.
uint32_t CheckLoco(const DriverLimits& l, const Command& c) {
    if (l.lastLoco == 0 && !l.locoZero) return TAMO_E_NOT_SUPPORTED;
    return c.target > l.lastLoco || (c.target == 0 && !l.locoZero) ? TAMO_E_RANGE : 0;
}

uint32_t CheckFunctions(const DriverLimits& l, const Command& c) {
    if (uint32_t status = CheckLoco(l, c); status != 0) return status;
    // The sign is tested before the cast, which would turn a negative value into high bits. With
    // functions 0x01, value 0x20 is out of range, while 0x03 is a valid request this protocol
    // cannot send.
    if (c.value < 0 || (static_cast<uint32_t>(c.value) & ~kAllFunctions) != 0) return TAMO_E_RANGE;
    return (static_cast<uint32_t>(c.value) & ~l.functions) != 0 ? TAMO_E_NOT_SUPPORTED : 0;
}

}  // namespace

uint32_t CheckLimits(const DriverLimits& l, const Command& c) {
    switch (c.kind) {
        case Command::Kind::Go:
        case Command::Kind::Stop:
            return 0;
        case Command::Kind::LocSpeed:
            if (uint32_t status = CheckLoco(l, c); status != 0) return status;
            return c.value < -127 || c.value > 127 ? TAMO_E_RANGE : 0;
        case Command::Kind::LocFunction:
            return CheckFunctions(l, c);
        case Command::Kind::Turnout:
            if (l.lastTurnout == 0) return TAMO_E_NOT_SUPPORTED;
            if (c.target == 0 || c.target > l.lastTurnout) return TAMO_E_RANGE;
            // An on-time of 0, the driver's default, passes whatever the bound is; a row whose
            // longestOnTime is 0 refuses every other on-time.
            return c.extra > l.longestOnTime ? TAMO_E_RANGE : 0;
        case Command::Kind::EnableSensorGroup:
            if (l.lastSensorGroup == 0) return TAMO_E_NOT_SUPPORTED;
            return c.target == 0 || c.target > l.lastSensorGroup ? TAMO_E_RANGE : 0;
    }
    return TAMO_E_NOT_SUPPORTED;  // a kind no protocol here knows
}

uint32_t DriverBase::Validate(const Command& command) const {
    uint32_t status = CheckLimits(limits_, command);
    // CheckState sees only commands that already fit the row, so an override need not check ranges
    // again.
    return status != 0 ? status : CheckState(command);
}

void DriverBase::Fail(uint32_t code, std::string text) {
    if (openState_ != OpenState::Pending) return;
    Become(OpenState::Failed, code, std::move(text));
}

void DriverBase::GiveUp(DriverHost& host, uint32_t code, std::string text) {
    if (openState_ != OpenState::Ready) return;
    Become(OpenState::Failed, code, std::move(text));
    host.ReportFailure(code);
}

// Both callers pass Failed, and OnFailed runs whatever the state is. The state, code and text are
// set first so that an override of OnFailed can read them.
void DriverBase::Become(OpenState state, uint32_t code, std::string text) {
    openState_ = state;
    failureCode_ = code;
    failureText_ = std::move(text);
    OnFailed();
}

void DriverBase::CountDropped(DriverHost& host, uint64_t droppedSoFar) {
    // The framer's total only grows, so the host gets the difference: totals of 5 and then 8
    // report 5 and then 3.
    if (droppedSoFar <= droppedCounted_) return;
    host.CountGarbage(static_cast<uint32_t>(droppedSoFar - droppedCounted_));
    droppedCounted_ = droppedSoFar;
}

}  // namespace tamo
