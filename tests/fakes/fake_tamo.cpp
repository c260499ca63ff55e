// The recording stand-in for tamo.h.
#include "fake_tamo.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "tamo.h"

// Implements the library's C entry points over one in-memory table and one call log, both private
// to this file. An entry point logs its call first and then answers from the table, while a
// control also writes the table if controlStatus is 0, so a refused control is still seen as
// attempted. A test fills the table through State(), runs the program and collects the log with
// TakeCalls() or TakeControls(), each of which empties it. The table, the log, TamoErrno and the
// event descriptor outlive a test, so Reset() has to come between tests.
uint32_t TamoErrno = 0;

namespace fake_tamo {
namespace {
Layout layout;
std::vector<Call> calls;

void Log(std::string name, std::vector<int64_t> args) {
    calls.push_back({std::move(name), std::move(args)});
}

// The change descriptor, a real eventfd as in the library, so that the program can poll it.
int ChangeFd() {
    // Created on first use and kept for the whole process, so a descriptor the program already
    // holds stays valid across Reset().
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

void DrainChanges() {
    uint64_t count = 0;
    // A read hands over the whole counter and sets it to zero: after three SignalChange() calls
    // the first read gives 3 and the second fails, which ends the loop. A blocking descriptor
    // would hang on that second read.
    while (::read(ChangeFd(), &count, sizeof count) > 0) {
    }
}
}  // namespace

void Reset() {
    // Also puts nextHandle back to 1, so the first open after a reset gives channel 1.
    layout = Layout{};
    calls.clear();
    TamoErrno = 0;
    DrainChanges();
}
void SignalChange() {
    uint64_t one = 1;
    ssize_t n = ::write(ChangeFd(), &one, sizeof one);
    (void)n;
}
bool ChangePending() {
    pollfd p{ChangeFd(), POLLIN, 0};
    // The zero timeout makes this a pure look: it returns at once and leaves the counter unread.
    return ::poll(&p, 1, 0) == 1;
}
Layout& State() {
    return layout;
}
std::vector<Call> TakeCalls() {
    std::vector<Call> out;
    out.swap(calls);
    return out;
}
std::vector<Call> TakeControls() {
    std::vector<Call> out;
    // Takes the whole log, so the calls filtered out here are gone too. A test that needs both
    // kinds must call TakeCalls() and filter the copy.
    for (const Call& c : TakeCalls()) {
        if (c.name.rfind("TamoControl", 0) == 0 || c.name == "TamoGo" || c.name == "TamoStop")
            out.push_back(c);
    }
    return out;
}

}  // namespace fake_tamo

using fake_tamo::layout;
using fake_tamo::Log;

extern "C" {

const char* TamoQueryErrorText(uint32_t number) {
    Log("TamoQueryErrorText", {number});
    return number == TAMO_E_NOT_AVAILABLE ? "fake: no such device" : "fake error";
}

uint32_t TamoOpen(const char* device, uint32_t protocol, uint32_t options) {
    Log("TamoOpen:" + std::string(device), {protocol, options});
    // openResult only chooses between failure and success; the handle comes from nextHandle, so
    // two opens after a reset give 1 and 2.
    if (layout.openResult == 0) {
        TamoErrno = layout.openErrno;
        return 0;
    }
    return layout.nextHandle++;
}
uint32_t TamoClose(uint32_t channel) {
    Log("TamoClose", {channel});
    return 0;
}
uint32_t TamoFinish(uint32_t channel) {
    Log("TamoFinish", {channel});
    return 0;
}
int32_t TamoGo(uint32_t channel) {
    Log("TamoGo", {channel});
    if (layout.controlStatus == 0) layout.state &= ~(TAMO_STATE_STOPPED | TAMO_STATE_HALTED);
    return layout.controlStatus;
}
int32_t TamoStop(uint32_t channel) {
    Log("TamoStop", {channel});
    if (layout.controlStatus == 0) layout.state |= TAMO_STATE_STOPPED;
    return layout.controlStatus;
}
uint32_t TamoQueryState(uint32_t channel) {
    Log("TamoQueryState", {channel});
    const auto own = layout.channelStates.find(channel);
    // A channel with its own entry keeps that state through TamoGo and TamoStop, which change only
    // the shared one.
    return own != layout.channelStates.end() ? own->second : layout.state;
}
uint32_t TamoQueryTime(void) {
    Log("TamoQueryTime", {});
    return layout.time;
}
int32_t TamoQueryChangeDescriptor(void) {
    Log("TamoQueryChangeDescriptor", {});
    return fake_tamo::ChangeFd();
}
uint32_t TamoQueryStatistics(uint32_t channel, uint32_t index) {
    Log("TamoQueryStatistics", {channel, index});
    return layout.statistics[index];
}
int32_t TamoControlTurnout(uint32_t channel, uint32_t number, uint32_t state, uint32_t onTime) {
    Log("TamoControlTurnout", {channel, number, state, onTime});
    // Keyed by number alone, so a switch set on one channel reads the same on another.
    if (layout.controlStatus == 0) layout.turnouts[number] = state;
    return layout.controlStatus;
}
uint32_t TamoQueryRefusal(uint32_t channel, uint32_t* object, uint32_t* number, uint32_t* status) {
    Log("TamoQueryRefusal", {channel});
    // Indexing adds an all-zero entry for a handle without a refusal, so its serial comes back as
    // 0.
    const fake_tamo::Layout::Refusal r = layout.refusals[channel];
    if (object) *object = r.object;
    if (number) *number = r.number;
    if (status) *status = r.status;
    return r.serial;
}
uint32_t TamoQueryTurnoutsPending(uint32_t channel) {
    Log("TamoQueryTurnoutsPending", {channel});
    return layout.turnoutsPending;
}
uint32_t TamoQueryOutputLeftOn(uint32_t channel, uint32_t index) {
    Log("TamoQueryOutputLeftOn", {channel, index});
    // The index counts from 1: with {6, 7, 8}, index 1 gives 6 and index 4 gives 0.
    return index >= 1 && index <= layout.outputsLeftOn.size() ? layout.outputsLeftOn[index - 1] : 0;
}
uint32_t TamoQueryTurnout(uint32_t channel, uint32_t number) {
    Log("TamoQueryTurnout", {channel, number});
    return layout.turnouts[number];
}
int32_t TamoEnableSensorGroup(uint32_t channel, uint32_t group) {
    Log("TamoEnableSensorGroup", {channel, group});
    return 0;
}
uint32_t TamoQuerySensorGroup(uint32_t channel, uint32_t group) {
    Log("TamoQuerySensorGroup", {channel, group});
    return layout.sensorGroups[group];
}
int32_t TamoControlLocSpeed(uint32_t channel, uint32_t address, int32_t speed, uint32_t r1,
                            uint32_t r2) {
    Log("TamoControlLocSpeed", {channel, address, speed, r1, r2});
    if (layout.controlStatus == 0) layout.speed[address] = speed;
    return layout.controlStatus;
}
int32_t TamoQueryLocSpeed(uint32_t channel, uint32_t address) {
    Log("TamoQueryLocSpeed", {channel, address});
    return layout.speed[address];
}
int32_t TamoControlLocFunction(uint32_t channel, uint32_t address, uint32_t bits, uint32_t r) {
    Log("TamoControlLocFunction", {channel, address, bits, r});
    if (layout.controlStatus == 0) layout.functions[address] = bits;
    return layout.controlStatus;
}
uint32_t TamoQueryLocFunction(uint32_t channel, uint32_t address) {
    Log("TamoQueryLocFunction", {channel, address});
    return layout.functions[address];
}

int32_t TamoWatchLoc(uint32_t channel, uint32_t slot, uint32_t address) {
    Log("TamoWatchLoc", {channel, slot, address});
    return 0;
}

uint32_t TamoQueryLocRead(uint32_t channel, uint32_t address) {
    Log("TamoQueryLocRead", {channel, address});
    return layout.unread.count(address) ? 0u : 1u;
}

int32_t TamoWatchTurnouts(uint32_t channel, uint32_t first, uint32_t last) {
    Log("TamoWatchTurnouts", {channel, first, last});
    return 0;
}

}  // extern "C"
