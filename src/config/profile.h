// The profile file KORVAN.PRO in the current directory: read at start, written at the end.
#pragma once

// Reads the profile into the settings; returns the number of faults found (0 when the file
// is missing or correct).
int ReadProfile();
// Writes the settings in force; 0 when done, 1 when it failed (the old profile is kept).
int WriteProfile();
