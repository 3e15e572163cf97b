// What every benchmark shares: the host started once on the virtual clock
// with DPCs where the platform runs them (on the queuing processor), and
// the process's context switches as a counter.
#pragma once

#include "host/core/host.h"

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

// Context switches of the whole process so far: voluntary ones (a thread
// blocked: the hand-overs) and involuntary ones (the machine's other load
// took the processor).
struct Switches {
    int64_t voluntary;
    int64_t involuntary;
};
inline Switches ContextSwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

// Counts the context switches of the timed loop, per iteration: "switches"
// the voluntary ones, "preempted" the involuntary ones.
class SwitchCounter {
public:
    SwitchCounter() : mStart(ContextSwitches()) {}
    // Per iteration, and per unit when an iteration holds several.
    void Report(benchmark::State& state, double unitsPerIteration = 0, const char* unit = "switches/part")
    {
        const Switches now = ContextSwitches();
        const double voluntary = double(now.voluntary - mStart.voluntary);
        state.counters["switches"] = benchmark::Counter(voluntary, benchmark::Counter::kAvgIterations);
        state.counters["preempted"] =
            benchmark::Counter(double(now.involuntary - mStart.involuntary), benchmark::Counter::kAvgIterations);
        if (unitsPerIteration > 0) {
            state.counters[unit] =
                benchmark::Counter(voluntary / unitsPerIteration, benchmark::Counter::kAvgIterations);
        }
    }

private:
    Switches mStart;
};

}  // namespace bench
