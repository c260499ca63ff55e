// The Selectrix session (protocol 11): writes and reads of bus addresses through the SX PC
// interface, everything the program shows polled.
//
// One read is in flight at a time, on the shared exchange: its answer carries no address, so a
// lost byte must not shift the answers of later reads onto the wrong addresses. A read not
// answered in time (counted on the line clock, from when its answer could be back) is given
// up, and bytes that come in a short while after are dropped. Writes are not answered; they
// take their time on the same line clock.
//
// A write replaces all 8 bits of an address, so every change goes through the driver's copy
// of the address's byte: changes to one address merge into one write of (copy with the changed
// bits), and the copy a write starts from was read within the last bus cycle (or is the
// driver's own write, still on its way to the bus): otherwise the address is read first, so
// the bits another device set are kept. Locomotives (speed, direction, light, horn) and
// turnouts (one bit each) are both such changes. The horn (F1) keeps what the bus has unless a
// control changes F1 from what the image showed; the program's keys send back the bits they
// read, so they never set it. An address enabled for sensors is an occupancy module's, and an
// address a slot watches is a decoder's: switches there are refused (TAMO_E_SHARED_ADDRESS),
// and their bits are not shown as switches.
//
// Polling: the track power (address 127), the enabled sensor addresses, the locomotives
// watched or controlled from here (the latest kept, up to a bound) and the turnout addresses
// controlled from here are read once per cycle; then the addresses of the switches shown, in
// turn, enough of them a cycle that each is read within shownPeriod; without a range shown, at
// least one address of the rest of 0..103 in turn (more while the line has room). The cycle
// is never shorter than the bus cycle (reading faster shows nothing new) and leaves the line
// room for writes, which go ahead of every read. After a write the address shows its old byte
// until its slot in the bus cycle has passed: reads sent within the settling time after a
// write of their address do not reach the image. With the program's start-up (8 sensor
// groups, 8 locomotives, switches 1..256) a cycle is about 21 reads in 96 ms, 75 % of the line.
//
// The interface has no mode and no greeting: a restart (its power cycled) shows only as reads
// that go unanswered for a while. When answers come again after that, the driver reports a
// restart, so that a fresh driver reads everything again instead of trusting its copies.
//
// Runs on its channel's I/O thread only (see core/driver.h); it has no lock and no clock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/driver.h"
#include "core/driver_base.h"
#include "core/exchange.h"
#include "core/image_reports.h"
#include "selectrix/selectrix_messages.h"

namespace tamo::selectrix {

// What the bus addresses: locomotives on the free addresses 0..103 (104..111 belong to the
// central unit: a write there can start decoder programming), the light and the horn (F1)
// only, switches 1..832 (8 a free address), sensor groups 1..112 (one a bus address). The
// decoders time their own outputs, so no on-time is refused.
inline constexpr DriverLimits kLimits{.locoZero = true,
                                      .lastLoco = kLastFreeAddress,
                                      .functions = 0x3,
                                      .lastTurnout = 8 * (kLastFreeAddress + 1),
                                      .lastSensorGroup = kBusAddresses,
                                      .longestOnTime = kNever};

struct DriverOptions {
    // One read in flight, its answer of one character awaited 100 ms after it could be back
    // (after the read has left and its answer crossed the line, 9600 baud, 8 data, 2 stop).
    ExchangeOptions reads{.windowCount = 1, .answerTimeout = 100, .charMicros = 1146};
    Millis quietAfterLoss = 30;  // bytes this soon after a lost answer are dropped
    // Reads of the track power before the open fails: about 2 s, as an interface that is
    // still starting may take a second.
    uint32_t openAttempts = 16;
    uint32_t fetchAttempts = 3;  // reads before a write whose byte cannot be read is dropped
    Millis busCycle = 77;        // 76.8 ms: every address once
    Millis settle = 160;         // two bus cycles, as the interface may add its own delay
    uint32_t linePercent = 75;   // most of the line the polls may take
    uint32_t pollLocos = 16;     // locomotives kept in the poll
    uint32_t writeWindow = 4;    // addresses with changes waiting, before the queue waits
    Millis silenceBound = 500;   // no answer for this long: the line is silent
    // Answers lost in a row after which the next answer means the interface was restarted.
    uint32_t lostBeforeRestart = 2;
    // The bus addresses of the switches shown are all read within this time, in turn: a
    // switch thrown elsewhere shows within a second.
    Millis shownPeriod = 900;
};

class SelectrixDriver final : public DriverBase {
  public:
    explicit SelectrixDriver(DriverOptions options = {});

    void Start(DriverHost& host, Millis now) override;
    void Receive(DriverHost& host, std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(DriverHost& host, Millis now) override;
    // Commands to an address already waiting merge into its write, so a few addresses at a
    // time are enough for a sweep to become one write per address.
    bool CanAccept() const override { return writes_.size() < options_.writeWindow; }
    // A locomotive or power command has a place beyond the window the turnouts fill: each
    // address is written in one go, so it waits for at most the writes ahead of it.
    bool CanAcceptLane(Lane lane) const override {
        return writes_.size() < options_.writeWindow + (lane == Lane::Turnout ? 0u : 1u);
    }
    // Addresses with turnout changes still to write.
    uint32_t TurnoutsHeld() const override;
    void Execute(DriverHost& host, const Command& command, Millis now) override;
    void BeginClose(DriverHost& host, Millis now) override;
    bool Closed() const override;
    Millis SilenceBound() const override { return options_.silenceBound; }
    // The loco joins the poll, so the image shows what the bus has; nothing is written.
    void RefreshLoco(DriverHost& host, uint32_t address, Millis now) override;
    // The slots' addresses are decoders': switches there are refused.
    void WatchSlots(std::span<const uint32_t> addresses) override;
    // Every bus address of the switches shown is read at least once per shownPeriod.
    void WatchTurnouts(DriverHost& host, uint32_t first, uint32_t last, Millis now) override;

    // For the tests, the benchmark and the statistics note.
    // The addresses of the poll cycle now running (127 for the track power), in order.
    const std::vector<uint8_t>& PollCycle() const { return cycle_; }
    // The cycle's period for its number of reads.
    Millis PollPeriod(size_t reads) const;
    // Line time of one read (two characters out, one back), in us.
    uint64_t ReadMicros() const { return exchange_.Line().Span(3); }
    uint32_t WritesSent() const { return writesSent_; }
    // Writes not sent because the bus had their byte already.
    uint32_t WritesSkipped() const { return writesSkipped_; }
    uint32_t ReadsSent() const { return readsSent_; }

  private:
    enum Role : uint8_t { kSensor = 1, kLoco = 2, kTurnout = 4, kSlot = 8, kShown = 16 };
    struct Address {
        bool known = false;  // byte holds what the bus has (or what was written last)
        uint8_t byte = 0;
        Millis readAt = 0;  // when the read the byte came from was sent (or the write left)
        uint8_t mask = 0;   // bits to change, and their new values
        uint8_t bits = 0;
        bool queued = false;
        uint32_t fetches = 0;
        Millis settleUntil = 0;  // reads sent before this show the byte before the write
        uint8_t roles = 0;
        bool hornShown = false;  // F1 as the program last sent it or the bus last showed it
    };
    // What a read is for: its request's kind; its target is the address, its value when the
    // interface took it (its bytes had left).
    enum Purpose : uint32_t { kOpen = 1, kPoll, kFetch };

    // A switch on a decoder's or an occupancy module's address would write over its byte.
    uint32_t CheckState(const Command& command) const override;
    void Change(DriverHost& host, uint8_t address, uint8_t mask, uint8_t bits);
    void Pump(DriverHost& host, Millis now);
    bool LineBusy(Millis now) const;
    void Send(DriverHost& host, const PcCommand& command, Millis now);
    void SendRead(DriverHost& host, uint8_t address, Purpose purpose, Millis now);
    // True when the write is left out; the caller takes the address off the writes.
    bool SkipWrite(DriverHost& host, uint8_t address, uint8_t byte);
    bool SendWrites(DriverHost& host, Millis now);
    bool SendPoll(DriverHost& host, Millis now);
    void StartCycle(Millis now);
    void OnAnswer(DriverHost& host, const Request& read, uint8_t byte, Millis now);
    void OnPower(DriverHost& host, Millis takenAt, uint8_t byte);
    void ShowAddress(DriverHost& host, uint8_t address, uint8_t byte);
    void ShowLoco(DriverHost& host, uint8_t address, uint8_t byte);
    uint8_t TurnoutsAsSet(DriverHost& host, uint8_t address) const;
    void OnLost(DriverHost& host, Millis now);
    void AddLoco(uint8_t address);

    DriverOptions options_;
    // Reports reach the image only for numbers the bus has.
    ImageReports reports_{kLimits.Image()};
    bool closing_ = false;
    uint32_t openTries_ = 0;

    std::array<Address, kBusAddresses> addresses_{};
    std::deque<uint8_t> writes_;      // addresses with changes, oldest first
    std::optional<bool> powerWrite_;  // Go (true) or Stop (false) to send
    Millis powerSettleUntil_ = 0;
    std::deque<uint8_t> locos_;  // in the poll, the latest control last

    // The reads, one in flight, on the line clock that counts the writes too.
    Exchange exchange_;
    Millis quietUntil_ = 0;

    std::vector<uint8_t> cycle_;
    size_t cycleIndex_ = 0;
    Millis nextCycleAt_ = 0;
    uint8_t sweep_ = 0;  // the next of the other addresses to look at
    // The bus addresses of the switches shown, and the next of them to read.
    std::vector<uint8_t> shown_;
    size_t shownNext_ = 0;
    bool Shared(uint8_t address) const;
    bool Fresh(const Address& s, Millis now) const;

    uint32_t lostInRow_ = 0;
    bool restarted_ = false;  // reported: nothing more is sent
    uint32_t writesSent_ = 0;
    uint32_t writesSkipped_ = 0;
    uint32_t readsSent_ = 0;
};

}  // namespace tamo::selectrix
