// The line trace recorder: every byte a channel writes and reads, its line's changes, its open
// and close and the program's keys, into a text file (trace_format.h).
//
// Thread rules: the hooks may be called from any thread (the channels' I/O threads, the
// program's thread). They only copy the event into a bounded buffer under a short lock and
// never wait for the file: what does not fit is counted and said in the trace. A thread of
// the recorder's own frames the bytes into messages and writes them a few times a second.
// Start and Finish are called from one thread, the program's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trace_format.h"

namespace tamo {

// Splits one direction of a channel's bytes into the protocol's messages, each with its
// one-line text (empty where the protocol cannot say).
class TraceFramer {
  public:
    struct Message {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    virtual ~TraceFramer() = default;
    // Bytes in (micros: the library clock); the messages they complete are appended to out.
    virtual void Feed(std::span<const uint8_t> bytes, uint64_t micros,
                      std::vector<Message>& out) = 0;
    // An unfinished message at the end, appended to out as it is.
    virtual void Flush(std::vector<Message>& out) = 0;
};
// The framer for a protocol number and a direction; nullptr: each read or write as it came.
using TraceFramerFactory = std::unique_ptr<TraceFramer> (*)(uint32_t protocol, bool toStation);

// The default size bound of a trace file: the trace stops there and says so in its last line.
inline constexpr uint64_t kTraceSizeBound = 64ull << 20;
inline constexpr size_t kTraceBufferBytes = 1 << 20;

// Opens path (replacing a file there) and starts the recorder. False with why filled when the
// file cannot be written or a trace is already running. The trace is finished at exit.
// bufferBytes: room for events not yet written (the default holds a busy second).
bool StartLineTrace(const std::string& path, uint64_t sizeBound, TraceFramerFactory framers,
                    std::string& why, size_t bufferBytes = kTraceBufferBytes);
// Writes what is buffered, the closing note, and closes the file. Safe to call again.
void FinishLineTrace();

// Counts of the running trace, for tests: events written, events lost to a full buffer.
struct LineTraceCounts {
    uint64_t written = 0;
    uint64_t lost = 0;
};
LineTraceCounts LineTraceCountsNow();
// For tests: while held, the writer leaves the buffer alone, as a writer far behind would.
void HoldLineTraceWriter(bool hold);

namespace trace_detail {
extern std::atomic<bool> on;
void Bytes(const void* channel, TraceKind kind, std::span<const uint8_t> bytes);
void Text(const void* channel, TraceKind kind, std::string_view text);
void Opening(const void* channel, uint32_t handle, uint32_t protocol, std::string_view device);
void Key(uint8_t code, uint8_t scan, std::string_view name);
}  // namespace trace_detail

// The hooks. channel is the channel object the event belongs to (its address names it until
// it is closed); each costs one load of a flag while no trace runs.
inline bool LineTraceOn() {
    return trace_detail::on.load(std::memory_order_relaxed);
}
inline void TraceWritten(const void* channel, std::span<const uint8_t> bytes) {
    if (LineTraceOn()) trace_detail::Bytes(channel, TraceKind::Tx, bytes);
}
inline void TraceRead(const void* channel, std::span<const uint8_t> bytes) {
    if (LineTraceOn()) trace_detail::Bytes(channel, TraceKind::Rx, bytes);
}
inline void TraceLineChange(const void* channel, std::string_view text) {
    if (LineTraceOn()) trace_detail::Text(channel, TraceKind::Line, text);
}
// Before the channel's thread starts, so that its first bytes are named.
inline void TraceOpening(const void* channel, uint32_t handle, uint32_t protocol,
                         std::string_view device) {
    if (LineTraceOn()) trace_detail::Opening(channel, handle, protocol, device);
}
// The channel is gone (closed, or its open failed: why says so); its name is free again.
inline void TraceClosed(const void* channel, std::string_view why) {
    if (LineTraceOn()) trace_detail::Text(channel, TraceKind::Close, why);
}
inline void TraceKey(uint8_t code, uint8_t scan, std::string_view name) {
    if (LineTraceOn()) trace_detail::Key(code, scan, name);
}

}  // namespace tamo
