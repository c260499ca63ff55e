/*
 * Gathers an emulator's answers and reports in one buffer until the caller takes them, and on each
 * advance feeds due switch commands to the layout before moving it to the same time.
 */
#include "station_base.h"

#include <algorithm>

namespace tamo {

StationBase::StationBase(SimLayout& layout, const SwitchQueue::Options& switches)
    : layout_(layout), pc_(layout.NewOrigin()), switches_(switches), cursor_(layout.Cursor()) {}

std::vector<uint8_t> StationBase::TakeOutput() {
    std::vector<uint8_t> out;
    out.swap(out_);
    return out;
}

void StationBase::InjectOutput(std::span<const uint8_t> bytes) {
    injected_.insert(injected_.end(), bytes.begin(), bytes.end());
}

void StationBase::Answer(std::span<const uint8_t> bytes) {
    // A dropped answer leaves the injected bytes waiting: after DropAnswers(1) they go out before
    // the second answer.
    if (dropAnswers_ > 0) {
        --dropAnswers_;
        return;
    }
    Emit(injected_);
    injected_.clear();
    Emit(bytes);
}

void StationBase::Emit(std::span<const uint8_t> bytes) {
    if (silent_) return;
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void StationBase::AdvanceTo(Millis now) {
    switches_.Run(layout_, pc_, now);
    layout_.Advance(now);
}

bool StationBase::CatchUp(std::vector<SimLayout::Change>& changes) {
    return layout_.ReadChanges(cursor_, changes);
}

Millis StationBase::NextTick(Millis now, Millis moving, Millis idle) const {
    Millis next = now + (layout_.Moving() ? moving : idle);
    // A turn of 0 means nothing is due; an overdue one, say 990 at now 1000, gives 1001 rather
    // than a time already gone.
    if (Millis turn = switches_.NextTurn(); turn != 0)
        next = std::min(next, std::max(turn, now + 1));
    return next;
}

}  // namespace tamo
