// The whole screen and the three fields of the status line.
#pragma once

#include <cstdint>

void BuildScreen();
void ShowClock(uint32_t seconds);
// The state field from the command channel's state word: " Lost ", " Mute ", " Stop " or
// " Halt " in the alert colours, else "  Go  ". A feedback channel of its own that is lost or
// silent shows at the right end of the feedback title row. An error number that ShowError put
// in the state field stays there instead, until its hold ends.
void ShowState();
// Shows a control's result in the state field. A failure (any value but 0 and 1) is held: the
// next ShowState leaves it there for 2 s of the library clock, or until EndErrorHold.
void ShowError(int32_t value);
// A key came: a held error number gives way to the state at the next ShowState.
void EndErrorHold();
// The failure ShowError holds on the screen now, or 0.
int32_t HeldError();
// Milliseconds of the library clock until the held error gives way, from now; 0 when it is
// due, UINT32_MAX when none is held.
uint32_t ErrorHoldLeft(uint32_t now);
