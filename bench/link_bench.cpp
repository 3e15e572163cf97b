// The link on a zero-latency simulated instrument: CPU time of a short
// query round trip, and throughput of a large binary-block answer with the
// default and the largest read buffer, through the link demonstration on
// the simulated bus.
#include "usbsim/link_demo.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int64_t kBlockLimitMs = 1000000;

void InitializeHost()
{
    static bool done = [] {
        host::HostOptions options;
        host::Initialize(options);
        return true;
    }();
    (void)done;
}

void ShortQuery(benchmark::State& state)
{
    InitializeHost();
    usbsim::LinkDemo harness;
    if (harness.Open() != STATUS_SUCCESS) {
        state.SkipWithError("link did not start");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(harness.Query("*STB?\n"));
    }
}
BENCHMARK(ShortQuery)->MeasureProcessCPUTime()->UseRealTime();

void BlockAnswer(benchmark::State& state)
{
    InitializeHost();
    const ULONG readBuffer = static_cast<ULONG>(state.range(0));
    constexpr size_t kBlockBytes = 1 << 20;
    usbsim::LinkDemo harness({}, [&] {
        host::PresetHardwareDword(usbsim::kDemoInstrumentInstance, u"ReadBufferSize", readBuffer);
    });
    if (harness.Open() != STATUS_SUCCESS) {
        state.SkipWithError("link did not start");
        return;
    }
    const std::string query = "DATA:BLOC? " + std::to_string(kBlockBytes) + "\n";
    for (auto _ : state) {
        std::string answer;
        if (!harness.QueryBlock(query, &answer, kBlockLimitMs)) {
            state.SkipWithError("no complete block");
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
}
BENCHMARK(BlockAnswer)->Arg(1024)->Arg(128000)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
