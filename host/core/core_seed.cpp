// The one seed behind every random choice of the host and the bus. Setting
// it restarts the generator, so a run (or one test) repeats its choices.
#include "host/sched/sched.h"

#include <random>

namespace host {
namespace {

struct SeedState {
    LeanLock mutex;
    uint64_t seed = 1;
    std::mt19937_64 generator{1};
};

SeedState& State()
{
    static auto* state = new SeedState;
    return *state;
}

}  // namespace

uint64_t Seed()
{
    auto& state = State();
    std::lock_guard<LeanLock> guard(state.mutex);
    return state.seed;
}

void SetSeed(uint64_t seed)
{
    // First, as it lets the threads the last run left runnable finish (their
    // random choices still from the old generator); it takes the dispatcher
    // lock, which comes before the seed's.
    ResetSchedule(seed);
    auto& state = State();
    std::lock_guard<LeanLock> guard(state.mutex);
    state.seed = seed;
    state.generator.seed(seed);
}

uint64_t Random()
{
    auto& state = State();
    std::lock_guard<LeanLock> guard(state.mutex);
    return state.generator();
}

}  // namespace host
