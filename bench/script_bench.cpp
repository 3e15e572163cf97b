// Script mode of the zorvport command on the real clock, run as a user runs
// it: a script of short queries, with the command's own start and end (a
// run of one query) taken out. Its floor is the same query through the COM
// port in this process on the virtual clock (PortShortQuery).
#include "bench_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kQueries = 10000;

std::string WriteScript(int queries)
{
    const std::string path = "/tmp/zorv-bench-script-" + std::to_string(getpid()) + "-" + std::to_string(queries);
    FILE* file = fopen(path.c_str(), "w");
    for (int i = 0; i < queries; i++) {
        fputs("*STB?\n", file);
    }
    fclose(file);
    return path;
}

// Seconds of wall time the command takes for the script; negative on failure.
double RunScript(const std::string& path)
{
    const std::string command = std::string(ZORV_TOOL) + " --script " + path + " >/dev/null 2>&1";
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ScriptRealClock(benchmark::State& state)
{
    const std::string many = WriteScript(kQueries);
    const std::string one = WriteScript(1);
    double seconds = 0;
    for (auto _ : state) {
        const double all = RunScript(many);
        const double alone = RunScript(one);
        if (all < 0 || alone < 0) {
            state.SkipWithError("the command failed");
            break;
        }
        state.SetIterationTime((all - alone) / kQueries);
        seconds += all - alone;
    }
    if (seconds > 0) {
        state.counters["queries/s"] = double(kQueries) * double(state.iterations()) / seconds;
    }
    std::remove(many.c_str());
    std::remove(one.c_str());
}
BENCHMARK(ScriptRealClock)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace
