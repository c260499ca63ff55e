// An emulated Intellibox on a simulated layout: P50 (6050) bytes, P50X binary and the few
// P50X ASCII commands a driver uses, the interface modes, answers with their error codes, the
// turnout FIFO, s88 scanning and the event lists for changes made by anyone but its PC.
//
// The turnout FIFO holds 16 commands and puts one on the rails every turnoutDrainMillis (25 ms
// by default, about what an Intellibox manages): an accepted command is answered 40 (accepted,
// slow down) from the 13th held on, and the 17th is refused with 09 (send again later). Each
// output goes on and off at the rails when its command's turn comes (SimLayout::Outputs).
// An output the PC leaves on goes off by itself after 5 s, as the station's longest on-time
// (special option 14) has it.
// A locomotive command without Force to a loco another controller drove since the PC last
// forced it is refused with 0D.
//
// Binary commands are decoded by p50x_commands.h and run by one small handler each (the table
// in p50x_station.cpp). Bytes in, bytes out; no I/O and no clock of its own. Not thread-safe
// (see SimLayout).
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "p50x_commands.h"
#include "p50x_messages.h"
#include "sim/sim_layout.h"
#include "sim/station_base.h"

namespace tamo::p50x {

class P50xStation final : public StationBase {
  public:
    // The interface setting of the station's menu (its special option 2).
    enum class Mode : uint8_t { P50Only, P50XOnly, Mixed };
    struct Options {
        Mode mode = Mode::Mixed;
        bool downloadMode = false;          // answers 'D' to a bare XNOP, nothing else
        uint32_t turnoutFifo = 16;          // turnout commands it holds (the 17th gets 09)
        uint32_t turnoutLowSpaceFrom = 13;  // from this many held on, an accepted one gets 40
        Millis turnoutDrainMillis = 25;     // rail time of each turnout command, one after another
        Millis turnoutLongestOn = 5000;  // an output still on after this goes off (its option 14)
        uint32_t locoSlots = 119;
        uint8_t scanHalfModules = 16;  // s88 half-modules read (its special option 8)
        // Turnouts 1..this are Motorola decoders (their range ends at 320), the rest DCC.
        uint32_t motorolaTurnouts = 0;
    };

    explicit P50xStation(SimLayout& layout);
    P50xStation(SimLayout& layout, const Options& options);

    void Receive(std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(Millis now) override;
    bool SetCommandLog(CommandLog log) override {
        log_ = std::move(log);
        return true;
    }
    // The station restarts (its reset keys): back to its power-on mode, its input and its
    // turnout FIFO dropped, a break sent to the PC.
    bool Restart() override;

    // Whether P50X commands need the lead-in now (mixed), are bare (P50X only), or are off.
    Mode CurrentMode() const { return mode_; }
    // The turnout's decoder takes the Motorola format (else DCC).
    bool Motorola(uint32_t turnout) const { return turnout <= options_.motorolaTurnouts; }

    // Fault cases for tests (with those of StationBase): the station overheats (power cannot
    // come on); the next count status answers are replaced by code.
    void SetOverheated(bool hot) { overheated_ = hot; }
    void ForceStatus(uint8_t code, uint32_t count);

  private:
    friend struct P50xHandlers;

    void Sync(Millis now);
    void NoteChange(const SimLayout::Change& change);
    void Process(Millis now);
    size_t ProcessOne(std::span<const uint8_t> rest, Millis now);
    // raw: the command's bytes as they came, its lead-in included.
    void RunBinary(const BinaryCommand& command, std::span<const uint8_t> raw, Millis now);
    void RunAscii(const std::string& line, std::span<const uint8_t> raw);
    void RunP50(std::span<const uint8_t> c);
    void Reply(const Bytes& bytes) { Answer(bytes); }
    void AnswerStatus(uint8_t code);
    void Log(std::span<const uint8_t> command, const std::string& text);
    bool TakeSlot(uint32_t address);
    uint16_t ModuleInputs(uint32_t module) const;

    Options options_;
    Mode mode_;
    std::vector<uint8_t> in_;
    CommandLog log_;

    bool pwOff_ = false;
    bool stateChanged_ = false;
    bool overheated_ = false;
    std::set<uint32_t> sensorEvents_;   // modules
    std::vector<uint32_t> locoEvents_;  // addresses, oldest first, each once
    std::deque<TurnoutEvent> turnoutEvents_;
    std::set<uint32_t> slots_;
    std::set<uint32_t> heldElsewhere_;  // locos another controller drove since the PC forced them
    std::set<uint32_t> commanded_;      // locos other controllers commanded since the start
    uint8_t forcedCode_ = 0;
    uint32_t forcedCount_ = 0;
};

}  // namespace tamo::p50x
