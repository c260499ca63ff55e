// The --trace FILE option, taken off the command line before the program's own parser reads
// the parameters.
#pragma once

// Removes "--trace FILE" (or "--trace=FILE") from argv and starts the line trace into FILE.
// Returns -1 to go on, else the exit status after a message (no file name, a file that
// cannot be written).
int TakeTraceOption(int& argc, char** argv);
