// Refusals that come after a control's call returned (the station refused, the library gave
// up): each is shown in the state field when it comes, once.
#pragma once

#include <cstdint>

// The serial number of the newest refusal shown, per channel (0: none yet).
extern uint32_t commandRefusalShown;
extern uint32_t feedbackRefusalShown;

// From the idle pass: the newest refusal of the command channel (and of a feedback channel of
// its own) that has not been shown yet goes to ShowError.
void ShowRefusals();
// After the end report: the switches whose outputs may still be on at the station, in one
// line; nothing when there are none.
void ReportOutputsLeftOn();
