// korvan-station's trace commands: decode FILE and replay FILE.
#pragma once

// True when the command line asks for one of them.
bool IsTraceCommand(int argc, char** argv);
// Runs it; returns the exit status.
int RunTraceCommand(int argc, char** argv);
