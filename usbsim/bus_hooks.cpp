/*
 * Counts planned outcomes down as requests arrive: Take passes one request over the whole list in
 * the order the plans were added and returns at most one outcome.
 */
#include "usbsim/bus_hooks.h"

namespace usbsim {

void OutcomePlans::Add(const RequestKind& kind, uint32_t nth, const PlannedOutcome& outcome)
{
    // An nth of 0 becomes 1, since a remaining of 0 would wrap around at its first decrement.
    mPlans.push_back({kind, nth == 0 ? 1 : nth, outcome});
}

bool OutcomePlans::Matches(const RequestKind& kind, const RequestFacts& request)
{
    if (kind.function != request.function) {
        return false;
    }
    if (kind.endpoint && kind.endpoint != request.endpoint) {
        return false;
    }
    return !kind.descriptorType || kind.descriptorType == request.descriptorType;
}

std::optional<PlannedOutcome> OutcomePlans::Take(const RequestFacts& request)
{
    std::optional<PlannedOutcome> chosen;
    for (auto plan = mPlans.begin(); plan != mPlans.end();) {
        // Only a match counts: remaining 2 drops to 1, then to 0 at the second match. The loop
        // runs on after a hit so that later plans count this request too.
        if (Matches(plan->kind, request) && --plan->remaining == 0) {
            if (!chosen) {
                chosen = plan->outcome;
            }
            plan = mPlans.erase(plan);
        } else {
            ++plan;
        }
    }
    return chosen;
}

}  // namespace usbsim
