// The memory console for tests: select it, read the cell grid back, feed keys, and see which
// sounds and sleeps the program asked for. Nothing is drawn and nothing really sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Selects the memory console and resets it: every cell a blank in 0x07, the cursor at 0,0,
// the key queue, the sounds and the sleeps empty, the console in its own mode of `rows` rows
// (as a terminal of that size before start-up sets the 34-row mode).
void UseMemoryConsole(uint16_t rows = 34);
// True between setting the 34-row mode and setting the saved mode back.
bool MemoryFullScreen();

// The character and the attribute of a cell; 0 outside the grid.
uint8_t MemoryCellCharacter(uint16_t row, uint16_t column);
uint8_t MemoryCellAttribute(uint16_t row, uint16_t column);

// Queues key bytes: a normal key as its byte, an extended key as 0 then its scan code.
void MemoryQueueKeys(const uint8_t* bytes, size_t count);
size_t MemoryPendingKeys();

// Sounds and sleeps since the last take (the oldest are dropped beyond 256 of each).
struct MemorySound {
    uint32_t frequency;
    uint32_t duration;
};
size_t MemoryTakeSounds(MemorySound* into, size_t capacity);
size_t MemoryTakeSleeps(uint32_t* into, size_t capacity);
// The idle sleeps (DosIdleSleep) since the last take: their milliseconds, kept apart from the
// sleeps above.
size_t MemoryTakeIdleSleeps(uint32_t* into, size_t capacity);

// The rows the grid changed in since the last take (or since the console was selected), each
// with its changed columns [from, to); writes of what the cells already held are no change.
struct MemoryRowChange {
    uint16_t row;
    uint16_t from;
    uint16_t to;
    bool operator==(const MemoryRowChange&) const = default;
};
size_t MemoryTakeChangedRows(MemoryRowChange* into, size_t capacity);

// Where VioSetCurPos put the cursor, and the cursor record last set.
uint16_t MemoryCursorRow();
uint16_t MemoryCursorColumn();

// Conveniences for tests, built on the calls above.
inline void MemoryQueueKeys(std::initializer_list<uint8_t> bytes) {
    MemoryQueueKeys(bytes.begin(), bytes.size());
}

// Characters of a row from a column, as bytes of code page 437.
inline std::string MemoryRowText(uint16_t row, uint16_t column = 0, uint16_t length = 80) {
    std::string text;
    for (uint16_t c = column; c < column + length && c < 80; ++c) {
        text.push_back(static_cast<char>(MemoryCellCharacter(row, c)));
    }
    return text;
}

inline std::vector<uint8_t> MemoryRowAttributes(uint16_t row, uint16_t column = 0,
                                                uint16_t length = 80) {
    std::vector<uint8_t> attributes;
    for (uint16_t c = column; c < column + length && c < 80; ++c) {
        attributes.push_back(MemoryCellAttribute(row, c));
    }
    return attributes;
}

inline std::vector<std::pair<uint32_t, uint32_t>> MemoryTakeSounds() {
    MemorySound sounds[256];
    const size_t n = MemoryTakeSounds(sounds, 256);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (size_t i = 0; i < n; ++i) out.emplace_back(sounds[i].frequency, sounds[i].duration);
    return out;
}

inline std::vector<MemoryRowChange> MemoryTakeChangedRows() {
    MemoryRowChange changes[34];
    const size_t n = MemoryTakeChangedRows(changes, 34);
    return std::vector<MemoryRowChange>(changes, changes + n);
}

inline std::vector<uint32_t> MemoryTakeSleeps() {
    uint32_t sleeps[256];
    const size_t n = MemoryTakeSleeps(sleeps, 256);
    return std::vector<uint32_t>(sleeps, sleeps + n);
}

inline std::vector<uint32_t> MemoryTakeIdleSleeps() {
    uint32_t sleeps[256];
    const size_t n = MemoryTakeIdleSleeps(sleeps, 256);
    return std::vector<uint32_t>(sleeps, sleeps + n);
}
