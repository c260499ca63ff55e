// The terminal side of the console layer, used only by console.cpp: full-screen mode on the
// controlling terminal, output of changed cells, keys read and decoded.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

struct GridCell {
    uint8_t character;
    uint8_t attribute;
};

inline constexpr int kGridColumns = 80;
inline constexpr int kGridRows = 34;

// The columns [from, to) of a row that were changed since the last output; from >= to: none.
struct RowSpan {
    uint8_t from;
    uint8_t to;
};

// Rows of the controlling terminal as it is now; 0 when there is none.
uint16_t TerminalNativeRows();
// Takes the controlling terminal into full-screen mode; false, with nothing changed, when there
// is no controlling terminal or it cannot be set up.
bool TerminalEnter();
// Gives the terminal back as it was found. Safe to call when not in full-screen mode.
void TerminalLeave();
bool TerminalActive();
// Sends the cells that differ from what the terminal shows (all of them after a resize).
// changed: one span a row of where the grid changed since the last call, or nullptr when
// nothing changed; then only a resize is looked for. Never waits for the terminal: while it
// has not taken the screen sent before, the changes are kept and sent later.
void TerminalFlush(const GridCell* grid, const RowSpan* changed);
// Reads what the terminal sent and stores the decoded PC key bytes; waits up to waitMs for
// input (-1: until a key or a signal). Returns the number of bytes stored.
size_t TerminalCollectKeys(uint8_t* into, size_t capacity, int waitMs);
// Sleeps while watching the keyboard, so that the key check after the sleep costs no look of
// its own. Ends early when stop becomes nonzero (a caught signal). False when there is no
// terminal to watch; the caller sleeps by itself then.
bool TerminalSleep(uint32_t milliseconds, const volatile sig_atomic_t& stop);
// The idle sleep: ends when key bytes come, wakeDescriptor (if not below 0) becomes readable
// (it is read then, to clear it), stop becomes nonzero, or the milliseconds have passed.
// Output the terminal did not take yet goes on to it meanwhile. False when there is no
// terminal to watch.
bool TerminalIdleSleep(uint32_t milliseconds, int wakeDescriptor,
                       const volatile sig_atomic_t& stop);
// True once the terminal's input ended (the line hung up); no more input is looked for then.
bool TerminalHungUp();
// The bell; never blocks.
void TerminalBell(uint32_t frequency, uint32_t duration);
