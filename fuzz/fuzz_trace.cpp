// Fuzzes the line trace reader: each input is a trace file. What reads is printed again and
// replayed, every recorded request sent back to the recorded station of its channel.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "core/trace_format.h"
#include "table/trace_replay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tamo::Trace trace;
    std::string error;
    if (!tamo::ReadTrace(text, trace, error)) {
        // A refusal always says why.
        if (error.empty()) __builtin_trap();
        return 0;
    }
    for (const tamo::TraceEvent& e : trace.events) {
        // What was read is written back the same and reads again as the same event.
        tamo::TraceEvent again;
        std::string why;
        if (!tamo::ParseTraceEvent(tamo::FormatTraceEvent(e), again, why) || !(again == e))
            __builtin_trap();
    }
    for (uint32_t channel : tamo::TraceChannels(trace)) {
        tamo::TraceReplay replay(trace, channel);
        for (const tamo::TraceEvent& e : trace.events) {
            if (e.channel != channel || e.kind != tamo::TraceKind::Tx) continue;
            replay.Receive(e.bytes, 0);
            (void)replay.TakeOutput();
        }
        (void)replay.Expected();
        for (size_t k = 0; k < 4; ++k) (void)replay.KeyDue(k);
    }
    return 0;
}
