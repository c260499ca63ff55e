// The program's parameters "[dev:p] [Txxx] [Cyyy]" and the help text.
#pragma once

// Reads the parameters into the settings; returns the number of errors (1 for help).
int ParseCommandLine(int count, char** parameters);
// Prints the command syntax text with the program name.
void PrintCommandSyntax();
