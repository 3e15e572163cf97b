// Fault injection. A service asks ShouldFail before it does its work; a plan
// fails the n-th call of a service from the time the plan was added (and the
// `count` calls after it), every call of a service, or only the calls that
// carry a given pool tag. Every call is counted per service.
//
// Services are asked on every request, and almost always with no plan at
// all: a call then only finds its service's counter in a small table keyed
// by the name's address (checked against the name's text, since a caller
// may pass a name it built) and bumps it, taking no lock the threads share.
#include "host/sched/sched.h"

#include <map>
#include <memory>

namespace host {
namespace {

struct ActivePlan {
    FaultPlan plan;
    uint64_t seen = 0;  // matching calls since the plan was added
};

// One per service name, never freed: the fast table points at them.
struct ServiceCalls {
    explicit ServiceCalls(std::string serviceName) : name(std::move(serviceName)) {}
    const std::string name;
    std::atomic<uint64_t> count{0};
};

// A name's address and its counter; immutable once published in a slot.
struct NameSlot {
    const char* address;
    ServiceCalls* calls;
};

constexpr size_t kNameSlots = 64;

struct FaultState {
    std::mutex mutex;  // guards plans, services and slot replacement
    std::vector<ActivePlan> plans;
    std::atomic<size_t> planCount{0};  // plans.size(), read without the mutex
    std::map<std::string, std::unique_ptr<ServiceCalls>, std::less<>> services;
    std::vector<std::unique_ptr<NameSlot>> slotsMade;  // keeps replaced slots reachable
    std::atomic<NameSlot*> slots[kNameSlots] = {};
};

FaultState& State()
{
    static auto* state = new FaultState;
    return *state;
}

size_t SlotIndex(const char* service)
{
    return size_t((reinterpret_cast<uintptr_t>(service) >> 3) * 0x9E3779B97F4A7C15ull >> 58) % kNameSlots;
}

ServiceCalls* CallsLocked(FaultState& state, std::string_view service)
{
    auto it = state.services.find(service);
    if (it == state.services.end()) {
        it = state.services.emplace(std::string(service), std::make_unique<ServiceCalls>(std::string(service))).first;
    }
    return it->second.get();
}

ServiceCalls* CallsOf(FaultState& state, const char* service)
{
    std::atomic<NameSlot*>& slot = state.slots[SlotIndex(service)];
    const NameSlot* known = slot.load(std::memory_order_acquire);
    if (known != nullptr && known->address == service && known->calls->name == service) {
        return known->calls;
    }
    std::lock_guard<std::mutex> guard(state.mutex);
    ServiceCalls* calls = CallsLocked(state, service);
    state.slotsMade.push_back(std::make_unique<NameSlot>(NameSlot{service, calls}));
    slot.store(state.slotsMade.back().get(), std::memory_order_release);
    return calls;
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
    state.planCount.store(state.plans.size(), std::memory_order_release);
}

void ClearFaults()
{
    auto& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.plans.clear();
    state.planCount.store(0, std::memory_order_release);
    for (auto& [name, calls] : state.services) {
        calls->count.store(0, std::memory_order_relaxed);
    }
}

bool ShouldFail(const char* service, NTSTATUS* status, ULONG tag)
{
    auto& state = State();
    ServiceCalls* calls = CallsOf(state, service);
    if (state.planCount.load(std::memory_order_acquire) == 0) {
        calls->count.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::lock_guard<std::mutex> guard(state.mutex);
    calls->count.fetch_add(1, std::memory_order_relaxed);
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
    auto it = state.services.find(std::string_view(service));
    return it != state.services.end() ? it->second->count.load(std::memory_order_relaxed) : 0;
}

}  // namespace host
