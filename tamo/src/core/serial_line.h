// Opening a serial device the careful way, and the few line controls the channel needs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver.h"
#include "transport.h"

namespace tamo {

// Opens path for the line settings: exclusive, non-blocking, raw. Returns the descriptor, or
// -1 with the errno of the step that failed in error (kOwnTerminalError for the terminal this
// program runs in).
int OpenSerialLine(const std::string& path, const LineSettings& line, int& error);

// The same, as the channel's transport: on close it gives the device back as it found it
// (its terminal settings, not exclusive), so a pseudo-terminal someone else uses recovers.
std::unique_ptr<Transport> OpenSerialTransport(const std::string& path, const LineSettings& line,
                                               int& error);

// Sets input and output rate through termios2/BOTHER (any rate, 16457 included). Returns 0 or
// an errno.
int SetCustomRate(int fd, uint32_t baud);

// Sets a rate on an open line: a standard one through termios, any other through termios2.
// Output still waiting goes at the old rate first. Returns 0 or an errno.
int SetStandardOrCustomRate(int fd, uint32_t baud);

// Reads back the output rate through termios2 (for tests and diagnostics); 0 on failure.
uint32_t ReadCustomRate(int fd);

}  // namespace tamo
