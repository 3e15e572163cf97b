// The scheduler's internal contract: host threads, the dispatcher lock and
// what it guards, blocking and waking, the clock. Only the host core's own
// files (sched_, disp_, timer_, dpc_, work_, thread_, check_) include it.
//
// Lock order inside the host (outermost first; none is held while calling a
// driver routine):
//   dispatcher lock  - dispatcher-object state and wait lists, the timer
//                      queue, the DPC and work queues, the clock, the thread
//                      list and the runnable count, the serial schedule
//   lock-order graph, object registry, handle table, pool, fault plans,
//   captured violations, seed - leaves, each taken alone
#pragma once

#include "host/core/core.h"
#include "host/core/lean_lock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The platform's thread object. Its dispatcher header comes first so that a
// KTHREAD is waitable like any dispatcher object; the host's state follows.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
};
struct _ETHREAD : _KTHREAD {};

namespace host {

constexpr int64_t kNoDeadline = INT64_MAX;

// Header.Type of the dispatcher objects the host knows (the platform's values).
enum DispatcherType : UCHAR {
    kEventNotificationObject = 0,
    kEventSynchronizationObject = 1,
    kMutantObject = 2,
    kThreadObject = 6,
    kTimerNotificationObject = 8,
    kTimerSynchronizationObject = 9,
};
const char* DispatcherTypeName(UCHAR type);

struct HeldLock {
    const void* lock;
    const char* kind;
    const void* caller;
};

// A wait block lives on the waiting thread's stack, linked into the object's
// WaitListHead for the time of the wait.
struct WaitBlock {
    LIST_ENTRY entry;
    HostThread* thread;
};

// A list of queued DPCs (KDPC::DpcData points to the list a DPC is on); the
// list is guarded by the dispatcher lock, its count is also read without it.
struct DpcList {
    LIST_ENTRY head{&head, &head};
    std::atomic<uint32_t> count{0};
};

struct HostThread : _ETHREAD {
    HostThread(ThreadKind kind, std::string name);

    const ThreadKind kind;
    const std::string name;
    // Changed by the thread itself only; others read it for reports, so a
    // change needs no fence (a seq_cst store is a locked instruction, paid
    // at every spin lock).
    std::atomic<KIRQL> irql{PASSIVE_LEVEL};
    void SetIrql(KIRQL value) { irql.store(value, std::memory_order_relaxed); }

    // Bumped (under the dispatcher lock) by the waker; the blocked thread
    // sleeps on it (a futex) outside the lock, and the waker's futex wake
    // comes only after it released the lock, so the woken thread never blocks
    // again on the lock its waker holds.
    std::atomic<uint32_t> wakeWord{0};
    // Guarded by the dispatcher lock.
    bool blocked = false;
    NTSTATUS waitResult = STATUS_SUCCESS;
    NTSTATUS expiryResult = STATUS_TIMEOUT;  // what the deadline gives (a delay succeeds)
    DISPATCHER_HEADER* waitObject = nullptr;
    WaitBlock* waitBlock = nullptr;
    int64_t deadline = kNoDeadline;
    int64_t waitSince = 0;
    const void* waitCaller = nullptr;
    const char* waitWhat = nullptr;   // host-internal waits say what they wait for
    bool mutexAcquiredFirst = false;  // the satisfied wait took a free mutex
    bool ended = false;

    // Touched only by the thread itself (and read by reports while it is blocked).
    std::vector<HeldLock> held;
    // DPCs this thread queued at DISPATCH_LEVEL or above, to run on this
    // thread when its IRQL drops below DISPATCH_LEVEL (guarded by the
    // dispatcher lock, which KeRemoveQueueDpc takes from any thread).
    DpcList localDpcs;
    bool runningLocalDpcs = false;  // the thread itself only

    // Serial scheduling (sched_serial.cpp), guarded by the dispatcher lock:
    // the word the thread sleeps on until it has the turn, its priority,
    // the spin lock it spins on (it cannot run while that is held), and the
    // switch points it passed in a row without giving up the turn.
    std::atomic<uint32_t> turnWord{0};
    uint64_t priority = 0;
    const KSPIN_LOCK* spinningOn = nullptr;
    uint64_t streak = 0;

    // System threads: where PsTerminateSystemThread returns to.
    std::jmp_buf* exitJump = nullptr;
    std::function<void()> body;
};

HostThread* FromKthread(PKTHREAD thread);
// The calling host thread (sched_threads.cpp sets it); constinit, so that
// reading it from another file costs no call.
extern constinit thread_local HostThread* tCurrentThread;
void ReportUnknownThread(const void* caller);
// The calling host thread; a violation naming the caller on an unknown thread.
inline HostThread* RequireThread(const void* caller)
{
    HostThread* thread = tCurrentThread;
    if (thread == nullptr) {
        ReportUnknownThread(caller);
    }
    return thread;
}

// ---------------------------------------------------------------- spare nodes
// Nodes of a node-based map or set kept for reuse, guarded as the container
// is: the pool's block table adds and drops an element at every allocation
// and free, and a heap allocation and free each time cost more than the rest
// of it (a pool resource cost more still).
template <class Container>
class SpareNodes {
public:
    using Node = typename Container::node_type;
    template <class Key, class Mapped>
    void Put(Container& map, const Key& key, const Mapped& mapped)
    {
        if (mNodes.empty()) {
            map.insert_or_assign(key, mapped);
            return;
        }
        Node node = std::move(mNodes.back());
        mNodes.pop_back();
        node.key() = key;
        node.mapped() = mapped;
        auto result = map.insert(std::move(node));
        if (!result.inserted) {
            result.position->second = mapped;
            Keep(std::move(result.node));
        }
    }
    template <class Value>
    typename Container::iterator Add(Container& set, const Value& value)
    {
        if (mNodes.empty()) {
            return set.insert(value);
        }
        Node node = std::move(mNodes.back());
        mNodes.pop_back();
        node.value() = value;
        return set.insert(std::move(node));
    }
    template <class Position>
    void Drop(Container& container, Position position)
    {
        Keep(container.extract(position));
    }

private:
    static constexpr size_t kMaxSpare = 64;
    void Keep(Node node)
    {
        if (!node.empty() && mNodes.size() < kMaxSpare) {
            mNodes.push_back(std::move(node));
        }
    }
    std::vector<Node> mNodes;
};

// ---------------------------------------------------------------- flat map
// A map of the few elements the DPC bookkeeping holds at a time (one per
// queued DPC), in one vector whose room stays: a lookup is a short scan,
// cheaper than hashing, and adding and dropping allocate nothing. Dropping
// moves the last element into the gap, so the elements keep no order.
template <class Key, class Mapped>
class FlatMap {
public:
    using value_type = std::pair<Key, Mapped>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    iterator begin() { return mItems.begin(); }
    iterator end() { return mItems.end(); }
    const_iterator begin() const { return mItems.begin(); }
    const_iterator end() const { return mItems.end(); }
    iterator find(const Key& key)
    {
        return std::find_if(mItems.begin(), mItems.end(), [&](const value_type& item) { return item.first == key; });
    }
    void Put(const Key& key, const Mapped& mapped)
    {
        const iterator found = find(key);
        if (found != end()) {
            found->second = mapped;
        } else {
            mItems.push_back({key, mapped});
        }
    }
    void Drop(iterator position)
    {
        *position = mItems.back();
        mItems.pop_back();
    }
    void Drop(const Key& key)
    {
        const iterator found = find(key);
        if (found != end()) {
            Drop(found);
        }
    }

private:
    std::vector<value_type> mItems;
};

// ---------------------------------------------------------------- dispatcher lock
// Inline, with its state in constinit globals: most host calls take it.
// Wake words of threads this thread woke under the lock are woken by a
// futex wake once it released the lock (sched_clock.cpp).
extern constinit LeanLock gDispatcherMutex;
extern constinit thread_local bool tHoldsDispatcher;
extern constinit thread_local size_t tPendingWakeCount;
void WakePendingUnlocked();
// A thread at DISPATCH_LEVEL holding a spin lock keeps its processor on the
// platform: the threads it readied are woken once it released its last lock
// or lowered its IRQL, not at once, where one would take the processor from
// the holder only to block on its lock. The serial mode hands the turn on
// by itself.
// A test's spin-lock hook may wait outside the host: its thread defers
// nothing while it runs one (spinlock_hook.cpp).
extern constinit thread_local bool tInSpinLockHook;
inline bool WakesDeferred()
{
    const HostThread* thread = tCurrentThread;
    return thread != nullptr && thread->irql.load(std::memory_order_relaxed) >= DISPATCH_LEVEL &&
           !thread->held.empty() && !gSerialScheduling.load(std::memory_order_relaxed) && !tInSpinLockHook;
}
// Where a deferral may have ended (or the thread is about to sleep).
inline void WakeDeferredNow()
{
    if (tPendingWakeCount != 0 && !tHoldsDispatcher) {
        WakePendingUnlocked();
    }
}
LeanLock& DispatcherMutex();
class DispatcherLock {
public:
    DispatcherLock() : mLock(gDispatcherMutex) { tHoldsDispatcher = true; }
    ~DispatcherLock()
    {
        if (mLock.owns_lock()) {
            Unlock();
        }
    }
    DispatcherLock(const DispatcherLock&) = delete;
    DispatcherLock& operator=(const DispatcherLock&) = delete;
    std::unique_lock<LeanLock>& Lock() { return mLock; }
    // Around calls out of the host (a DPC or work routine) by the queue threads.
    void Unlock()
    {
        tHoldsDispatcher = false;
        // Judged before the release: an ending thread's object may be freed
        // by the thread its end woke as soon as the lock is free.
        const bool wake = tPendingWakeCount != 0 && !WakesDeferred();
        mLock.unlock();
        if (wake) {
            WakePendingUnlocked();
        }
    }
    void Relock()
    {
        mLock.lock();
        tHoldsDispatcher = true;
    }

private:
    std::unique_lock<LeanLock> mLock;
};
bool DispatcherHeldByCurrentThread();

// ---------------------------------------------------------------- blocking (dispatcher lock held)
// Blocks the calling thread until WakeLocked ends its wait (the thread's wait
// fields are set by the caller); the thread that leaves no host thread
// runnable advances the virtual clock.
NTSTATUS BlockLocked(DispatcherLock& lock, HostThread* thread);
// Satisfies the wait at once when the object is signalled for this thread;
// otherwise blocks until it is, or until the deadline (absolute host time,
// kNoDeadline for none) gives thread->expiryResult. A null object is a delay.
NTSTATUS WaitLocked(DispatcherLock& lock, DISPATCHER_HEADER* object, int64_t deadline, const void* caller,
                    const char* what = nullptr, NTSTATUS expiryResult = STATUS_TIMEOUT);
// After an object's SignalState was raised: satisfies waiters in arrival order
// while it stays signalled.
void SignalObjectLocked(DISPATCHER_HEADER* object);
// Ends a thread's wait with the given status and counts it runnable again;
// the thread is woken when the caller releases the dispatcher lock.
void WakeLocked(HostThread* thread, NTSTATUS status);
// Moves the virtual clock to the earliest deadline and fires what is due
// there; false when nothing is due.
bool AdvanceOnceLocked();
// The clock thread (real mode) re-reads the earliest deadline.
void DeadlinesChangedLocked();
// A host thread started (+1) or ended (-1); the last runnable one to end
// advances the virtual clock as a blocking one does.
void RunnableChangedLocked(int delta);
std::string DescribeWaitLocked(const HostThread* thread);

// Wakes the thread sleeping on the word once the caller has released the
// dispatcher lock; sleeps on a word until it no longer holds seen.
void WakeWordAfterUnlock(std::atomic<uint32_t>* word);
void FutexWaitWord(std::atomic<uint32_t>* word, uint32_t seen);

// ---------------------------------------------------------------- serial scheduling (sched_serial.cpp)
// One thread has the turn; it passes on only at SwitchPoint, a block, a
// spin on a held spin lock and a thread's end. The state (the thread with
// the turn, the policy's generator and change points) is guarded by the
// dispatcher lock and changed only through these functions.
inline bool SerialScheduling()
{
    return gSerialScheduling.load(std::memory_order_relaxed);
}
void SetSchedulingAtStart(Scheduling scheduling);
// Dispatcher lock held, serial mode only:
void SerialThreadRegisteredLocked(HostThread* thread);  // gives it its priority (the first one the turn)
// The thread has just blocked: hands the turn on and sleeps until the thread
// is runnable again and has the turn back.
void SerialBlockedLocked(DispatcherLock& lock, HostThread* thread);
// A new thread sleeps until its first turn.
void SerialAwaitFirstTurnLocked(DispatcherLock& lock, HostThread* thread);
// The thread ends: the schedule forgets it (before it is freed).
void SerialThreadEndingLocked(HostThread* thread);
// The ended thread (already out of the thread list and freed) hands the turn on.
void SerialThreadEndedLocked();
// Spins (hands the turn on) until the spin lock is free, without taking it.
void SerialSpinUntilFreeLocked(DispatcherLock& lock, HostThread* thread, const KSPIN_LOCK* spinLock);
// The seed restarted: called on a host thread, first lets the other threads
// run until each blocks; then a fresh generator, priorities and change points.
void ResetSchedule(uint64_t seed);
// The host threads in the order they were registered (dispatcher lock held).
std::vector<HostThread*>& ThreadListLocked();

// ---------------------------------------------------------------- processors (sched_cpus.cpp)
// Once, at Initialize, after the scheduling mode: ZORV_CPUS overrides the
// option; One pins every thread of the process to the caller's processor.
void SetCpuPlacementAtStart(CpuPlacement placement);
void SetApplicationPolicy(bool application);

// ---------------------------------------------------------------- IRQL checks
void CheckIrqlAtMost(KIRQL highest, const char* service, const void* caller);
// A DPC, work-item or system-thread routine must come back at the IRQL it
// was called at and holding the locks it was called with (heldBefore of the
// thread's held locks: a DPC may run on a thread that holds a mutex).
void CheckRoutineReturn(const char* what, const void* routine, KIRQL expected, size_t heldBefore = 0);
// The IRQL of the calling thread changes; dropping below DISPATCH_LEVEL runs
// the DPCs it queued meanwhile, as the processor's DPC interrupt would.
// Inline: every spin lock's release passes here.
void RunLocalDpcs(HostThread* thread);
inline void SetThreadIrql(HostThread* thread, KIRQL irql)
{
    thread->SetIrql(irql);
    if (irql < DISPATCH_LEVEL) {
        WakeDeferredNow();
        if (thread->localDpcs.count.load(std::memory_order_relaxed) != 0) {
            RunLocalDpcs(thread);
        }
    }
    SwitchPoint();
}

// ---------------------------------------------------------------- clock
int64_t RoundUpToTick(int64_t time);
// The system time (100 ns since 1601) at host time 0: a fixed date.
constexpr int64_t kStartSystemTime = 133485408000000000LL;  // 2024-01-01 00:00 UTC
// A wait or timer due time as the platform gives it (negative relative,
// positive absolute system time) as an absolute host time.
int64_t DeadlineFromDueTime(LONGLONG dueTime);
void SetNowLocked(int64_t now);

// ---------------------------------------------------------------- timers and DPCs (dispatcher lock held)
int64_t EarliestTimerLocked();
void FireTimersLocked(int64_t now);
// Queues for the DPC threads (another processor): timers, and the seeded
// alternative of KeInsertQueueDpc.
bool InsertDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2);
// Runs the DPCs the calling thread queued for itself (its IRQL must be below
// DISPATCH_LEVEL, or it is a DPC thread between DPCs).
void RunLocalDpcs(HostThread* thread);
const void* QueuedTimerInLocked(const void* begin, size_t length);
const void* QueuedDpcInLocked(const void* begin, size_t length);

// The DPC watchdog (check_dpc_watchdog.cpp). The queue notes each DPC queued
// or removed; each run keeps a DpcWatchdogRun on the running thread's stack,
// made with the dispatcher lock held as the run begins (where the count of
// runs without the clock moving is judged) and gone when the routine has
// returned.
void NoteDpcQueuedLocked(PKDPC dpc);
void NoteDpcRemovedLocked(PKDPC dpc);
class DpcWatchdogRun {
public:
    DpcWatchdogRun(PKDPC dpc, const void* routine);
    ~DpcWatchdogRun();
    DpcWatchdogRun(const DpcWatchdogRun&) = delete;
    DpcWatchdogRun& operator=(const DpcWatchdogRun&) = delete;

    uint64_t runs = 0;                  // of its chain, this one included
    int64_t since = 0;                  // the clock when its chain began
    const DpcWatchdogRun* const outer;  // a run this one interrupted on the same thread
};

// ---------------------------------------------------------------- threads
std::string DescribeThreadsLocked();
std::string DescribeThreads();  // takes the dispatcher lock when it can
// Runs on a new host thread: registers the thread, sets its IRQL, calls body,
// signals the thread object and unregisters it.
PKTHREAD LaunchThread(HostThread* thread);
// The host's own queue threads, named "<name> <n>", running main for ever.
void StartServiceThreads(ThreadKind kind, const char* name, unsigned count, void (*main)());
void StartDpcThreads(unsigned count);
void StartWorkerThreads(unsigned count);
void StartRealClock();

// ---------------------------------------------------------------- lock order
// The thread is the calling one (null: a thread the host does not know).
void CheckLockOrder(HostThread* thread, const void* lock, const char* kind, const void* caller);
// Inline, as every spin lock passes them; a lock released out of order
// takes the slow way.
inline void PushHeldLock(HostThread* thread, const void* lock, const char* kind, const void* caller)
{
    if (thread != nullptr) {
        thread->held.push_back({lock, kind, caller});
    }
}
bool PopHeldLockOutOfOrder(HostThread* thread, const void* lock);
inline bool PopHeldLock(HostThread* thread, const void* lock)
{
    if (thread != nullptr && !thread->held.empty() && thread->held.back().lock == lock) {
        thread->held.pop_back();
        return true;
    }
    return PopHeldLockOutOfOrder(thread, lock);
}
std::string DescribeHeldLocks(const HostThread* thread);
// Calls the test's SetSpinLockReleasedHook, if one is set.
// Inline: one load on every release while no hook is set (spinlock_hook.cpp).
extern std::atomic<bool> gSpinLockHookSet;
void CallSpinLockHook(const void* lock, const void* caller);
inline void NoteSpinLockReleased(const void* lock, const void* caller)
{
    if (gSpinLockHookSet.load(std::memory_order_acquire)) {
        CallSpinLockHook(lock, caller);
    }
}

// ---------------------------------------------------------------- objects and handles
// DeleteObject that hands back the object's onLastReference, if this was the
// last reference, for the caller to run once its locks are released.
std::function<void()> DeleteObjectDeferred(void* object);
// Takes a reference on the object behind a handle of the given kind.
void* ReferenceHandleObject(HANDLE handle, HandleKind kind, NTSTATUS* status);
NTSTATUS WaitForObject(PVOID object, PLARGE_INTEGER timeout, const void* caller);

std::string DescribeOpenHandles(HandleKind kind);

// ---------------------------------------------------------------- pool and version
bool OsVersionAtLeast(ULONG major, ULONG minor);
void RegisterPoolLeakReporter();
// A block about to go back to the pool must not hold a queued timer or DPC.
void CheckNothingQueuedIn(const void* begin, size_t length, const void* caller);

// ---------------------------------------------------------------- leak reporters of the core
void RegisterCoreLeakReporters();
void RegisterTimerLeakReporter();
void RegisterDpcLeakReporter();
void RegisterWorkItemLeakReporter();
void RegisterThreadLeakReporter();

}  // namespace host
