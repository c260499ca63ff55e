// Stand-in until the terminal backend lands: no controlling terminal is used.
#include "screen/console_terminal.h"

uint16_t TerminalNativeRows() { return 0; }
bool TerminalEnter() { return false; }
void TerminalLeave() {}
bool TerminalActive() { return false; }
void TerminalFlush(const GridCell*) {}
size_t TerminalCollectKeys(uint8_t*, size_t, int) { return 0; }
void TerminalBell(uint32_t, uint32_t) {}
