// A recording stand-in for the control library, for the program's unit tests: every Tamo*
// call is logged with its arguments, queries answer from a table the test fills, and controls
// update that table the way the real library updates its image.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake_tamo {

struct Call {
    std::string name;
    std::vector<int64_t> args;
    bool operator==(const Call&) const = default;
};

struct Layout {
    uint32_t state = 0;
    std::map<uint32_t, uint32_t> channelStates;  // by handle; a channel not in it has `state`
    uint32_t time = 0;
    std::map<uint32_t, int32_t> speed;       // by address
    std::map<uint32_t, uint32_t> functions;  // by address
    std::set<uint32_t> unread;               // addresses whose read has not come in yet
    std::map<uint32_t, uint32_t> turnouts;   // by switch number
    std::map<uint32_t, uint32_t> sensorGroups;
    std::map<uint32_t, uint32_t> statistics;  // by index
    int32_t controlStatus = 0;                // returned by every control call
    uint32_t openResult = 1;                  // handle returned by TamoOpen; 0 = fail
    uint32_t openErrno = 0;                   // TamoErrno after a failed open
    uint32_t nextHandle = 1;
    uint32_t turnoutsPending = 0;  // TamoQueryTurnoutsPending
    struct Refusal {
        uint32_t serial = 0;  // 0: none yet
        uint32_t object = 0;
        uint32_t number = 0;
        uint32_t status = 0;
    };
    std::map<uint32_t, Refusal> refusals;  // newest refusal by handle
    std::vector<uint32_t> outputsLeftOn;   // TamoQueryOutputLeftOn of every handle
};

// Clears the log and the layout.
void Reset();
Layout& State();
// Every call since the last Reset or TakeCalls.
std::vector<Call> TakeCalls();
// Only the calls whose name starts with "TamoControl", "TamoGo", "TamoStop" (what reaches the
// layout), since the last Reset or TakeCalls of any kind.
std::vector<Call> TakeControls();
// Makes the change descriptor readable, as the library does when a channel's image changes.
void SignalChange();
// True while the change descriptor is readable (not yet read since the last SignalChange).
bool ChangePending();

}  // namespace fake_tamo
