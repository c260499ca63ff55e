// What every emulated station shares, so that an emulator holds only its protocol: the bytes
// it has for the PC, its origin on the layout and its place in the layout's journal, its
// switch queue with the pace of the rails, and the fault hooks tests use.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/sim_layout.h"
#include "sim/station.h"
#include "sim/switch_queue.h"

namespace tamo {

class StationBase : public Station {
  public:
    StationBase(SimLayout& layout, const SwitchQueue::Options& switches);

    std::vector<uint8_t> TakeOutput() override;
    SimLayout& Layout() override { return layout_; }
    // The origin of everything this station's PC commands.
    Origin PcOrigin() const { return pc_; }

    // Fault hooks for tests: bytes put on the line just before the next answer; the next
    // count answers are lost; a silent station sends nothing at all (a dead interface).
    void InjectOutput(std::span<const uint8_t> bytes);
    void DropAnswers(uint32_t count) { dropAnswers_ = count; }
    void SetSilent(bool silent) { silent_ = silent; }
    bool Silent() const { return silent_; }

  protected:
    // An answer to the PC: after any injected bytes, unless answers are to be dropped.
    void Answer(std::span<const uint8_t> bytes);
    // Bytes for the PC that answer nothing (an echo, a break, a report).
    void Emit(std::span<const uint8_t> bytes);
    // What the station has for the PC so far (to log what a command was answered).
    const std::vector<uint8_t>& Output() const { return out_; }

    // Brings the layout to now: switch commands whose turn has come reach the rails, then the
    // trains move.
    void AdvanceTo(Millis now);
    // The changes on the layout since the last call, oldest first. False when the station fell
    // so far behind that the journal lost some: it should then treat everything as changed.
    bool CatchUp(std::vector<SimLayout::Change>& changes);
    // When Tick is wanted next: after moving while trains move, else after idle, and no later
    // than the next switch command's turn on the rails.
    Millis NextTick(Millis now, Millis moving, Millis idle) const;

    SwitchQueue& Switches() { return switches_; }

    SimLayout& layout_;
    const Origin pc_;

  private:
    SwitchQueue switches_;
    uint64_t cursor_;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> injected_;
    uint32_t dropAnswers_ = 0;
    bool silent_ = false;
};

}  // namespace tamo
