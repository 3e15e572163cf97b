// Running one scenario under many seeds in the serial mode, to find an
// interleaving that breaks it and the seed that replays it.
#include "host/core/host.h"

#include <cinttypes>
#include <cstdio>

namespace host {

Exploration ExploreSeeds(uint64_t first, unsigned count, const std::function<bool()>& scenario)
{
    Exploration result;
    if (GetScheduling() != Scheduling::Serial) {
        std::printf("[ explore  ] needs the serial mode (ZORV_SCHED=serial): seeds replay nothing otherwise\n");
        return result;
    }
    const uint64_t before = Seed();
    for (unsigned i = 0; i < count; i++) {
        const uint64_t seed = first + i;
        SetSeed(seed);
        result.runs++;
        if (!scenario()) {
            result.failingSeed = seed;
            std::printf("[ explore  ] run %u fails: ZORV_SCHED=serial seed %" PRIu64 " replays it\n", result.runs,
                        seed);
            break;
        }
    }
    SetSeed(before);
    return result;
}

}  // namespace host
