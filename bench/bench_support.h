// What every benchmark shares: the host started once on the virtual clock
// with DPCs where the platform runs them (on the queuing processor), and
// the process's context switches as a counter.
#pragma once

#include "host/host.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>

namespace bench {

inline void InitializeHost()
{
    static bool done = [] {
        host::HostOptions options;
        host::Initialize(options);
        host::SetDpcPlacement(host::DpcPlacement::Local);
        return true;
    }();
    (void)done;
}

// Voluntary and involuntary context switches of the whole process so far.
inline int64_t ContextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Counts the context switches of the timed loop, per iteration.
class SwitchCounter {
public:
    SwitchCounter() : mStart(ContextSwitches()) {}
    int64_t Count() const { return ContextSwitches() - mStart; }
    // Per iteration, and per unit when an iteration holds several.
    void Report(benchmark::State& state, double unitsPerIteration = 0, const char* unit = "switches/part")
    {
        const double count = double(Count());
        state.counters["switches"] = benchmark::Counter(count, benchmark::Counter::kAvgIterations);
        if (unitsPerIteration > 0) {
            state.counters[unit] = benchmark::Counter(count / unitsPerIteration, benchmark::Counter::kAvgIterations);
        }
    }

private:
    int64_t mStart;
};

}  // namespace bench
