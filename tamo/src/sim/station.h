// An emulated command station: bytes from the PC in, bytes to the PC out, time passing.
// It has no I/O of its own; a runner carries its bytes over a socket pair or a pseudo-terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/millis.h"

namespace tamo {

class SimLayout;

class Station {
  public:
    virtual ~Station() = default;
    // Bytes the PC sent.
    virtual void Receive(std::span<const uint8_t> bytes, Millis now) = 0;
    // Time has passed: the layout moves, reports are queued. Returns when it wants Tick again.
    virtual Millis Tick(Millis now) = 0;
    // Takes the bytes the station has to send to the PC (moves them out).
    virtual std::vector<uint8_t> TakeOutput() = 0;
    virtual SimLayout& Layout() = 0;
    // The rate the PC's end of the line is set to. A station whose interface listens at another
    // rate reads garbage, as a real one would; most stations ignore it.
    virtual void SetLineRate(uint32_t baud) { (void)baud; }

    // Called for every command the station takes: its bytes and what it did, as text.
    using CommandLog =
        std::function<void(std::span<const uint8_t> command, const std::string& text)>;
    // Keeps log and returns true; false (the default) for a station that cannot describe its
    // commands, which drops log.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): by value, as overrides move it in
    virtual bool SetCommandLog(CommandLog log) {
        (void)log;
        return false;
    }
    // The station restarts as after its reset keys. False (the default) when it cannot.
    virtual bool Restart() { return false; }
};

// What a protocol folder with an emulator offers the protocol table: its station on a layout.
using StationFactory = std::unique_ptr<Station> (*)(SimLayout& layout);

}  // namespace tamo
