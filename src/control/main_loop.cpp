// The main loop on the program's only thread; nothing else paces it.
#include "control/main_loop.h"

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console.h"
#include "control/handle_key.h"
#include "control/sweep_message.h"
#include "link/refusal_watch.h"
#include "screen/decoder_panel.h"
#include "screen/feedback_panel.h"
#include "screen/panel_state.h"
#include "screen/screen_layout.h"
#include "screen/switch_panel.h"
#include "tamo.h"

uint32_t lastSecond = 0;
int changeDescriptor = -1;

namespace {

// The idle sleep ends on the next whole second of the library clock, so the clock moves on
// time; nothing else needs a wake-up by time. Everything else that changes the screen ends the
// sleep by itself: a key, a change in a channel's image (the change descriptor), a signal, the
// end of a held error number.
constexpr uint32_t kClockStepMs = 1000;

uint32_t IdleSleepBound(uint32_t nowMs) {
    const uint32_t toSecond = kClockStepMs - nowMs % kClockStepMs;
    const uint32_t toHoldEnd = ErrorHoldLeft(nowMs);
    // A hold that is due ends at the next pass; 1 ms keeps the loop from spinning meanwhile.
    if (toHoldEnd < toSecond) return toHoldEnd > 0 ? toHoldEnd : 1;
    return toSecond;
}

// The state arrays bound the numbers that can be polled.
uint32_t Capped(uint32_t number, uint32_t highest) {
    return number < highest ? number : highest;
}

void PollSwitches() {
    if (settings.firstSwitch > settings.lastSwitch) return;
    const uint32_t last = Capped(settings.lastSwitch, kMaxSwitchNumber);
    for (uint32_t s = settings.firstSwitch; s <= last; ++s) {
        const uint32_t v = TamoQueryTurnout(commandChannel, s);
        if (v != switchState[s]) {
            switchState[s] = static_cast<uint8_t>(v);
            ShowSwitch(s);
        }
    }
}

void PollSensorGroups() {
    if (settings.lastSensorGroup == 0 || settings.firstSensorGroup > settings.lastSensorGroup)
        return;
    const uint32_t last = Capped(settings.lastSensorGroup, kMaxSensorGroupNumber);
    for (uint32_t g = settings.firstSensorGroup; g <= last; ++g) {
        const uint8_t old = sensorGroupState[g];
        const uint8_t v = static_cast<uint8_t>(TamoQuerySensorGroup(feedbackChannel, g));
        sensorGroupState[g] = v;
        if (v != old) ShowFeedback(g);
    }
}

}  // namespace

void IdlePass() {
    ShowState();
    ShowRefusals();
    ShowSweepProgress();
    const uint32_t nowMs = TamoQueryTime();
    const uint32_t now = nowMs / 1000;
    if (now > lastSecond) {
        lastSecond = now;
        ShowClock(now);
    }
    ShowDecoders();
    PollSwitches();
    PollSensorGroups();
    DosIdleSleep(IdleSleepBound(nowMs), changeDescriptor);
}

int RunMainLoop() {
    changeDescriptor = TamoQueryChangeDescriptor();
    for (;;) {
        // A caught signal ends the run at the next pass, wherever it came in.
        if (const int signal = CaughtSignal(); signal != 0) return signal;
        if (KbdKeyAvailable()) {
            EndErrorHold();
            if (HandleKey()) return 0;
        } else {
            IdlePass();
        }
    }
}
