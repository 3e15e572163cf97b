// The test seam behind SetSpinLockReleasedHook: one hook for the whole
// host, looked at on every spin lock release. The flag keeps the release
// path to one atomic load while no hook is set.
#include "host/sched/sched.h"

#include <memory>
#include <utility>

namespace host {
namespace {

std::mutex gHookMutex;  // guards gHook; a leaf
std::shared_ptr<const SpinLockReleasedHook> gHook;

}  // namespace

constinit thread_local bool tInSpinLockHook = false;
constinit std::atomic<bool> gSpinLockHookSet{false};

void SetSpinLockReleasedHook(SpinLockReleasedHook hook)
{
    std::lock_guard guard(gHookMutex);
    gHook = hook ? std::make_shared<const SpinLockReleasedHook>(std::move(hook)) : nullptr;
    gSpinLockHookSet.store(gHook != nullptr, std::memory_order_release);
}

void CallSpinLockHook(const void* lock, const void* caller)
{
    std::shared_ptr<const SpinLockReleasedHook> hook;
    {
        std::lock_guard guard(gHookMutex);
        hook = gHook;
    }
    if (hook) {
        WakeDeferredNow();
        const bool outer = std::exchange(tInSpinLockHook, true);  // a hook may release a spin lock itself
        (*hook)(lock, caller);
        tInSpinLockHook = outer;
    }
}

}  // namespace host
