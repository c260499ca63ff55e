// The decoders and switches the screen shows, told to the control library so that it reads
// them from the station; and the Selectrix switches that share a bus address with them.
#pragma once

#include <cstddef>
#include <cstdint>

// Tells the library the address of one slot, or of every slot, and the switch range.
void WatchSlot(unsigned slot);
void WatchShownLayout();
// True once the library holds the station's state of the slot's decoder; waits for it a
// short while first. A key changes a decoder only from the station's state, never from a
// value nobody read.
bool SlotReadFromStation(unsigned slot);

// Under Selectrix, the line that names the switches of the range whose bus address a decoder
// slot or a sensor group uses (those switches are not operated); empty when there are none or
// under another protocol. sensorsOnBus: the sensor groups are read on the command bus.
void DescribeSharedAddresses(char* line, size_t size, bool sensorsOnBus);
