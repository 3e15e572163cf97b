// IRQL and spin locks. A KSPIN_LOCK holds its owner's HostThread pointer
// (0 when free); acquiring raises to DISPATCH_LEVEL and spins with yields.
// The holder taking it again, or a thread releasing one it does not hold,
// is a broken rule.
#include "host/sched.h"

#include <thread>

namespace host {
namespace {

void Acquire(PKSPIN_LOCK lock, HostThread* thread, const void* caller)
{
    const auto self = reinterpret_cast<KSPIN_LOCK>(thread);
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self) {
        Violation("spin lock taken again by its holder", caller, "spin lock %p is already held by '%s'",
                  (void*)lock, thread->name.c_str());
    }
    CheckLockOrder(lock, "spin lock", caller);
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            break;
        }
        std::this_thread::yield();
    }
    PushHeldLock(lock, "spin lock", caller);
}

// False (after a captured violation) when the thread does not hold the lock.
bool Release(PKSPIN_LOCK lock, HostThread* thread, const void* caller)
{
    const KSPIN_LOCK owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (owner != reinterpret_cast<KSPIN_LOCK>(thread)) {
        CheckOrCapture("spin lock released that is not held", caller, "spin lock %p released by '%s'; %s",
                       (void*)lock, thread->name.c_str(),
                       owner == 0 ? "it is free"
                                  : ("held by '" + reinterpret_cast<HostThread*>(owner)->name + "'").c_str());
        return false;
    }
    PopHeldLock(lock);
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    return true;
}

}  // namespace
}  // namespace host

using namespace host;

KIRQL KeGetCurrentIrql(void)
{
    return CurrentIrql();
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    const void* caller = __builtin_return_address(0);
    HostThread* thread = RequireThread(caller);
    const KIRQL current = thread->irql;
    if (NewIrql < current) {
        Violation("IRQL lowered by KeRaiseIrql", caller, "KeRaiseIrql to %d at IRQL %d", NewIrql, current);
    }
    *OldIrql = current;
    thread->irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    const void* caller = __builtin_return_address(0);
    HostThread* thread = RequireThread(caller);
    const KIRQL current = thread->irql;
    if (NewIrql > current) {
        Violation("IRQL raised by KeLowerIrql", caller, "KeLowerIrql to %d at IRQL %d", NewIrql, current);
    }
    thread->irql = NewIrql;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    ForgetLocksIn(SpinLock, sizeof(*SpinLock));
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    const void* caller = __builtin_return_address(0);
    HostThread* thread = RequireThread(caller);
    const KIRQL old = thread->irql;
    if (old > DISPATCH_LEVEL) {
        Violation("IRQL too high", caller, "KeAcquireSpinLock at IRQL %d", old);
    }
    thread->irql = DISPATCH_LEVEL;
    Acquire(SpinLock, thread, caller);
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    const void* caller = __builtin_return_address(0);
    HostThread* thread = RequireThread(caller);
    if (NewIrql > DISPATCH_LEVEL) {
        Violation("IRQL raised by KeReleaseSpinLock", caller, "KeReleaseSpinLock to IRQL %d", NewIrql);
    }
    Release(SpinLock, thread, caller);
    thread->irql = NewIrql;
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    const void* caller = __builtin_return_address(0);
    HostThread* thread = RequireThread(caller);
    if (thread->irql < DISPATCH_LEVEL) {
        Violation("spin lock below DISPATCH_LEVEL", caller, "KeAcquireSpinLockAtDpcLevel at IRQL %d",
                  thread->irql.load());
    }
    Acquire(SpinLock, thread, caller);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    const void* caller = __builtin_return_address(0);
    Release(SpinLock, RequireThread(caller), caller);
}
