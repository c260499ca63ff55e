// One idle pass worth of library queries on an open SIM channel: the state, the clock, eight
// decoder slots (speed and function bits), 256 turnouts and 73 sensor groups. Limit 5 us.
#include <benchmark/benchmark.h>

#include <string>

#include "tamo.h"

namespace {

constexpr uint32_t kIntellibox = 18;

void IdlePassQueries(benchmark::State& state) {
    uint32_t channel = TamoOpen("SIM", kIntellibox, 0);
    if (channel == 0) {
        state.SkipWithError(
            ("SIM not available: " + std::string(TamoQueryErrorText(TamoErrno))).c_str());
        return;
    }
    for (auto _ : state) {
        uint32_t sum = TamoQueryState(channel) + TamoQueryTime();
        for (uint32_t address = 1; address <= 8; ++address) {
            sum += static_cast<uint32_t>(TamoQueryLocSpeed(channel, address));
            sum += TamoQueryLocFunction(channel, address);
        }
        for (uint32_t number = 1; number <= 256; ++number) sum += TamoQueryTurnout(channel, number);
        for (uint32_t group = 1; group <= 73; ++group) sum += TamoQuerySensorGroup(channel, group);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (2 + 16 + 256 + 73));
    TamoClose(channel);
}
BENCHMARK(IdlePassQueries)
    ->Name("tamo_idle_pass_queries")
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5);

}  // namespace
