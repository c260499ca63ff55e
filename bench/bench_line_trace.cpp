// What the line trace costs the line's own thread: one hook call (a poll's byte written, its
// answer read) while a trace runs, beside the same call with no trace.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/line_trace.h"
#include "table/trace_framers.h"

namespace {

constexpr uint32_t kIntellibox = 18;

void TraceHook(benchmark::State& state) {
    const bool on = state.range(0) != 0;
    char path[] = "/tmp/korvan-bench-trace-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no scratch file");
        return;
    }
    ::close(fd);
    std::string why;
    const int channel = 0;  // any address names the channel
    if (on) {
        if (!tamo::StartLineTrace(path, tamo::kTraceSizeBound, tamo::MakeTraceFramer, why)) {
            state.SkipWithError(why.c_str());
            ::unlink(path);
            return;
        }
        tamo::TraceOpening(&channel, 1, kIntellibox, "SIM");
    }
    const uint8_t poll[] = {0xC8};
    const uint8_t answer[] = {0x00};
    for (auto _ : state) {
        tamo::TraceWritten(&channel, poll);
        tamo::TraceRead(&channel, answer);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
    if (on) {
        tamo::TraceClosed(&channel, "");
        tamo::FinishLineTrace();
    }
    ::unlink(path);
}
BENCHMARK(TraceHook)
    ->Name("line_trace_hooks")
    ->ArgName("on")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kNanosecond)
    ->Repetitions(3);

}  // namespace
