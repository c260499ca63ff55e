// The Tamo* calls: a table of channels behind small-integer handles, and the error texts.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api_internal.h"
#include "change_signal.h"
#include "clock.h"
#include "device_names.h"
#include "line_trace.h"
#include "serial_line.h"
#include "sim_transport.h"
#include "tamo.h"

// Gives a C program numbered channels to model-railway stations and turns failures into numbers
// and texts. An open reserves a table slot, starts a channel on it, waits until the station
// answers and only then publishes the slot; the handle is the slot's index plus one, so 0 can mean
// failure. Controls run on the channel under the slot's lock, while most queries read atomics in
// the slot's image without a lock. A close unpublishes the slot, shuts the channel down and
// destroys it before the slot can be reserved again. TamoErrno is shared by all threads and is
// left alone by calls that succeed; the detailed text belongs to the thread that failed.
uint32_t TamoErrno = 0;

namespace tamo {

namespace {

// One place in the channel table. It passes from reserved to holding a channel to open, and back
// in the opposite order. The image belongs to the slot and not to the channel, so a query that
// races with a close still reads valid memory.
struct Slot {
    PublishedImage image;
    // Queries look only at this flag and the image, so they take no lock.
    std::atomic<bool> open{false};
    // Guards channel for controls and close; never held while waiting for the line.
    std::mutex use;
    // Null while an open is still waiting for the station, and again as soon as a close has taken
    // the channel out.
    std::unique_ptr<Channel> channel;
    bool reserved = false;  // under gTableMutex: in use by an open, a channel or a close
};

// The slots never move or go away while the program runs, so a Slot pointer stays valid after its
// channel has closed. Handle 1 is gSlots[0].
std::array<Slot, kMaxChannels> gSlots;
// Guards the reserved flags alone; it is held just for the scan or the reset, so a slow open does
// not hold up another one.
std::mutex gTableMutex;
// Bumped by TamoCancelOpen; an open in progress ends when it changes.
std::atomic<uint32_t> gCancelGeneration{0};

// Detail of the latest failure on this thread. It is paired with tDetailNumber, so that it is
// shown only for the error it was written for.
thread_local std::string tDetail;
thread_local uint32_t tDetailNumber = 0;
// Keeps the composed text alive after TamoQueryErrorText returns its pointer; the next refusal
// text composed on the same thread replaces it.
thread_local std::string tRefusedText;
// The protocol of the open in progress on this thread, for the line trace.
thread_local uint32_t tOpeningProtocol = 0;

// TamoErrno is a plain variable for the C program, so the store goes through atomic_ref to let
// several threads fail at once without a data race. The detail is replaced even when it is empty;
// otherwise an older text would be shown for a new error with the same number.
void SetErrno(uint32_t number, std::string detail = {}) {
    std::atomic_ref<uint32_t>(TamoErrno).store(number, std::memory_order_relaxed);
    tDetailNumber = number;
    tDetail = std::move(detail);
}

// For the calls whose result is itself the error number.
uint32_t Fail(uint32_t number, std::string detail = {}) {
    SetErrno(number, std::move(detail));
    return number;
}

// For the calls that answer 0 when they fail.
uint32_t Nothing(uint32_t number, std::string detail = {}) {
    SetErrno(number, std::move(detail));
    return 0;
}

// Takes no lock. The acquire pairs with the release in OpenChannel, so whoever sees the flag set
// also sees what was written before it. The channel may close right after the check, so callers
// may use the image but not slot.channel.
Slot* OpenSlot(uint32_t handle) {
    if (handle == 0 || handle > kMaxChannels) return nullptr;
    Slot& slot = gSlots[handle - 1];
    return slot.open.load(std::memory_order_acquire) ? &slot : nullptr;
}

// Takes the lowest free slot, so handle numbers are reused: with 1, 2 and 3 open, closing 2 makes
// the next open return 2. Returns -1 when every slot is reserved.
int ReserveSlot() {
    std::lock_guard lock(gTableMutex);
    for (size_t i = 0; i < gSlots.size(); ++i) {
        if (!gSlots[i].reserved) {
            gSlots[i].reserved = true;
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Call this only once the slot's channel is destroyed; a new open could otherwise share the image
// with the old channel.
void ReleaseSlot(size_t index) {
    std::lock_guard lock(gTableMutex);
    gSlots[index].reserved = false;
}

// Runs call on the channel of an open handle, under the slot's lock (a close from another
// thread waits for it); its status, with TamoErrno set when it is not 0.
template <typename Call>
uint32_t OnChannel(uint32_t handle, Call call) {
    // Zero is refused before the subtraction below, which would wrap it to a huge index.
    if (handle == 0 || handle > kMaxChannels) return Fail(TAMO_E_BAD_HANDLE);
    Slot& slot = gSlots[handle - 1];
    std::lock_guard lock(slot.use);
    // A relaxed load is enough because the flag is changed under this same lock.
    if (!slot.channel || !slot.open.load(std::memory_order_relaxed)) return Fail(TAMO_E_BAD_HANDLE);
    uint32_t status = call(*slot.channel);
    if (status != 0) SetErrno(status);
    return status;
}

uint32_t Control(uint32_t handle, const Command& command) {
    return OnChannel(handle, [&](Channel& c) { return c.Submit(command); });
}

// Returns nullptr for a number without a fixed text, which lets TamoQueryErrorText go on to the
// refusal codes.
const char* ShortText(uint32_t number) {
    switch (number) {
        case TAMO_OK:
            return "done";
        case TAMO_E_BAD_HANDLE:
            return "the handle is not an open channel";
        case TAMO_E_RANGE:
            return "number or address outside the protocol's range";
        case TAMO_E_CANCELLED:
            return "the open was cancelled";
        case TAMO_E_NO_RESPONSE:
            return "the interface does not respond";
        case TAMO_E_QUEUE_FULL:
            return "command queue full; the command was discarded";
        case TAMO_E_LINE_LOST:
            return "the line was lost";
        case TAMO_E_NOT_SUPPORTED:
            return "not supported on this channel";
        case TAMO_E_NOT_AVAILABLE:
            return "device not available";
        case TAMO_E_SHARED_ADDRESS:
            return "the switch shares its bus address with a decoder or sensors";
        default:
            return nullptr;
    }
}

}  // namespace

uint32_t OpenChannel(const std::string& name, std::unique_ptr<Transport> transport,
                     std::unique_ptr<Driver> driver, const ChannelLimits& limits,
                     ChannelFactories factories) {
    // From here on the slot is ours, though not yet visible: open stays false, so queries with the
    // coming handle number answer bad handle until the station has responded.
    int index = ReserveSlot();
    if (index < 0) return Nothing(TAMO_E_NOT_AVAILABLE, name + ": too many channels open");
    Slot& slot = gSlots[static_cast<size_t>(index)];
    auto channel = std::make_unique<Channel>(std::move(transport), std::move(driver), slot.image,
                                             limits, std::move(factories));
    // Taken before the line starts, so a cancel that comes as soon as the first bytes are out
    // is not missed.
    const uint32_t generation = gCancelGeneration.load();
    // Registered before Start, so the trace knows the channel before any byte crosses the line.
    TraceOpening(channel.get(), static_cast<uint32_t>(index) + 1, tOpeningProtocol, name);
    // Used up by this open, so a later one on this thread that sets no protocol is not traced
    // under this one.
    tOpeningProtocol = 0;
    channel->Start();
    std::string why;
    uint32_t status =
        channel->WaitOpen(why, [generation] { return gCancelGeneration.load() != generation; });
    if (status != 0) {
        // Kept only to identify the channel to the trace; the object is gone by the time it is
        // used.
        const void* traced = channel.get();
        channel.reset();
        if (LineTraceOn()) TraceClosed(traced, "the open failed: " + why);
        ReleaseSlot(static_cast<size_t>(index));
        SetErrno(status, name + ": " + why);
        return 0;
    }
    {
        // The channel is in place before the flag is set, so a control that finds the slot open
        // also finds its channel.
        std::lock_guard lock(slot.use);
        slot.channel = std::move(channel);
        slot.open.store(true, std::memory_order_release);
    }
    return static_cast<uint32_t>(index) + 1;
}

uint32_t OpenFailed(uint32_t number, std::string detail) {
    return Nothing(number, std::move(detail));
}

uint32_t CancelGeneration() {
    return gCancelGeneration.load();
}

// Takes the lock because it reads the channel itself, which a close could otherwise destroy
// meanwhile. A bad handle or an empty slot gives zero counts and leaves TamoErrno alone.
ChannelCounts CountsOf(uint32_t channel) {
    if (channel == 0 || channel > kMaxChannels) return {};
    Slot& slot = gSlots[channel - 1];
    std::lock_guard lock(slot.use);
    return slot.channel ? slot.channel->Counts() : ChannelCounts{};
}

uint32_t ReopensOf(uint32_t channel) {
    if (channel == 0 || channel > kMaxChannels) return 0;
    Slot& slot = gSlots[channel - 1];
    std::lock_guard lock(slot.use);
    return slot.channel ? slot.channel->Reopens() : 0;
}

// Returns 0 for a closed handle as well as for a count of zero, without setting an error.
uint64_t GarbageCount(uint32_t channel) {
    Slot* slot = OpenSlot(channel);
    return slot ? slot->image.garbage.load(std::memory_order_relaxed) : 0;
}

uint64_t SentCount(uint32_t channel) {
    Slot* slot = OpenSlot(channel);
    return slot ? slot->image.sent.load(std::memory_order_relaxed) : 0;
}

}  // namespace tamo

using namespace tamo;

extern "C" {

const char* TamoQueryErrorText(uint32_t number) {
    // The detail answers only for this thread's latest error number; an older number gets its
    // general text. The pointer holds until the next error on this thread.
    if (number != 0 && number == tDetailNumber && !tDetail.empty()) return tDetail.c_str();
    if (const char* text = ShortText(number)) return text;
    // Station codes are stored as an offset: TAMO_E_REFUSED + 7 reads as code 7. Numbers with a
    // fixed text have been answered above.
    if (number >= TAMO_E_REFUSED) {
        tRefusedText =
            "refused by the station (code " + std::to_string(number - TAMO_E_REFUSED) + ")";
        return tRefusedText.c_str();
    }
    return "unknown error number";
}

}  // extern "C"

// TamoOpen itself is above the core, with the protocol table.
uint32_t tamo::OpenDevice(const char* device, uint32_t protocol,
                          const ProtocolFactories* factories) {
    LibraryMillis();  // the library clock starts no later than the first open
    if (device == nullptr) return Nothing(TAMO_E_NOT_AVAILABLE, "no device name given");
    // Reads at most one character past the limit: an unterminated buffer is not followed further,
    // and an overlong name stays too long instead of being cut to an acceptable one.
    std::string name(device, strnlen(device, kMaxDeviceNameLength + 1));
    // The name goes into texts the program prints: no control bytes from the caller.
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    auto address = ParseDeviceName(name);
    if (!address)
        return Nothing(TAMO_E_NOT_AVAILABLE,
                       name + ": not a device name; use COMn, USBn, ACMn, AMAn, PTSn or SIM");
    DriverChoice choice;
    // With no factories or an empty driver function, choice.driver stays null and the open ends in
    // the error below.
    if (factories && factories->driver) choice = factories->driver(address->kind);
    if (!choice.driver)
        return Nothing(TAMO_E_NOT_AVAILABLE, name + ": protocol " + std::to_string(protocol) +
                                                 " is not supported by the library");
    std::unique_ptr<Transport> transport;
    // factories cannot be null from here on, since a driver could only have come from it.
    if (address->kind == DeviceKind::Sim) {
        std::string why;
        transport = OpenSimTransport(factories->station, protocol, choice.line, why);
        if (!transport) return Nothing(TAMO_E_NOT_AVAILABLE, name + ": " + why);
    } else {
        int error = 0;
        transport = OpenSerialTransport(address->path, choice.line, error);
        if (!transport) {
            // Only a permission error needs a look at the device's access rights; other errors are
            // described with an empty DeviceAccess.
            DeviceAccess access = (error == EACCES || error == EPERM)
                                      ? DeviceAccessOf(address->path)
                                      : DeviceAccess{};
            return Nothing(TAMO_E_NOT_AVAILABLE,
                           DescribeOpenError(name, address->path, error, access));
        }
    }
    // The way back after a restart or a lost line: a fresh driver, and for a real device the
    // same device name opened again.
    ChannelFactories comeBack;
    // The functions below outlive this call, so they capture copies and not references to its
    // locals.
    DeviceKind kind = address->kind;
    comeBack.driver = [make = factories->driver, kind] { return make(kind).driver; };
    if (kind != DeviceKind::Sim) {
        // Left unset for the simulated station. The line settings are those of the first open, and
        // the error number of a failed reopen is dropped.
        comeBack.reopen = [path = address->path, line = choice.line]() {
            int error = 0;
            return OpenSerialTransport(path, line, error);
        };
    }
    // Set just before OpenChannel, which reads it on this same thread.
    tOpeningProtocol = protocol;
    return OpenChannel(name, std::move(transport), std::move(choice.driver), ChannelLimits{},
                       std::move(comeBack));
}

extern "C" {

void TamoCancelOpen(void) {
    // Ends every open now waiting, on any thread. An open that reads the generation after this is
    // not affected.
    gCancelGeneration.fetch_add(1);
}

uint32_t TamoFinish(uint32_t channel) {
    // The lock is held throughout, so that a close from another thread waits for the channel
    // it frees.
    return OnChannel(channel, [](Channel& c) { return c.Close(); });
}

// The channel is moved out under the lock and shut down outside it. Of two threads closing the
// same handle, one gets the channel and the other finds it gone and gets TAMO_E_BAD_HANDLE.
uint32_t TamoClose(uint32_t channel) {
    if (channel == 0 || channel > kMaxChannels) return Fail(TAMO_E_BAD_HANDLE);
    Slot& slot = gSlots[channel - 1];
    std::unique_ptr<Channel> closing;
    {
        std::lock_guard lock(slot.use);
        if (!slot.channel || !slot.open.load(std::memory_order_relaxed))
            return Fail(TAMO_E_BAD_HANDLE);
        slot.open.store(false, std::memory_order_release);
        closing = std::move(slot.channel);
    }
    uint32_t status = closing->Close();
    const void* traced = closing.get();
    // Destroyed before ReleaseSlot, so the next user of the slot has the image to itself.
    closing.reset();
    TraceClosed(traced, "");
    ReleaseSlot(channel - 1);
    // The handle is gone even when this status reports an error; closing it again is a bad handle.
    if (status != 0) SetErrno(status);
    return status;
}

int32_t TamoGo(uint32_t channel) {
    return static_cast<int32_t>(Control(channel, {Command::Kind::Go, 0, 0, 0}));
}

int32_t TamoStop(uint32_t channel) {
    return static_cast<int32_t>(Control(channel, {Command::Kind::Stop, 0, 0, 0}));
}

uint32_t TamoQueryState(uint32_t channel) {
    Slot* slot = OpenSlot(channel);
    if (!slot) return Nothing(TAMO_E_BAD_HANDLE);
    return slot->image.state.load(std::memory_order_relaxed);
}

// The three values are read together into locals, so the caller may pass null for those it does
// not want. The result is the serial number of the refusal.
uint32_t TamoQueryRefusal(uint32_t channel, uint32_t* object, uint32_t* number, uint32_t* status) {
    Slot* slot = OpenSlot(channel);
    if (!slot) return Nothing(TAMO_E_BAD_HANDLE);
    uint32_t o = 0, n = 0, s = 0;
    uint32_t serial = slot->image.ReadRefusal(o, n, s);
    if (object) *object = o;
    if (number) *number = n;
    if (status) *status = s;
    return serial;
}

uint32_t TamoQueryTurnoutsPending(uint32_t channel) {
    Slot* slot = OpenSlot(channel);
    if (!slot) return Nothing(TAMO_E_BAD_HANDLE);
    return slot->image.turnoutsPending.load(std::memory_order_relaxed);
}

// Counts from 1: with two outputs left on, index 2 gives the second and index 3 gives 0, without
// an error. The list is fetched anew at each call, so positions can shift between calls.
uint32_t TamoQueryOutputLeftOn(uint32_t channel, uint32_t index) {
    if (channel == 0 || channel > kMaxChannels) return Nothing(TAMO_E_BAD_HANDLE);
    Slot& slot = gSlots[channel - 1];
    std::lock_guard lock(slot.use);
    if (!slot.channel) return Nothing(TAMO_E_BAD_HANDLE);
    std::vector<uint32_t> left = slot.channel->OutputsLeftOn();
    return index >= 1 && index <= left.size() ? left[index - 1] : 0;
}

// Milliseconds cut to 32 bits wrap to 0 after about 49.7 days; unsigned differences between two
// times stay right across the wrap.
uint32_t TamoQueryTime(void) {
    return static_cast<uint32_t>(LibraryMillis());
}

int32_t TamoQueryChangeDescriptor(void) {
    return ChangeDescriptor();
}

uint32_t TamoQueryStatistics(uint32_t channel, uint32_t index) {
    Slot* slot = OpenSlot(channel);
    if (!slot) return Nothing(TAMO_E_BAD_HANDLE);
    if (index == 0 || index > kStatisticCount) return Nothing(TAMO_E_RANGE);
    return slot->image.Statistic(index);
}

int32_t TamoControlTurnout(uint32_t channel, uint32_t number, uint32_t state, uint32_t onTime) {
    // Out-of-range states wrap to values the channel refuses (and counts as discarded).
    return static_cast<int32_t>(
        Control(channel, {Command::Kind::Turnout, number, static_cast<int32_t>(state), onTime}));
}

uint32_t TamoQueryTurnout(uint32_t channel, uint32_t number) {
    Slot* slot = OpenSlot(channel);
    if (!slot) return Nothing(TAMO_E_BAD_HANDLE);
    // The array is indexed by the number itself, so kMaxTurnouts is a valid index and entry 0 is
    // never returned.
    if (number == 0 || number > kMaxTurnouts) return Nothing(TAMO_E_RANGE);
    return slot->image.turnouts[number].load(std::memory_order_relaxed);
}

int32_t TamoEnableSensorGroup(uint32_t channel, uint32_t group) {
    return static_cast<int32_t>(Control(channel, {Command::Kind::EnableSensorGroup, group, 0, 0}));
}

uint32_t TamoQuerySensorGroup(uint32_t channel, uint32_t group) {
    Slot* slot = OpenSlot(channel);
    if (!slot) return Nothing(TAMO_E_BAD_HANDLE);
    if (group == 0 || group > kMaxSensorGroups) return Nothing(TAMO_E_RANGE);
    return slot->image.sensorGroups[group].load(std::memory_order_relaxed);
}

int32_t TamoControlLocSpeed(uint32_t channel, uint32_t address, int32_t speed, uint32_t reserved1,
                            uint32_t reserved2) {
    (void)reserved1;
    (void)reserved2;
    return static_cast<int32_t>(Control(channel, {Command::Kind::LocSpeed, address, speed, 0}));
}

int32_t TamoQueryLocSpeed(uint32_t channel, uint32_t address) {
    Slot* slot = OpenSlot(channel);
    if (!slot) return static_cast<int32_t>(Nothing(TAMO_E_BAD_HANDLE));
    // Unlike turnout numbers, address 0 passes this check. A failure also returns 0, so only
    // TamoErrno tells it from a stored 0.
    if (address > kMaxLocoAddress) return static_cast<int32_t>(Nothing(TAMO_E_RANGE));
    return slot->image.speeds[address].load(std::memory_order_relaxed);
}

int32_t TamoControlLocFunction(uint32_t channel, uint32_t address, uint32_t bits,
                               uint32_t reserved) {
    (void)reserved;
    // The cast keeps all 32 function bits; with the top bit set the value merely travels as a
    // negative number.
    return static_cast<int32_t>(
        Control(channel, {Command::Kind::LocFunction, address, static_cast<int32_t>(bits), 0}));
}

uint32_t TamoQueryLocFunction(uint32_t channel, uint32_t address) {
    Slot* slot = OpenSlot(channel);
    if (!slot) return Nothing(TAMO_E_BAD_HANDLE);
    if (address > kMaxLocoAddress) return Nothing(TAMO_E_RANGE);
    return slot->image.functions[address].load(std::memory_order_relaxed);
}

// What the program shows.

int32_t TamoWatchLoc(uint32_t channel, uint32_t slot, uint32_t address) {
    // The slot here is the caller's argument for WatchLoc, not a place in the channel table.
    return static_cast<int32_t>(
        OnChannel(channel, [&](Channel& c) { return c.WatchLoc(slot, address); }));
}

uint32_t TamoQueryLocRead(uint32_t channel, uint32_t address) {
    Slot* slot = OpenSlot(channel);
    if (!slot) return Nothing(TAMO_E_BAD_HANDLE);
    if (address > kMaxLocoAddress) return Nothing(TAMO_E_RANGE);
    return slot->image.locoRead[address].load(std::memory_order_relaxed);
}

int32_t TamoWatchTurnouts(uint32_t channel, uint32_t first, uint32_t last) {
    return static_cast<int32_t>(
        OnChannel(channel, [&](Channel& c) { return c.WatchTurnouts(first, last); }));
}

}  // extern "C"
