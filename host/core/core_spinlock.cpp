// IRQL and spin locks. A KSPIN_LOCK holds its owner's HostThread pointer
// (0 when free); acquiring raises to DISPATCH_LEVEL and spins briefly, then
// sleeps until a release wakes it (a host thread may lose its processor while
// it holds the lock, which a real one never does). The holder taking it
// again, or a thread releasing one it does not hold, is a broken rule.
// Lowering the IRQL below DISPATCH_LEVEL runs the DPCs the thread queued.
#include "host/sched/sched.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host {
namespace {

constexpr int kSpins = 200;

// Sleepers on spin locks, in slots by lock address: a release that finds
// sleepers in its slot bumps the slot's sequence and wakes them all.
struct alignas(64) SleepSlot {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> sleepers{0};
};
constexpr size_t kSleepSlots = 64;
SleepSlot gSleepSlots[kSleepSlots];

SleepSlot& SlotOf(PKSPIN_LOCK lock)
{
    return gSleepSlots[(reinterpret_cast<uintptr_t>(lock) >> 4) % kSleepSlots];
}

bool TryTake(PKSPIN_LOCK lock, KSPIN_LOCK self)
{
    KSPIN_LOCK expected = 0;
    return __atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

// A lock that was not free at the first try (Acquire takes a free one
// with one atomic, before any count of sleepers).
[[gnu::noinline]] void TakeContended(PKSPIN_LOCK lock, KSPIN_LOCK self)
{
    // On one processor the holder cannot run while this thread spins.
    const int spins = GetCpuPlacement() == CpuPlacement::One ? 0 : kSpins;
    for (int i = 0; i < spins; i++) {
        if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0 && TryTake(lock, self)) {
            return;
        }
        __builtin_ia32_pause();
    }
    WakeDeferredNow();  // whoever this thread readied may be the one to free the lock
    SleepSlot& slot = SlotOf(lock);
    slot.sleepers.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const uint32_t seen = slot.sequence.load(std::memory_order_seq_cst);
        if (TryTake(lock, self)) {
            break;
        }
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&slot.sequence), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
    slot.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void Give(PKSPIN_LOCK lock)
{
    SleepSlot& slot = SlotOf(lock);  // the lock's memory may be gone once it is free
    __atomic_store_n(lock, 0, __ATOMIC_SEQ_CST);
    if (slot.sleepers.load(std::memory_order_seq_cst) != 0) {
        slot.sequence.fetch_add(1, std::memory_order_seq_cst);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&slot.sequence), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
                0);
    }
}

// Serial scheduling: one thread runs at a time, so a held lock's holder is
// not running; the spinner hands the turn on until the lock is free.
void TakeSerial(PKSPIN_LOCK lock, HostThread* thread)
{
    SwitchPoint(lock);
    while (!TryTake(lock, reinterpret_cast<KSPIN_LOCK>(thread))) {
        DispatcherLock dispatcher;
        SerialSpinUntilFreeLocked(dispatcher, thread, lock);
    }
}

// The reports stand apart, so that the paths that find nothing wrong stay
// short (no frame for the report's strings).
[[gnu::noinline, gnu::cold]] void ReportTakenAgain(PKSPIN_LOCK lock, HostThread* thread, const void* caller)
{
    Violation("spin lock taken again by its holder", caller, "spin lock %p is already held by '%s'", (void*)lock,
              thread->name.c_str());
}

[[gnu::noinline, gnu::cold]] void ReportNotHeld(PKSPIN_LOCK lock, HostThread* thread, KSPIN_LOCK owner,
                                                const void* caller)
{
    CheckOrCapture("spin lock released that is not held", caller, "spin lock %p released by '%s'; %s", (void*)lock,
                   thread->name.c_str(),
                   owner == 0 ? "it is free"
                              : ("held by '" + reinterpret_cast<HostThread*>(owner)->name + "'").c_str());
}

// Inline into each service: a call's frame costs about as much as the checks.
[[gnu::always_inline]] inline void Acquire(PKSPIN_LOCK lock, HostThread* thread, const void* caller)
{
    const auto self = reinterpret_cast<KSPIN_LOCK>(thread);
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self) {
        ReportTakenAgain(lock, thread, caller);
    }
    CheckLockOrder(thread, lock, "spin lock", caller);
    if (SerialScheduling()) {
        TakeSerial(lock, thread);
    } else if (!TryTake(lock, self)) {
        TakeContended(lock, self);
    }
    PushHeldLock(thread, lock, "spin lock", caller);
}

// False (after a captured violation) when the thread does not hold the lock.
[[gnu::always_inline]] inline bool Release(PKSPIN_LOCK lock, HostThread* thread, const void* caller)
{
    const KSPIN_LOCK owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (owner != reinterpret_cast<KSPIN_LOCK>(thread)) {
        ReportNotHeld(lock, thread, owner, caller);
        return false;
    }
    PopHeldLock(thread, lock);
    Give(lock);
    if (thread->held.empty()) {
        WakeDeferredNow();
    }
    NoteSpinLockReleased(lock, caller);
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
    thread->SetIrql(NewIrql);
    SwitchPoint();
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    const void* caller = __builtin_return_address(0);
    HostThread* thread = RequireThread(caller);
    const KIRQL current = thread->irql;
    if (NewIrql > current) {
        Violation("IRQL raised by KeLowerIrql", caller, "KeLowerIrql to %d at IRQL %d", NewIrql, current);
    }
    SetThreadIrql(thread, NewIrql);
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
    thread->SetIrql(DISPATCH_LEVEL);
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
    SetThreadIrql(thread, NewIrql);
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
