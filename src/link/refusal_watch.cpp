// Refusals shown when they come, and outputs left on said at the end.
#include "link/refusal_watch.h"

#include <cstdint>

#include "config/text_output.h"
#include "link/channels.h"
#include "screen/screen_layout.h"
#include "tamo.h"

uint32_t commandRefusalShown = 0;
uint32_t feedbackRefusalShown = 0;

namespace {

// The state field shows a number: a failure (not 0 or 1) of the library's own numbering.
void ShowNewRefusal(uint32_t channel, uint32_t& shown) {
    if (channel == 0) return;
    uint32_t status = 0;
    const uint32_t serial = TamoQueryRefusal(channel, nullptr, nullptr, &status);
    if (serial == 0 || serial == shown) return;
    shown = serial;
    if (status > 1) ShowError(static_cast<int32_t>(status));
}

}  // namespace

void ShowRefusals() {
    ShowNewRefusal(commandChannel, commandRefusalShown);
    if (feedbackChannel != commandChannel) ShowNewRefusal(feedbackChannel, feedbackRefusalShown);
}

void ReportOutputsLeftOn() {
    if (commandChannel == 0 || TamoQueryOutputLeftOn(commandChannel, 1) == 0) return;
    PrintMessage("The outputs of these switches may still be on at the station:");
    for (uint32_t i = 1;; ++i) {
        const uint32_t number = TamoQueryOutputLeftOn(commandChannel, i);
        if (number == 0) break;
        PrintMessage(" %lu", static_cast<unsigned long>(number));
    }
    PrintMessage("\n");
}
