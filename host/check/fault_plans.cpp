// Fault injection. A service asks ShouldFail before it does its work; a plan
// fails the n-th call of a service from the time the plan was added (and the
// `count` calls after it), every call of a service, or only the calls that
// carry a given pool tag. Every call is counted per service.
#include "host/sched/sched.h"

#include <map>

namespace host {
namespace {

struct ActivePlan {
    FaultPlan plan;
    uint64_t seen = 0;  // matching calls since the plan was added
};

struct FaultState {
    std::mutex mutex;
    std::vector<ActivePlan> plans;
    std::map<std::string, uint64_t, std::less<>> calls;
};

FaultState& State()
{
    static auto* state = new FaultState;
    return *state;
}

bool Triggers(ActivePlan& active)
{
    const FaultPlan& plan = active.plan;
    const uint64_t call = ++active.seen;
    if (plan.nth == 0) {
        return true;
    }
    return call >= plan.nth && call < uint64_t(plan.nth) + plan.count;
}

}  // namespace

void AddFault(const FaultPlan& plan)
{
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.plans.push_back({plan, 0});
}

void ClearFaults()
{
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.plans.clear();
    state.calls.clear();
}

bool ShouldFail(const char* service, NTSTATUS* status, ULONG tag)
{
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    ++state.calls[service];
    bool fail = false;
    for (ActivePlan& active : state.plans) {
        if (active.plan.service != service || (active.plan.tag != 0 && active.plan.tag != tag)) {
            continue;
        }
        if (Triggers(active) && !fail) {
            fail = true;
            if (status != nullptr && active.plan.status != 0) {
                *status = active.plan.status;
            }
        }
    }
    return fail;
}

uint64_t CallCount(const char* service)
{
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    auto it = state.calls.find(service);
    return it != state.calls.end() ? it->second : 0;
}

}  // namespace host
