// All the program's messages: code page 437 text, formatted as printf does, sent to standard
// output converted to the terminal's character set. Control bytes other than line break and
// tab are shown as their code page 437 glyphs, so text from outside cannot control the
// terminal.
#pragma once

#include <cstdio>

int PrintMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void FlushMessages();
