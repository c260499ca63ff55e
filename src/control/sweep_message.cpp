// The straight sweep's message and its progress.
#include "control/sweep_message.h"

#include <cstdio>

#include "control/handle_key.h"
#include "link/channels.h"
#include "screen/console.h"
#include "screen/screen_constants.h"
#include "tamo.h"

bool sweepMessageUp = false;
uint32_t sweepFirst = 0;
uint32_t sweepLast = 0;

namespace {
// What the row shows now: the count drawn, or UINT32_MAX when the row must be drawn anew.
uint32_t shownLeft = UINT32_MAX;

void DrawSweepMessage(uint32_t left) {
    char text[96];
    int length = std::snprintf(
        text, sizeof text, "Switches %hu to %hu being set straight . . . wait . . ",
        static_cast<unsigned short>(sweepFirst), static_cast<unsigned short>(sweepLast));
    if (length < 0) return;
    if (left != 0 && static_cast<size_t>(length) < sizeof text) {
        int more = std::snprintf(text + length, sizeof text - static_cast<size_t>(length),
                                 "%lu left", static_cast<unsigned long>(left));
        if (more > 0) length += more;
    }
    if (length > 80) length = 80;
    // The whole row, so a shorter count leaves nothing of a longer one behind.
    VioWrtNCell(titleRowCell, 80, promptRow, 0);
    VioWrtCharStrAtt(text, static_cast<uint16_t>(length), promptRow, 0, &promptCell[1]);
    shownLeft = left;
}

}  // namespace

void BeginSweepMessage(uint32_t a, uint32_t b) {
    sweepMessageUp = true;
    sweepFirst = a;
    sweepLast = b;
    DrawSweepMessage(TamoQueryTurnoutsPending(commandChannel));
}

void ShowSweepProgress() {
    if (!sweepMessageUp) return;
    const uint32_t left = TamoQueryTurnoutsPending(commandChannel);
    if (selectNumber != 0) {
        // The prompt has the row; the message is drawn again once it is gone.
        shownLeft = UINT32_MAX;
        if (left == 0) sweepMessageUp = false;
        return;
    }
    if (left == 0) {
        sweepMessageUp = false;
        VioWrtNCell(titleRowCell, 80, promptRow, 0);
        return;
    }
    if (left != shownLeft) DrawSweepMessage(left);
}
