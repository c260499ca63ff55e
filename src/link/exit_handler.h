// The end of a run that started: console back, farewell and report, channels closed, profile
// written.
#pragma once

// Everything but ending the process.
void ShutDown();
// ShutDown, then ends the process with code as exit status.
[[noreturn]] void ExitHandler(int code);
