// An emulated 6050 interface (with its central unit) on the simulated layout. It takes the
// bytes only at the pace a real interface can: a byte that comes while it is still passing the
// last command on (an s88 read included: while its answer is on the line and for the command
// gap after it), or the second byte of a command that follows the first too closely, is lost,
// as on a real one whose CTS the PC ignored. It keeps the state of every locomotive and
// turnout, has no read-back but the s88 modules, and answers those from the layout's inputs,
// each contact held from closing until the next read (reset-after-read mode, on at power-on).
//
// Bytes in, bytes out; no I/O and no clock of its own. Not thread-safe (see SimLayout).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "m6050_messages.h"
#include "sim/sim_layout.h"
#include "sim/station_base.h"

namespace tamo::m6050 {

struct StationOptions {
    uint32_t baud = 2400;       // 19200 for a 6023 or an Intellibox set to that rate
    uint32_t bitsPerByte = 11;  // start bit, 8 data bits, 2 stop bits
    // After a command the interface is busy handing it to the central unit; bytes that start
    // sooner are lost. The lowest pause between commands in use by working drivers.
    Millis commandGap = 50;
    // The second byte of a command must start this long after the first ended.
    uint32_t bytePauseMicros = 1000;
    // Allowance for a line carried by threads in real time (a socket pair, a pseudo-terminal),
    // whose bytes may be delivered late by the scheduler: the limits above are eased by it, so
    // only bytes that come clearly too fast are lost there. 0 with a made-up clock.
    uint32_t slackMicros = 0;
};

class M6050Station final : public StationBase {
  public:
    struct Pulse {
        uint32_t number = 0;
        bool thrown = false;
        uint64_t onMicros = 0;
        uint64_t offMicros = 0;  // 0 while on
    };
    // Every command the interface took, with the time its last byte arrived (microseconds).
    using MessageLog = std::function<void(const Message& message, uint64_t atMicros)>;

    explicit M6050Station(SimLayout& layout, StationOptions options = {});

    void Receive(std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(Millis now) override;

    void SetMessageLog(MessageLog log) { log_ = std::move(log); }
    // For the station tool: every command taken, and every byte lost, in words.
    bool SetCommandLog(Station::CommandLog log) override {
        textLog_ = std::move(log);
        return true;
    }
    // The interface restarts (its power or its plug): what it held is gone (a command half
    // in, the reset mode back to on, the stored contacts, the solenoid current); the central
    // unit and the layout go on. As it starts it puts one 0x00 on the line, the emulator's
    // way of showing the restart (a UART whose line is held low while it starts would).
    bool Restart() override;

    // What went wrong on the line, for tests: bytes lost for coming too fast (or while the
    // interface was blocked), bytes with no meaning, a turnout switched on while another's
    // solenoid was still on, turnout commands sent while the track power was off (they block
    // a real interface until the power comes back at the central unit).
    uint32_t LostBytes() const { return lostBytes_; }
    // Of those, the bytes that started while an s88 answer was still on the line.
    uint32_t BytesDuringAnswer() const { return duringAnswer_; }
    uint32_t UnknownBytes() const { return unknownBytes_; }
    uint32_t SolenoidOverlaps() const { return overlaps_; }
    uint32_t TurnoutsWhileStopped() const { return turnoutsWhileStopped_; }
    bool Blocked() const { return blocked_; }
    // The turnout whose solenoid is on, 0 when none; the pulses so far (the latest 1024).
    uint32_t SolenoidOn() const { return solenoidOn_; }
    const std::vector<Pulse>& Pulses() const { return pulses_; }
    bool ResetModeOn() const { return resetMode_; }
    bool Forward(uint32_t address) const { return locos_[address & 0xFF].forward; }
    uint64_t ByteMicros() const { return byteMicros_; }

  private:
    struct Loco {
        bool forward = true;
        bool lastWasToggle = false;
        bool light = false;
        uint8_t step = 0;
        uint8_t f1to4 = 0;
    };

    void Take(uint8_t byte, uint64_t at, Millis now);
    void Lost(uint8_t byte, const char* why);
    void Run(const Message& message, uint64_t at, Millis now);
    void RunLoco(const Message& message);
    void RunTurnout(const Turnout& turnout, uint64_t at, Millis now);
    void RunSolenoidOff(uint64_t at, Millis now);
    void Answer(uint8_t first, uint8_t count, uint64_t at, Millis now);
    void Sync(Millis now);
    uint16_t Levels(uint32_t module) const;

    StationOptions options_;
    uint64_t byteMicros_;
    MessageLog log_;
    Station::CommandLog textLog_;

    uint64_t lastArrival_ = 0;  // end of the last byte, microseconds
    uint64_t busyUntil_ = 0;
    uint64_t answerEnd_ = 0;  // the last byte of the latest s88 answer leaves the interface
    bool partial_ = false;    // the first byte of a two-byte command is in
    uint8_t first_ = 0;
    uint64_t firstAt_ = 0;

    bool resetMode_ = true;
    std::array<uint16_t, kMaxModule + 1> latched_{};  // contact 1 in bit 15
    std::array<Loco, kMaxLocoAddress + 1> locos_{};
    uint32_t solenoidOn_ = 0;
    bool solenoidThrown_ = false;
    bool blocked_ = false;
    std::vector<Pulse> pulses_;

    uint32_t lostBytes_ = 0;
    uint32_t duringAnswer_ = 0;
    uint32_t unknownBytes_ = 0;
    uint32_t overlaps_ = 0;
    uint32_t turnoutsWhileStopped_ = 0;
};

}  // namespace tamo::m6050
