// What the program shows: its decoder slots and its switch range, handed to the driver so
// that it reads them from the station.
#include <algorithm>

#include "channel.h"
#include "tamo.h"

namespace tamo {

uint32_t Channel::WatchLoc(uint32_t slot, uint32_t address) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Running || stop_) return TAMO_E_BAD_HANDLE;
    if (slot >= kWatchSlots || address > kMaxLocoAddress) return TAMO_E_RANGE;
    const uint32_t entry = address + 1;
    if (watchedSlots_[slot] == entry) return 0;
    watchedSlots_[slot] = entry;
    driver_->WatchSlots(WatchedAddressesLocked());
    locosToRead_.push_back(address);
    Wake();
    return 0;
}

uint32_t Channel::WatchTurnouts(uint32_t first, uint32_t last) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::Running || stop_) return TAMO_E_BAD_HANDLE;
    if (first == 0 || last > kMaxTurnouts) return TAMO_E_RANGE;
    watchFirst_ = first;
    watchLast_ = last;
    turnoutsToWatch_ = true;
    Wake();
    return 0;
}

std::vector<uint32_t> Channel::WatchedAddressesLocked() const {
    std::vector<uint32_t> addresses;
    for (uint32_t entry : watchedSlots_)
        if (entry != 0) addresses.push_back(entry - 1);
    return addresses;
}

void Channel::DeliverWatchedLocked(Millis now) {
    // A driver still opening, or a station not heard, is told once it is up.
    if (restartPending_ || !LineUpLocked()) return;
    if (turnoutsToWatch_) {
        turnoutsToWatch_ = false;
        if (watchFirst_ <= watchLast_) driver_->WatchTurnouts(*this, watchFirst_, watchLast_, now);
    }
    // A locomotive with a command still queued is read once the driver has taken it, so the
    // answer tells what the station has after it, and cannot undo it in the image. One whose
    // speed and functions both wait (the stop at start) needs no read: the station will have
    // what the image shows.
    const std::deque<Queued>& locos = lanes_[static_cast<size_t>(Lane::Loco)];
    auto waiting = [&](uint32_t address, Command::Kind kind) {
        return std::any_of(locos.begin(), locos.end(), [&](const Queued& q) {
            return q.command.target == address && q.command.kind == kind;
        });
    };
    std::vector<uint32_t> reads, later;
    for (uint32_t address : locosToRead_) {
        const bool speed = waiting(address, Command::Kind::LocSpeed);
        const bool functions = waiting(address, Command::Kind::LocFunction);
        if (speed && functions)
            image_.locoRead[address] = 1;
        else
            ((speed || functions) && driver_->ReadsLocos() ? later : reads).push_back(address);
    }
    locosToRead_.swap(later);
    for (uint32_t address : reads) driver_->RefreshLoco(*this, address, now);
}

void Channel::WatchAgainLocked() {
    // A fresh driver knows nothing of what the program shows: everything is read again.
    driver_->WatchSlots(WatchedAddressesLocked());
    locosToRead_ = WatchedAddressesLocked();
    turnoutsToWatch_ = watchFirst_ <= watchLast_;
}

}  // namespace tamo
