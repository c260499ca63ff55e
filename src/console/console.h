// The console operations the program draws and reads keys with: a PC text console of 80
// columns over a grid of cells (character byte in code page 437, attribute byte), on video
// handle 0. Results are returned as on the PC console; the program tests only the key ones.
#pragma once

#include <cstdint>

inline constexpr uint16_t kScreenColumns = 80;
inline constexpr uint16_t kScreenRows = 34;

// Mode record (34 bytes on the PC console); the program uses col, row, hres and vres.
struct VioModeInfo {
    uint16_t cb;  // length of the record, set by the caller
    uint8_t fbType;
    uint8_t color;
    uint16_t col;
    uint16_t row;
    uint16_t hres;
    uint16_t vres;
    uint8_t reserved[22];
};

// Font record (14 bytes on the PC console).
struct VioFontInfo {
    uint16_t cb;
    uint16_t type;  // 0 current font, 1 ROM font
    uint16_t cxCell;
    uint16_t cyCell;
    const void* pbData;
    uint16_t cbData;
};

// Cursor record; attr 0xFFFF hides the cursor, 0 shows it.
struct VioCursorInfo {
    uint16_t yStart;
    uint16_t cEnd;
    uint16_t cx;
    uint16_t attr;
};

// cells: pairs of character and attribute; length in bytes.
uint16_t VioWrtCellStr(const uint8_t* cells, uint16_t length, uint16_t row, uint16_t column,
                       uint16_t handle = 0);
uint16_t VioWrtCharStr(const char* text, uint16_t length, uint16_t row, uint16_t column,
                       uint16_t handle = 0);
uint16_t VioWrtCharStrAtt(const char* text, uint16_t length, uint16_t row, uint16_t column,
                          const uint8_t* attribute, uint16_t handle = 0);
uint16_t VioWrtNCell(const uint8_t* cell, uint16_t count, uint16_t row, uint16_t column,
                     uint16_t handle = 0);
uint16_t VioWrtNAttr(const uint8_t* attribute, uint16_t count, uint16_t row, uint16_t column,
                     uint16_t handle = 0);
uint16_t VioScrollUp(uint16_t topRow, uint16_t leftColumn, uint16_t bottomRow, uint16_t rightColumn,
                     uint16_t lines, const uint8_t* cell, uint16_t handle = 0);
uint16_t VioSetCurPos(uint16_t row, uint16_t column, uint16_t handle = 0);
uint16_t VioGetMode(VioModeInfo* mode, uint16_t handle = 0);
uint16_t VioSetMode(VioModeInfo* mode, uint16_t handle = 0);
uint16_t VioGetFont(VioFontInfo* font, uint16_t handle = 0);
uint16_t VioSetFont(VioFontInfo* font, uint16_t handle = 0);
uint16_t VioGetCurType(VioCursorInfo* cursor, uint16_t handle = 0);
uint16_t VioSetCurType(VioCursorInfo* cursor, uint16_t handle = 0);

// Key-available: nonzero when a key waits; never waits. Sends the changed cells first.
int KbdKeyAvailable();
// Read-key: the next byte of keyboard input, waiting if there is none. An extended key comes
// as 0 followed, on the next read, by its scan code. A caught signal ends the wait with 0, and
// so does a console that gets no keys (no terminal, or the memory console's queue empty).
uint8_t KbdReadKey();

// A tone; never blocks the caller.
void DosBeep(uint32_t frequency, uint32_t duration);
// Sleeps; the changed cells go out first. A caught signal ends the sleep early.
void DosSleep(uint32_t milliseconds);
// The idle sleep of the main loop: the changed cells go out first, then it sleeps until a key
// comes, wakeDescriptor becomes readable (it is read then, which clears an eventfd such as the
// control library's change descriptor), a caught signal, or the milliseconds have passed,
// whichever is first. A wakeDescriptor below 0 is not watched. The memory console records the
// milliseconds and returns at once.
void DosIdleSleep(uint32_t milliseconds, int wakeDescriptor);

// Signals: SIGINT, SIGQUIT, SIGTERM and SIGHUP are recorded, not acted on. Returns the number
// of the first signal caught since the install, or 0.
void InstallSignalRecorder();
int CaughtSignal();
