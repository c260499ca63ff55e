// The console operations over one grid of 80x34 cells. Three ways to run: headless (no
// terminal: the grid only, real sleeps, no keys), on the controlling terminal, and the memory
// console of the tests (keys queued by the test, sounds and sleeps recorded, never slept).
#include "console/console.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "console/console_memory.h"
#include "console/console_terminal.h"

namespace {

enum class Backend { kHeadless, kTerminal, kMemory };

constexpr int kCellCount = kGridColumns * kGridRows;
constexpr uint16_t kHeadlessRows = 25;  // a PC's text mode when there is no terminal to ask
constexpr uint16_t kNativeHres = 720;   // the 9x16 VGA text font
constexpr uint16_t kNativeCellHeight = 16;

Backend backend = Backend::kHeadless;
GridCell grid[kCellCount];
bool gridInitialised = false;
// Where the grid changed since the last output. A write of what a cell already holds is no
// change: the main loop redraws the same fields on every idle pass.
RowSpan changedSpans[kGridRows] = {};
bool gridChanged = false;
uint16_t cursorRowPosition = 0;
uint16_t cursorColumnPosition = 0;

// The mode the console is in, and the one it was in before the 34-row mode was set.
VioModeInfo currentMode = {};
VioModeInfo nativeMode = {};
bool fullScreen = false;
bool modesKnown = false;

VioFontInfo currentFont = {14, 1, 8, 16, nullptr, 0};
VioCursorInfo currentCursor = {14, 15, 1, 0};

// Keys decoded but not yet read, as PC key bytes.
constexpr size_t kKeyCapacity = 512;
uint8_t keys[kKeyCapacity];
size_t keyHead = 0;
size_t keyCount = 0;

template <typename T, size_t N>
struct Record {
    T items[N];
    size_t head = 0;
    size_t count = 0;
    void Add(const T& item) {
        items[(head + count) % N] = item;
        if (count < N) {
            ++count;
        } else {
            head = (head + 1) % N;
        }
    }
    size_t Take(T* into, size_t capacity) {
        size_t n = 0;
        while (count > 0 && n < capacity) {
            into[n++] = items[head];
            head = (head + 1) % N;
            --count;
        }
        count = 0;
        head = 0;
        return n;
    }
};

Record<MemorySound, 256> sounds;
Record<uint32_t, 256> sleeps;
Record<uint32_t, 256> idleSleeps;

volatile sig_atomic_t caughtSignal = 0;

bool operator==(const GridCell& a, const GridCell& b) {
    return a.character == b.character && a.attribute == b.attribute;
}

void NoChanges() {
    for (RowSpan& span : changedSpans) span = RowSpan{kGridColumns, 0};
    gridChanged = false;
}

void MarkChanged(size_t offset) {
    RowSpan& span = changedSpans[offset / kGridColumns];
    const auto column = static_cast<uint8_t>(offset % kGridColumns);
    if (column < span.from) span.from = column;
    if (column + 1 > span.to) span.to = static_cast<uint8_t>(column + 1);
    gridChanged = true;
}

// Stores a cell, noting it only when it differs from what is there.
void Store(size_t offset, const GridCell& cell) {
    GridCell& g = grid[offset];
    if (g == cell) return;
    g = cell;
    MarkChanged(offset);
}

void FillGrid(const GridCell& cell) {
    for (GridCell& g : grid) g = cell;
    for (RowSpan& span : changedSpans) span = RowSpan{0, kGridColumns};
    gridChanged = true;
}

void EnsureGrid() {
    if (!gridInitialised) {
        FillGrid(GridCell{' ', 0x07});
        gridInitialised = true;
    }
}

VioModeInfo MakeMode(uint16_t rows, uint16_t hres, uint16_t vres) {
    VioModeInfo mode = {};
    mode.cb = sizeof(VioModeInfo);
    mode.fbType = 1;  // text mode, colour
    mode.color = 4;   // 16 colours
    mode.col = kScreenColumns;
    mode.row = rows;
    mode.hres = hres;
    mode.vres = vres;
    return mode;
}

VioModeInfo NativeModeOfRows(uint16_t rows) {
    return MakeMode(rows, kNativeHres, static_cast<uint16_t>(rows * kNativeCellHeight));
}

void EnsureModes() {
    if (modesKnown) return;
    uint16_t rows = kHeadlessRows;
    if (backend != Backend::kMemory) {
        if (const uint16_t terminalRows = TerminalNativeRows(); terminalRows != 0)
            rows = terminalRows;
    }
    currentMode = NativeModeOfRows(rows);
    nativeMode = currentMode;
    modesKnown = true;
}

bool SameMode(const VioModeInfo& a, const VioModeInfo& b) {
    return a.col == b.col && a.row == b.row && a.hres == b.hres && a.vres == b.vres;
}

// Cells from a linear offset, as on PC video memory; clipped at the end of the grid.
int Offset(uint16_t row, uint16_t column) {
    if (row >= kGridRows || column >= kGridColumns) return -1;
    return row * kGridColumns + column;
}

size_t Clip(int offset, size_t count) {
    if (offset < 0) return 0;
    const size_t room = static_cast<size_t>(kCellCount - offset);
    return count < room ? count : room;
}

extern "C" void RecordSignal(int signal) {
    if (caughtSignal == 0) caughtSignal = signal;
}

void CollectKeys(int waitMs) {
    if (backend != Backend::kTerminal || keyCount >= kKeyCapacity - 2) return;
    uint8_t bytes[64];
    const size_t room = kKeyCapacity - keyCount;
    const size_t n = TerminalCollectKeys(bytes, room < sizeof bytes ? room : sizeof bytes, waitMs);
    for (size_t i = 0; i < n; ++i) {
        keys[(keyHead + keyCount) % kKeyCapacity] = bytes[i];
        ++keyCount;
    }
    // A terminal that went away ends the run as a hang-up would, even when no SIGHUP came
    // (its session leader may ignore it); otherwise the program would run on unseen.
    if (TerminalHungUp()) RecordSignal(SIGHUP);
}

// The moments the changed cells go out: a key check, a key wait, a sleep.
void Flush() {
    if (backend != Backend::kTerminal) return;
    TerminalFlush(grid, gridChanged ? changedSpans : nullptr);
    NoChanges();
}

// Without a terminal only the descriptor and the time end the idle sleep.
void HeadlessIdleSleep(uint32_t milliseconds, int wakeDescriptor) {
    pollfd p = {wakeDescriptor, POLLIN, 0};
    const int timeout = static_cast<int>(milliseconds);
    // A signal ends the poll with EINTR, so the main loop sees it at once.
    if (poll(wakeDescriptor >= 0 ? &p : nullptr, wakeDescriptor >= 0 ? 1 : 0, timeout) > 0 &&
        (p.revents & POLLIN)) {
        uint64_t count = 0;
        ssize_t n = read(wakeDescriptor, &count, sizeof count);
        (void)n;
    }
}

}  // namespace

uint16_t VioWrtCellStr(const uint8_t* cells, uint16_t length, uint16_t row, uint16_t column,
                       uint16_t) {
    EnsureGrid();
    const int offset = Offset(row, column);
    const size_t n = Clip(offset, length / 2u);
    // The usual case, a row drawn again as it is, settled in one compare.
    static_assert(sizeof(GridCell) == 2);
    if (n == 0 || std::memcmp(grid + offset, cells, 2 * n) == 0) return 0;
    for (size_t i = 0; i < n; ++i) Store(offset + i, GridCell{cells[2 * i], cells[2 * i + 1]});
    return 0;
}

uint16_t VioWrtCharStr(const char* text, uint16_t length, uint16_t row, uint16_t column, uint16_t) {
    EnsureGrid();
    const int offset = Offset(row, column);
    const size_t n = Clip(offset, length);
    for (size_t i = 0; i < n; ++i) {
        Store(offset + i, GridCell{static_cast<uint8_t>(text[i]), grid[offset + i].attribute});
    }
    return 0;
}

uint16_t VioWrtCharStrAtt(const char* text, uint16_t length, uint16_t row, uint16_t column,
                          const uint8_t* attribute, uint16_t) {
    EnsureGrid();
    const int offset = Offset(row, column);
    const size_t n = Clip(offset, length);
    for (size_t i = 0; i < n; ++i) {
        Store(offset + i, GridCell{static_cast<uint8_t>(text[i]), *attribute});
    }
    return 0;
}

uint16_t VioWrtNCell(const uint8_t* cell, uint16_t count, uint16_t row, uint16_t column, uint16_t) {
    EnsureGrid();
    const int offset = Offset(row, column);
    const size_t n = Clip(offset, count);
    for (size_t i = 0; i < n; ++i) Store(offset + i, GridCell{cell[0], cell[1]});
    return 0;
}

uint16_t VioWrtNAttr(const uint8_t* attribute, uint16_t count, uint16_t row, uint16_t column,
                     uint16_t) {
    EnsureGrid();
    const int offset = Offset(row, column);
    const size_t n = Clip(offset, count);
    for (size_t i = 0; i < n; ++i) {
        Store(offset + i, GridCell{grid[offset + i].character, *attribute});
    }
    return 0;
}

uint16_t VioScrollUp(uint16_t topRow, uint16_t leftColumn, uint16_t bottomRow, uint16_t rightColumn,
                     uint16_t lines, const uint8_t* cell, uint16_t) {
    EnsureGrid();
    if (bottomRow >= kGridRows) bottomRow = kGridRows - 1;
    if (rightColumn >= kGridColumns) rightColumn = kGridColumns - 1;
    if (topRow > bottomRow || leftColumn > rightColumn) return 0;
    const int height = bottomRow - topRow + 1;
    const int shift = lines < height ? lines : height;
    const GridCell fill{cell[0], cell[1]};
    for (int r = topRow; r <= bottomRow; ++r) {
        const int from = r + shift;
        for (int c = leftColumn; c <= rightColumn; ++c) {
            Store(r * kGridColumns + c, from <= bottomRow ? grid[from * kGridColumns + c] : fill);
        }
    }
    return 0;
}

uint16_t VioSetCurPos(uint16_t row, uint16_t column, uint16_t) {
    cursorRowPosition = row;
    cursorColumnPosition = column;
    return 0;
}

uint16_t VioGetMode(VioModeInfo* mode, uint16_t) {
    EnsureModes();
    const uint16_t cb = mode->cb;
    *mode = currentMode;
    mode->cb = cb;
    return 0;
}

// The 34-row mode takes the terminal into full-screen mode; the mode reported before it (or
// any mode of other rows) gives the terminal back.
uint16_t VioSetMode(VioModeInfo* mode, uint16_t) {
    EnsureModes();
    EnsureGrid();
    const bool wantsFullScreen = mode->row == kScreenRows && !SameMode(*mode, nativeMode);
    if (wantsFullScreen) {
        if (!fullScreen) {
            nativeMode = currentMode;
            if (backend == Backend::kHeadless && TerminalEnter()) backend = Backend::kTerminal;
            fullScreen = true;
        }
        currentMode = MakeMode(kScreenRows, mode->hres, mode->vres);
        Flush();
    } else {
        if (fullScreen && backend == Backend::kTerminal) {
            TerminalLeave();
            backend = Backend::kHeadless;
            keyCount = 0;
        }
        fullScreen = false;
        currentMode = MakeMode(mode->row, mode->hres, mode->vres);
    }
    return 0;
}

uint16_t VioGetFont(VioFontInfo* font, uint16_t) {
    const uint16_t cb = font->cb;
    font->type = currentFont.type;
    font->cxCell = currentFont.cxCell;
    font->cyCell = currentFont.cyCell;
    font->pbData = nullptr;
    font->cbData = 0;
    font->cb = cb;
    return 0;
}

uint16_t VioSetFont(VioFontInfo* font, uint16_t) {
    currentFont.type = font->type;
    currentFont.cxCell = font->cxCell;
    currentFont.cyCell = font->cyCell;
    return 0;
}

// The terminal's cursor stays hidden while the grid is up; the record is kept for the caller.
uint16_t VioGetCurType(VioCursorInfo* cursor, uint16_t) {
    *cursor = currentCursor;
    return 0;
}

uint16_t VioSetCurType(VioCursorInfo* cursor, uint16_t) {
    currentCursor = *cursor;
    return 0;
}

int KbdKeyAvailable() {
    Flush();
    CollectKeys(0);
    return keyCount > 0 ? 1 : 0;
}

// Waits for a key. A caught signal ends the wait with 0, and so does a console on which keys
// never come (headless, or the memory console with its queue empty).
uint8_t KbdReadKey() {
    while (keyCount == 0) {
        if (backend != Backend::kTerminal || caughtSignal != 0) return 0;
        // The terminal wait comes back every so often, so a resize is redrawn meanwhile.
        Flush();
        CollectKeys(-1);
    }
    const uint8_t key = keys[keyHead];
    keyHead = (keyHead + 1) % kKeyCapacity;
    --keyCount;
    return key;
}

void DosBeep(uint32_t frequency, uint32_t duration) {
    sounds.Add(MemorySound{frequency, duration});
    if (backend == Backend::kTerminal) TerminalBell(frequency, duration);
}

void DosSleep(uint32_t milliseconds) {
    Flush();
    if (backend == Backend::kMemory) {
        sleeps.Add(milliseconds);
        return;
    }
    if (backend == Backend::kTerminal && TerminalSleep(milliseconds, caughtSignal)) return;
    timespec rest{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal ends the sleep early so the main loop sees it at once.
    while (nanosleep(&rest, &rest) != 0 && caughtSignal == 0) {
    }
}

void DosIdleSleep(uint32_t milliseconds, int wakeDescriptor) {
    Flush();
    if (backend == Backend::kMemory) {
        idleSleeps.Add(milliseconds);
        return;
    }
    if (caughtSignal != 0) return;
    // Keys read during the sleep are decoded by the key check that follows it.
    if (backend == Backend::kTerminal &&
        TerminalIdleSleep(milliseconds, wakeDescriptor, caughtSignal))
        return;
    HeadlessIdleSleep(milliseconds, wakeDescriptor);
}

void InstallSignalRecorder() {
    caughtSignal = 0;
    struct sigaction action = {};
    action.sa_handler = RecordSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a signal must end a wait for a key or a sleep.
    action.sa_flags = 0;
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int CaughtSignal() {
    return caughtSignal;
}

void UseMemoryConsole(uint16_t rows) {
    if (backend == Backend::kTerminal) TerminalLeave();
    backend = Backend::kMemory;
    FillGrid(GridCell{' ', 0x07});
    NoChanges();
    gridInitialised = true;
    cursorRowPosition = 0;
    cursorColumnPosition = 0;
    keyHead = 0;
    keyCount = 0;
    sounds = {};
    sleeps = {};
    idleSleeps = {};
    nativeMode = NativeModeOfRows(rows);
    currentMode = nativeMode;
    fullScreen = false;
    modesKnown = true;
    currentFont = {14, 1, 8, 16, nullptr, 0};
    currentCursor = {14, 15, 1, 0};
}

uint8_t MemoryCellCharacter(uint16_t row, uint16_t column) {
    EnsureGrid();
    const int offset = Offset(row, column);
    return offset < 0 ? 0 : grid[offset].character;
}

uint8_t MemoryCellAttribute(uint16_t row, uint16_t column) {
    EnsureGrid();
    const int offset = Offset(row, column);
    return offset < 0 ? 0 : grid[offset].attribute;
}

void MemoryQueueKeys(const uint8_t* bytes, size_t count) {
    if (backend != Backend::kMemory) UseMemoryConsole();
    for (size_t i = 0; i < count && keyCount < kKeyCapacity; ++i) {
        keys[(keyHead + keyCount) % kKeyCapacity] = bytes[i];
        ++keyCount;
    }
}

size_t MemoryPendingKeys() {
    return keyCount;
}

size_t MemoryTakeSounds(MemorySound* into, size_t capacity) {
    return sounds.Take(into, capacity);
}

size_t MemoryTakeSleeps(uint32_t* into, size_t capacity) {
    return sleeps.Take(into, capacity);
}

size_t MemoryTakeIdleSleeps(uint32_t* into, size_t capacity) {
    return idleSleeps.Take(into, capacity);
}

bool MemoryFullScreen() {
    return fullScreen;
}

size_t MemoryTakeChangedRows(MemoryRowChange* into, size_t capacity) {
    size_t n = 0;
    for (int r = 0; r < kGridRows && n < capacity; ++r) {
        const RowSpan span = changedSpans[r];
        if (span.from < span.to) {
            into[n++] = MemoryRowChange{static_cast<uint16_t>(r), span.from, span.to};
        }
    }
    NoChanges();
    return n;
}

uint16_t MemoryCursorRow() {
    return cursorRowPosition;
}
uint16_t MemoryCursorColumn() {
    return cursorColumnPosition;
}
