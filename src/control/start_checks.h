// What main looks at before anything is opened: a request for the version, and whether there
// is a terminal to take the keys.
#pragma once

// True when the only parameter, or the first, is --version.
bool IsVersionRequest(int count, char** parameters);
// The program's version and the protocols the control library drives, one line each.
void PrintVersion();

// True when the process has a controlling terminal (the screen and the keys go there).
bool HaveControllingTerminal();
// The line that says why the program does not start without one.
void PrintNoTerminal();

// The exit status when there is no controlling terminal.
inline constexpr int kNoTerminalStatus = 100;

// The console's signal recorder for the interrupt, quit, terminate and hang-up signals, each
// of which also cancels an open in progress.
void InstallStartSignals();
