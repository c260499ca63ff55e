// The line trace's framers: each protocol's bytes split into its messages with the codec's
// one-line text. The recorder frames with them, and the replay frames the program's requests
// with the same ones, so both see the same messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/line_trace.h"

namespace tamo {

// The framer of a protocol number in one direction; nullptr where the protocol has none (its
// bytes are then traced as they were written or read).
std::unique_ptr<TraceFramer> MakeTraceFramer(uint32_t protocol, bool toStation);

}  // namespace tamo

namespace tamo {

// What TraceAnswerLength says besides a length.
inline constexpr size_t kAnswerNeedMore = SIZE_MAX - 1;  // the answer is not whole yet
inline constexpr size_t kAnswerUnknown = SIZE_MAX;       // the protocol cannot tell

// For a station that answers its requests one after another: the length of the answer to
// request (its bytes and the framer's text) at the front of stream; 0 when it has none.
// kAnswerUnknown for protocols whose stations also speak unasked (LocoNet, XpressNet) and
// for bytes that cannot begin the answer.
size_t TraceAnswerLength(uint32_t protocol, std::span<const uint8_t> request,
                         const std::string& text, std::span<const uint8_t> stream);

// True for a request that only reads, not a command (an Intellibox's XEvent, XStatus and XNOP
// and its status reads, an s88 read of the 6050, a Selectrix read, the XpressNet status,
// locomotive and accessory requests, LocoNet's slot and switch state requests): a driver sends
// them by its clock or when it wants a state fresh, so how many come between two commands
// depends on timing.
bool TraceIsRead(uint32_t protocol, std::span<const uint8_t> request);

// What a station that has nothing to report answers to such a read the trace never saw (an
// s88 read of another count of modules: no input on); nullopt where it cannot be said.
std::optional<std::vector<uint8_t>> TraceIdleAnswer(uint32_t protocol,
                                                    std::span<const uint8_t> request);

// True when this read returns a state of the station (a 6050's s88 modules, a Selectrix bus
// address, an Intellibox's XLokSts), so that the answer to an unrecorded one is the one
// recorded last; false when it returns what happened since the last (an Intellibox's XEvent).
bool TraceReadsState(uint32_t protocol, std::span<const uint8_t> request);

// True for a station that sends every message back as it takes it (LocoNet's bus echo).
bool TraceStationEchoes(uint32_t protocol);

}  // namespace tamo
