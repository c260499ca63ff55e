// One descriptor for the whole library that becomes readable when any channel publishes a
// change of its state image, so that a program can sleep until there is something to show.
#pragma once

namespace tamo {

// The non-blocking eventfd, made on first use; -1 when the system could not make one.
int ChangeDescriptor();
// Makes the descriptor readable. Called by a channel's I/O thread after it published a change.
void SignalChange();

}  // namespace tamo
