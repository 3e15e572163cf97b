// The link on a zero-latency simulated instrument: CPU time of a short
// query round trip, and throughput of a large binary-block answer with the
// default and the largest read buffer. The harness and its bus are the link
// tests' own (compiled in here, since the benchmark is one binary).
#include "tests/link/link_harness.cpp"
#include "tests/link/sim_bus.cpp"

#include <benchmark/benchmark.h>

namespace {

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
    linktest::LinkHarness harness;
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
    linktest::LinkHarness harness({}, [&] {
        host::PresetHardwareDword(linktest::kInstrumentInstance, u"ReadBufferSize", readBuffer);
    });
    if (harness.Open() != STATUS_SUCCESS) {
        state.SkipWithError("link did not start");
        return;
    }
    const std::string header = "#7" + std::to_string(kBlockBytes);
    const size_t total = header.size() + kBlockBytes + 1;
    for (auto _ : state) {
        std::string answer;
        harness.Send("DATA:BLOC? " + std::to_string(kBlockBytes) + "\n");
        harness.Receive(&answer, [&](const std::string& got) { return got.size() >= total; }, 1000000);
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
}
BENCHMARK(BlockAnswer)->Arg(1024)->Arg(128000)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
