// The profile file KORVAN.PRO in the current directory: read at start, written at the end.
#pragma once

#include <cstdint>

// Reads the profile into the settings; returns the number of faults found (0 when the file
// is missing or correct).
int ReadProfile();
// Writes the settings in force; 0 when done, 1 when it failed (the old profile is kept).
int WriteProfile();

// The line after the count of faults: where the profile is and how to start afresh.
void PrintProfileHint();

// The longest token the reader keeps; the rest of a longer token is skipped.
inline constexpr int kLongestProfileToken = 255;

// The beep and the pause after a faulty profile; DosBeep and DosSleep unless a test or the
// fuzzer puts recorders in their place.
extern void (*profileBeep)(uint32_t frequency, uint32_t duration);
extern void (*profileSleep)(uint32_t milliseconds);
