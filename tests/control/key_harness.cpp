// The program's global state at a known start, on the memory console and the recording fake.
#include "key_harness.h"

#include <cstring>

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console.h"
#include "console/console_memory.h"
#include "control/handle_key.h"
#include "control/sweep_message.h"
#include "link/refusal_watch.h"
#include "screen/panel_state.h"
#include "screen/screen_layout.h"

namespace key_harness {

// Puts the program's globals, the fake library and the memory console back to a start state, then
// lets tests queue keys, run them through HandleKey and read back sounds and cells. The state is
// global, so a test calls ResetProgram first or inherits what the previous one left.
void ResetProgram() {
    UseMemoryConsole();
    fake_tamo::Reset();
    settings = DefaultSettings();
    std::memset(switchState, 0, sizeof switchState);
    std::memset(sensorGroupState, 0, sizeof sensorGroupState);
    highlightedSwitch = 1;
    commandChannel = feedbackChannel = 1;
    startTime = stopTime = 0;
    selectNumber = 0;
    endRequested = false;
    sweepMessageUp = false;
    commandRefusalShown = feedbackRefusalShown = 0;
    EndErrorHold();
    BuildScreen();
    // Results are dropped on purpose: taking empties the records, and doing it after BuildScreen
    // keeps set-up activity out of what a test later counts.
    fake_tamo::TakeCalls();
    MemoryTakeSounds();
    MemoryTakeSleeps();
    MemoryTakeIdleSleeps();
}

void QueueKeys(std::initializer_list<uint8_t> bytes) {
    MemoryQueueKeys(bytes);
}

bool HandleQueuedKeys() {
    // HandleKey stands left of the ||, so it still runs once ended is true: the queue is drained,
    // and a later false cannot undo a confirmed end.
    bool ended = false;
    while (KbdKeyAvailable()) ended = HandleKey() || ended;
    return ended;
}

std::vector<std::pair<uint32_t, uint32_t>> TakeSounds() {
    return MemoryTakeSounds();
}

std::string RowText(uint16_t row, uint16_t column, uint16_t length) {
    return MemoryRowText(row, column, length);
}

uint8_t AttributeAt(uint16_t row, uint16_t column) {
    return MemoryCellAttribute(row, column);
}

}  // namespace key_harness
