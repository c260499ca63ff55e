// The row of eight decoder slots.
#pragma once

void ShowDecoders();
