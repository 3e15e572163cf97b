// The link on a zero-latency simulated instrument: CPU time and context
// switches of a short query round trip, and throughput of 1 and 10 MiB
// binary-block answers with 1024-, 4096- and 128000-byte read buffers,
// through the link demonstration on the simulated bus. Their bare figures
// (the instrument alone) are in instrument_bench.cpp.
#include "tests/support/link_demo.h"

#include "bench_support.h"

namespace {

constexpr int64_t kBlockLimitMs = 1000000;

void ShortQuery(benchmark::State& state)
{
    bench::InitializeHost();
    testsupport::LinkDemo harness;
    if (harness.Open() != STATUS_SUCCESS) {
        state.SkipWithError("link did not start");
        return;
    }
    bench::SwitchCounter switches;
    for (auto _ : state) {
        benchmark::DoNotOptimize(harness.Query("*STB?\n"));
    }
    switches.Report(state);
}
BENCHMARK(ShortQuery)->MeasureProcessCPUTime()->UseRealTime();

void BlockAnswer(benchmark::State& state)
{
    bench::InitializeHost();
    const size_t blockBytes = size_t(state.range(0)) << 20;
    const ULONG readBuffer = static_cast<ULONG>(state.range(1));
    testsupport::LinkDemo harness(
        {}, [&] { host::PresetHardwareDword(usbsim::kDemoInstrumentInstance, u"ReadBufferSize", readBuffer); });
    if (harness.Open() != STATUS_SUCCESS) {
        state.SkipWithError("link did not start");
        return;
    }
    const std::string query = "DATA:BLOC? " + std::to_string(blockBytes) + "\n";
    bench::SwitchCounter switches;
    for (auto _ : state) {
        std::string answer;
        if (!harness.QueryBlock(query, &answer, kBlockLimitMs)) {
            state.SkipWithError("no complete block");
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blockBytes));
    // The link asks for one answer part per read buffer, less its header.
    switches.Report(state, double(blockBytes) / double(readBuffer - 12));
}
BENCHMARK(BlockAnswer)
    ->ArgsProduct({{1, 10}, {1024, 4096, 128000}})
    ->ArgNames({"MiB", "readBuffer"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- on the bus timing model
// Virtual time, not CPU: how long the answers take on a high-speed wire.

constexpr double kHundredNsPerMicroframe = 1250;
constexpr double kShortQueryMicroframesGoal = 2;
// High speed: 13 bulk packets of 512 bytes every 125 us.
constexpr double kBusLimitBytesPerSecond = 13.0 * 512 / 125e-6;

usbsim::PlugOptions Timed()
{
    usbsim::PlugOptions plug;
    plug.timing = true;
    return plug;
}

void TimedShortQuery(benchmark::State& state)
{
    bench::InitializeHost();
    testsupport::LinkDemo harness({}, {}, Timed());
    if (harness.Open() != STATUS_SUCCESS) {
        state.SkipWithError("link did not start");
        return;
    }
    int64_t virtualTime = 0;
    for (auto _ : state) {
        const int64_t start = host::Now();
        if (harness.Query("*IDN?\n").empty()) {
            state.SkipWithError("no answer");
            return;
        }
        virtualTime += host::Now() - start;
    }
    state.counters["microframes"] =
        benchmark::Counter(double(virtualTime) / kHundredNsPerMicroframe, benchmark::Counter::kAvgIterations);
    // The command, the answer request and the answer fit in two microframes
    // when no query pays for an abort of an answer that has already ended.
    state.counters["microframes_goal"] = kShortQueryMicroframesGoal;
}
BENCHMARK(TimedShortQuery)->MeasureProcessCPUTime()->UseRealTime();

void TimedBlockAnswer(benchmark::State& state)
{
    bench::InitializeHost();
    const size_t blockBytes = size_t(state.range(0)) << 20;
    const ULONG readBuffer = static_cast<ULONG>(state.range(1));
    testsupport::LinkDemo harness(
        {}, [&] { host::PresetHardwareDword(usbsim::kDemoInstrumentInstance, u"ReadBufferSize", readBuffer); },
        Timed());
    if (harness.Open() != STATUS_SUCCESS) {
        state.SkipWithError("link did not start");
        return;
    }
    const std::string query = "DATA:BLOC? " + std::to_string(blockBytes) + "\n";
    int64_t virtualTime = 0;
    for (auto _ : state) {
        std::string answer;
        const int64_t start = host::Now();
        if (!harness.QueryBlock(query, &answer, kBlockLimitMs)) {
            state.SkipWithError("no complete block");
            return;
        }
        virtualTime += host::Now() - start;
    }
    const double seconds = double(virtualTime) / 1e7;
    const double rate = double(state.iterations() * blockBytes) / seconds;
    state.counters["wire_MB/s"] = rate / 1e6;
    state.counters["of_bus_limit"] = rate / kBusLimitBytesPerSecond;
}
BENCHMARK(TimedBlockAnswer)
    ->ArgsProduct({{10}, {4096, 128000}})
    ->ArgNames({"MiB", "readBuffer"})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
