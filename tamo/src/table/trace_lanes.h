// Which lane of the program's queue a request on the line came from, read from its bytes, so
// that a replay lets a request go before its turn only where the lanes let it.
#pragma once

#include <cstdint>
#include <span>

namespace tamo {

// The queue's lanes as they show on the line: power (Go, Stop, Halt) goes first, then
// locomotives, then turnouts; Other is everything else (the hand-shake, the reads, the end).
enum class TraceLane : uint8_t { Power, Loco, Turnout, Other };

struct TraceRequestLane {
    TraceLane lane = TraceLane::Other;
    uint32_t target = 0;  // Loco: the locomotive (its address, or its slot where the line says)
    uint32_t kind = 0;    // Loco: which of its commands (speed, a function group)
};

TraceRequestLane TraceLaneOf(uint32_t protocol, std::span<const uint8_t> request);

// True when the program may send early before passed, recorded before it: a higher lane goes
// before a lower one, and a locomotive's speed and functions go out in either order (the
// driver sends each once it holds the locomotive's state), but not two of its commands of one
// kind (two speeds: the later would be overtaken). Nothing passes a request of Other.
bool TraceMayOvertake(const TraceRequestLane& early, const TraceRequestLane& passed);

// True where one write carries what several commands set (a Selectrix locomotive's byte holds
// its speed, direction and light), so that two commands are one write or two, the same bytes
// twice, as they meet the line.
bool TraceWritesMerge(uint32_t protocol);

}  // namespace tamo
