// All the program's messages: code page 437 text, formatted as printf does, sent to standard
// output converted to the terminal's character set. Control bytes other than line break and
// tab are shown as their code page 437 glyphs, so text from outside cannot control the
// terminal.
#pragma once

#include <cstddef>
#include <cstdio>

int PrintMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void FlushMessages();

// The conversion PrintMessage uses, for a terminal of the given codeset (as nl_langinfo
// names it): writes whole characters only, as many as fit, and returns the bytes written.
size_t ConvertCp437Text(const char* text, size_t length, const char* codeset, char* out,
                        size_t outSize);
