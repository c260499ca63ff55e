// What a protocol driver is, and what the channel offers it. A driver is a state machine run
// by its channel's I/O thread: bytes in, bytes out, time passing. It never does I/O itself and
// never reads a clock, so tests drive it with a recording host and an injected time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/millis.h"
#include "state_image.h"

namespace tamo {

inline constexpr Millis kNever = ~Millis{0};  // a wake-up time for "nothing to do"

// A control the program asked for, as it waits in the channel's queue.
struct Command {
    enum class Kind : uint8_t { Go, Stop, LocSpeed, LocFunction, Turnout, EnableSensorGroup };
    Kind kind = Kind::Go;
    uint32_t target = 0;  // locomotive address, switch number or sensor group number
    int32_t value = 0;    // speed, function bits or turnout state (bit 0 position)
    uint32_t extra = 0;   // turnout on-time in ms, 0 for the driver's default
};

// True when b is a newer command for the same target as a, so b replaces a queued a.
inline bool Supersedes(const Command& a, const Command& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Command::Kind::LocSpeed:
        case Command::Kind::LocFunction:
        case Command::Kind::Turnout:
            return a.target == b.target;
        case Command::Kind::Go:
        case Command::Kind::Stop:
        case Command::Kind::EnableSensorGroup:
            return false;
    }
    return false;
}

// The channel's queue is in lanes that go out in this order, each keeping its own order: the
// user's word on power first, then the sensor groups asked for (at start, and again after a
// fresh open, so the driver knows them before any switch), then locomotives, then turnouts. A
// locomotive key never waits behind a sweep of turnouts.
enum class Lane : uint8_t { Power, Sensor, Loco, Turnout };
inline constexpr size_t kLaneCount = 4;

inline Lane LaneOf(Command::Kind kind) {
    switch (kind) {
        case Command::Kind::Go:
        case Command::Kind::Stop:
            return Lane::Power;
        case Command::Kind::LocSpeed:
        case Command::Kind::LocFunction:
            return Lane::Loco;
        case Command::Kind::EnableSensorGroup:
            return Lane::Sensor;
        case Command::Kind::Turnout:
            return Lane::Turnout;
    }
    return Lane::Turnout;
}

// Which kind of device the channel is on; some protocols speak differently per interface.
enum class DeviceKind : uint8_t { Com, Usb, Acm, Ama, Pts, Sim };

struct LineSettings {
    uint32_t baud = 19200;
    uint8_t dataBits = 8;
    char parity = 'N';  // 'N', 'E' or 'O'
    uint8_t stopBits = 1;
    bool ctsHandshake = false;
    // Modem output lines after the open; some interfaces draw power from them (an MS100 wants
    // RTS on and DTR off).
    enum class ModemLine : uint8_t { Keep, On, Off };
    ModemLine rts = ModemLine::On;
    ModemLine dtr = ModemLine::On;
};

// Bits of one character on the line: start bit, data bits, parity bit, stop bits.
inline uint32_t BitsPerCharacter(const LineSettings& line) {
    return 1u + line.dataBits + (line.parity == 'N' ? 0u : 1u) + line.stopBits;
}

// Services of the channel, called by the driver on the I/O thread.
class DriverHost {
  public:
    virtual ~DriverHost() = default;
    // Queues bytes for the line (counted as written when they leave).
    virtual void Write(std::span<const uint8_t> bytes) = 0;
    // The state image; the I/O thread holds the channel's lock while the driver runs.
    virtual StateImage& Image() = 0;
    // A monitoring message (a poll the driver makes by itself) was sent: counts as accepted
    // and as monitoring.
    virtual void CountMonitoring() = 0;
    // Bytes from the line that belonged to no message and were dropped.
    virtual void CountGarbage(uint32_t bytes) = 0;
    // A command taken from the queue went out (its first message was written); counted once
    // per command, however many messages it takes or how often it is sent again.
    virtual void CountSent() {}
    // Commands taken from the queue that will never go out: replaced by a newer one for the
    // same target, merged into another, or dropped. With CountSent this accounts for every
    // command the driver took.
    virtual void CountPurged(uint32_t commands) { (void)commands; }
    // Something failed that concerns no one command (no answer to a poll, output the line
    // would not take): offered at once through TamoQueryRefusal with no object.
    virtual void ReportFailure(uint32_t status) = 0;
    // The station refused a command this driver took, or the driver gave it up (stale, busy
    // for too long, no answer): the channel puts what the image shows for its target back to
    // what it held before the command (unless a newer command or a report changed it since)
    // and offers the refusal at once (TamoQueryRefusal, the change descriptor). Pass the
    // command as it was taken (kind, target, value). It was counted as sent.
    virtual void ReportRefusal(const Command& command, uint32_t status) {
        (void)command;
        ReportFailure(status);
    }
    // A command the driver took and will never send, without fault of the station (a turnout
    // not yet on the wire when Stop went out): counted as purged, its image put back.
    virtual void ReportDropped(const Command& command) {
        (void)command;
        CountPurged(1);
    }
    // Holds the line in break (on) or releases it. Does nothing on a pseudo-terminal or the
    // simulated station; the driver times the break itself through Tick.
    virtual void SetBreak(bool on) { (void)on; }
    // Sets the line to another rate (input and output), for interfaces found by trying their
    // rates at open. Bytes already written have left at the old rate. Does nothing on a
    // socket; the simulated station hears of it.
    virtual void SetLineRate(uint32_t baud) { (void)baud; }
    // Switches the CTS handshake of a serial line on or off, for interfaces found by trying
    // them at open whose handshakes differ (an LI-USB has none, an RS-232 LI behind a USB
    // adapter needs it). Does nothing on a pseudo-terminal or a socket.
    virtual void SetHandshake(bool cts) { (void)cts; }
    // The station has restarted (it answers as in its power-on mode, its slots are gone): the
    // driver sends nothing more. Once the driver's call returns, the channel drops the bytes
    // not yet on the line, puts a fresh driver of the same protocol on the same line and runs
    // its open; queued commands wait until that driver is ready. See "Line faults" below.
    virtual void ReportRestart() {}
    // True when this channel's line was up before (this driver runs the open again after a
    // restart or a lost line): a driver that cannot read the station's state keeps what the
    // image shows rather than a start-up guess.
    virtual bool OpenedBefore() const { return false; }
};

enum class OpenState : uint8_t { Pending, Ready, Failed };

class Driver {
  public:
    virtual ~Driver() = default;

    // Starts the hand-shake of the open. The driver writes through host and later reports
    // Ready or Failed through State().
    virtual void Start(DriverHost& host, Millis now) = 0;
    virtual OpenState State() const = 0;
    // With OpenState::Failed: the error number, and a text saying why.
    virtual uint32_t FailureCode() const = 0;
    virtual std::string FailureText() const = 0;

    // Bytes read from the line.
    virtual void Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) = 0;
    // Time has passed: polls, retries, time-outs, pacing. Returns the time at which the driver
    // wants Tick again (the I/O thread may call it earlier); kNever when nothing is due.
    virtual Millis Tick(DriverHost& host, Millis now) = 0;
    // After Receive: the bytes still missing of a message begun (its length known from the
    // bytes so far or from the request it answers). On a line that brings bytes one at a time
    // the channel reads again once they are due, not at every byte. 0: read as they come.
    virtual uint32_t BytesAwaited() const { return 0; }

    // True when the driver can take the next command from the queue now. A driver takes only
    // what it can send soon (a few commands in flight), so the channel's bounded queue is
    // the only place commands wait.
    virtual bool CanAccept() const = 0;
    // The same for one lane of the queue. A driver whose turnout pipeline is full still takes
    // a locomotive command when it can put it on the line at its next free moment (on a 6050:
    // once the solenoid in hand is off and the gap has passed): locomotives never wait behind
    // turnouts the driver holds. The default is CanAccept() for every lane.
    virtual bool CanAcceptLane(Lane lane) const {
        (void)lane;
        return CanAccept();
    }
    // Turnout commands taken from the queue whose bytes are not yet on the wire: with the
    // queue's own, they are what a sweep still waits for.
    virtual uint32_t TurnoutsHeld() const { return 0; }
    // Turnout numbers whose output may still be on at the station (switched on, its off not
    // yet accepted): looked at when the channel ends, so the program can say which.
    virtual std::vector<uint32_t> OutputsMaybeOn() const { return {}; }
    // Sends one command. The channel has already updated the image.
    // - Stop: the channel has already dropped the turnout commands still queued; the driver
    //   drops those it holds whose bytes are not on the wire (host.ReportDropped each) and
    //   keeps, for the outputs that were on when the power went off or whose off the station
    //   refused, their offs: they go out first once the power is back (the next Go), before
    //   any other turnout command. Nothing switches the track power on by itself.
    // - A station that answers "busy" or "queue full" is waited for with a growing pause while
    //   the command is not stale (ChannelLimits::staleBound), then the command is refused
    //   (host.ReportRefusal); an off is tried again until it is accepted or the line is lost.
    virtual void Execute(DriverHost& host, const Command& command, Millis now) = 0;
    // Checks a command before it is queued; returns 0 or TAMO_E_RANGE / TAMO_E_NOT_SUPPORTED.
    virtual uint32_t Validate(const Command& command) const = 0;
    // The transport under the driver could not put one of its messages on the line (a network
    // server refused it: an LbServer's SENT ERROR); message holds its bytes as written. A
    // driver whose message in flight it is ends that message at once and reports its command
    // refused (host.ReportRefusal); the default reports a failure of no one command.
    virtual void MessageRefused(DriverHost& host, std::span<const uint8_t> message, uint32_t status,
                                Millis now) {
        (void)message;
        (void)now;
        host.ReportFailure(status);
    }

    // Starts the closing sequence (back to the station's normal mode, slots released). The
    // channel keeps calling Receive/Tick until Closed() or its time bound.
    virtual void BeginClose(DriverHost& host, Millis now) = 0;
    virtual bool Closed() const = 0;
    // The close's bound runs short: the driver drops the turnout commands it holds that have
    // not gone out (host.CountPurged) and sends only the offs of outputs still on, so that no
    // solenoid stays energised. Called at most once, before or after BeginClose.
    virtual void OffsOnly(DriverHost& host, Millis now) {
        (void)host;
        (void)now;
    }

    // Line faults. Every driver answers these; the defaults suit a driver that cannot tell.
    //
    // - Open: a station may be slow to answer (still starting): the driver asks again after
    //   each answer time for about 1.8 s (ChannelLimits::openBound is 2 s) and fails with
    //   TAMO_E_NO_RESPONSE when nothing came at all; other failure codes only when the
    //   station did answer and its answers say what is wrong.
    // - Silence: once ready, the line counts as silent when the station has not been heard
    //   for longer than SilenceBound() (0: no bound, never silent). LastHeard() is when the
    //   station last said something that made sense (an answer, an echo, a report; not
    //   garbage); 0 leaves it to the channel, which takes the last byte read. A driver must
    //   hear from its station often enough on its own (polls, a slot read every half second
    //   on a quiet LocoNet) for the bound to mean something; about three of its answer
    //   times, or four of its quiet-line reads, is a good bound. Reads of its own that fail
    //   on a silent line are not reported as failures (the line's state shows them).
    // - Restart: when the driver finds that the station restarted (P50X: two bare XNOPs of
    //   the way back in a row, the second after a quiet of one answer time, each get P50's
    //   two bytes, since the late answers of a station that hung can look like one;
    //   LocoNet: a slot read shows that a slot we hold no longer holds our loco), it calls
    //   host.ReportRestart() and sends nothing more. It is then
    //   dropped; a fresh driver runs the whole open again (detection, mode, slots, sensor
    //   state) on the same line. Nothing the old driver still held is sent; the channel's
    //   queue waits meanwhile, and the sensor groups the program enabled are asked again.
    // - Lost line: the channel closes the device, tries it again every ChannelLimits::
    //   reopenInterval and, once it opens, starts a fresh driver on it as after a restart.
    //   Meanwhile locomotive and turnout controls are refused with TAMO_E_LINE_LOST.
    // - Gave up: a driver that reports Failed after it was ready once is replaced by a fresh
    //   one after ChannelLimits::retryAfterFailure; controls are refused meanwhile. When a
    //   driver may give up is one rule for all (DriverBase::GiveUp, core/driver_base.h).
    // While the line is silent or re-opening, the channel gives the driver no command: a
    // locomotive or turnout command that waits longer than ChannelLimits::staleBound is
    // dropped (counted as purged, the image put back, its failure reported), the newest Go
    // or Stop waits and goes out once the driver is ready. Commands a driver resends on its
    // own after a silence (a retry after a missing answer) it drops instead when they are
    // older than that bound; a turnout on dropped so becomes its off.
    virtual Millis SilenceBound() const { return 0; }
    virtual Millis LastHeard() const { return 0; }
    // After the open that follows a restart or a lost line, the channel calls this for every
    // locomotive its image shows moving or with functions on: the driver reads its state from
    // the station where the protocol can (a LocoNet slot, taken again), so that the image
    // shows what the station has. It must send nothing that moves the locomotive.
    // False for a protocol that cannot read a locomotive from the station: its RefreshLoco only
    // marks the image as read (it shows what was sent), so the channel need not hold it back.
    virtual bool ReadsLocos() const { return true; }
    virtual void RefreshLoco(DriverHost& host, uint32_t address, Millis now) {
        (void)host;
        (void)address;
        (void)now;
    }

    // What the program shows (TamoWatchLoc, TamoWatchTurnouts).
    // - The addresses its decoder slots show, once a slot changes (and for a fresh driver):
    //   called on the caller's thread under the channel's lock, so Validate may look at them.
    //   RefreshLoco follows on the I/O thread for every address newly watched; it must leave
    //   the image's locoRead set once the station's state is in (where the protocol cannot
    //   read a locomotive, at once).
    // - The switches it shows: read from the station in the background, at the line's pace,
    //   where the protocol can; the program's own commands go first. Called on the I/O thread
    //   when the driver is ready, and again for a fresh driver.
    virtual void WatchSlots(std::span<const uint32_t> addresses) { (void)addresses; }
    virtual void WatchTurnouts(DriverHost& host, uint32_t first, uint32_t last, Millis now) {
        (void)host;
        (void)first;
        (void)last;
        (void)now;
    }
};

// The driver for a protocol number on a kind of device, with the line settings it needs.
struct DriverChoice {
    std::unique_ptr<Driver> driver;
    LineSettings line;
};
// What each protocol folder offers the protocol table: its driver for a kind of device.
using DriverFactory = DriverChoice (*)(DeviceKind device);
// A fresh driver of the channel's protocol, for the open after a restart or a lost line.
using FreshDriverFactory = std::function<std::unique_ptr<Driver>()>;

}  // namespace tamo
