// The straight sweep's message on the prompt row: it stays while the sweep's turnouts are
// still waiting to go out, with how many are left, and goes when the last has left (sent,
// dropped or refused). Keys keep working meanwhile.
#pragma once

#include <cstdint>

// True while a sweep's message is up, with its range.
extern bool sweepMessageUp;
extern uint32_t sweepFirst;
extern uint32_t sweepLast;

// A sweep of switches a to b begins: its message goes up now, before its switches are sent.
void BeginSweepMessage(uint32_t a, uint32_t b);
// From the idle pass: the count of what is left brought up to date, or the row erased once
// nothing waits. The switch-number prompt, while it shows, keeps the row; the message comes
// back after it.
void ShowSweepProgress();
inline bool SweepMessageUp() {
    return sweepMessageUp;
}
