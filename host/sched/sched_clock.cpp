// The host's one clock and the blocking of host threads.
//
// Virtual mode (tests): time advances only when no host thread is runnable;
// the thread that blocks last moves it straight to the earliest deadline
// (timer expiry or wait time-out) rounded up to the next tick, as the clock
// interrupt would, and fires what is due there. Every host thread blocked
// with nothing due is a deadlock. Real mode (tools): a clock thread fires the
// deadlines by the steady clock.
#include "host/sched/sched.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host {
namespace {

// Fruitless advances in a row (timers expiring that wake no one) before the
// host gives up and calls it a deadlock.
constexpr int kMaxIdleAdvances = 100000;

using HundredNs = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

struct ClockState {
    std::atomic<ClockMode> mode{ClockMode::Virtual};
    std::atomic<ULONG> tick{10000};
    const std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
    // Guarded by the dispatcher lock.
    int runnable = 0;  // host threads not blocked in a host wait
    std::set<std::pair<int64_t, HostThread*>> deadlines;
    std::condition_variable_any clockWake;  // real mode: the clock thread
    bool clockThreadStarted = false;
    // Real mode: when the clock thread wakes next by itself; a deadline
    // change wakes it only for an earlier one.
    int64_t clockSleepsUntil = kNoDeadline;
};

ClockState& Clock()
{
    static auto* state = new ClockState;
    return *state;
}

constexpr size_t kMaxPendingWakes = 64;
thread_local std::atomic<uint32_t>* tPendingWakes[kMaxPendingWakes];

void FutexWake(std::atomic<uint32_t>* word)
{
    // The word's thread may have gone since: a futex wake reads no memory.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void FutexWait(std::atomic<uint32_t>* word, uint32_t seen)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// Wait time-outs expire at the tick at or after them, as timers do.
void FireDueLocked(int64_t now)
{
    FireTimersLocked(now);
    auto& deadlines = Clock().deadlines;
    while (!deadlines.empty() && RoundUpToTick(deadlines.begin()->first) <= now) {
        HostThread* thread = deadlines.begin()->second;
        WakeLocked(thread, thread->expiryResult);
    }
}

// The earliest expiry: a timer's (ticks, or a precise timer's own time) or
// a wait time-out's tick.
int64_t EarliestDeadlineLocked()
{
    int64_t next = EarliestTimerLocked();
    auto& deadlines = Clock().deadlines;
    if (!deadlines.empty() && RoundUpToTick(deadlines.begin()->first) < next) {
        next = RoundUpToTick(deadlines.begin()->first);
    }
    return next;
}

[[noreturn]] void DeadlockLocked(const void* caller, const char* why)
{
    Violation("deadlock", caller, "%s", why);
}

void AdvanceLocked(const void* caller)
{
    auto& clock = Clock();
    int idle = 0;
    while (clock.runnable == 0) {
        int64_t next = EarliestDeadlineLocked();
        if (next == kNoDeadline) {
            DeadlockLocked(caller, "every host thread is blocked and nothing is due");
        }
        if (++idle > kMaxIdleAdvances) {
            DeadlockLocked(caller, "every host thread is blocked; only timers that wake no one are due");
        }
        int64_t at = next;
        if (at < gVirtualNow.load()) {
            at = gVirtualNow.load();
        }
        gVirtualNow.store(at);
        FireDueLocked(at);
    }
}

// The thread that blocks last, on a processor now idle, is the first
// waiter an expiry of this advance satisfies: it carries on without a
// switch instead of waking another waiter of the same object (the other DPC
// thread, every clock step) and sleeping itself. A mutex keeps its order.
// The choice depends only on the host's state, so a seed still replays.
void FirstInLineLocked(HostThread* thread)
{
    const DISPATCHER_HEADER* object = thread->waitObject;
    if (thread->waitBlock == nullptr || object == nullptr || object->Type == kMutantObject) {
        return;
    }
    RemoveEntryList(&thread->waitBlock->entry);
    InsertHeadList(&thread->waitObject->WaitListHead, &thread->waitBlock->entry);
}

}  // namespace

bool AdvanceOnceLocked()
{
    auto& clock = Clock();
    const int64_t next = EarliestDeadlineLocked();
    if (next == kNoDeadline) {
        return false;
    }
    gVirtualNow.store(std::max(next, gVirtualNow.load()));
    FireDueLocked(gVirtualNow.load());
    return true;
}

namespace {

void RealClockMain()
{
    // Expiries at their time: without the default slack of up to 50 us
    // that the system may add to a sleeping thread's time-out.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    auto& clock = Clock();
    DispatcherLock lock;
    for (;;) {
        int64_t next = EarliestDeadlineLocked();
        clock.clockSleepsUntil = next;
        if (next == kNoDeadline) {
            clock.clockWake.wait(lock.Lock());
        } else {
            clock.clockWake.wait_until(lock.Lock(), clock.realStart + HundredNs(next));
        }
        clock.clockSleepsUntil = INT64_MIN;  // awake: it looks again before it sleeps
        FireDueLocked(Now());
        lock.Unlock();  // wakes the threads whose deadlines passed
        lock.Relock();
    }
}

}  // namespace

constinit LeanLock gDispatcherMutex;
constinit thread_local bool tHoldsDispatcher = false;
constinit thread_local size_t tPendingWakeCount = 0;

LeanLock& DispatcherMutex()
{
    return gDispatcherMutex;
}

void WakePendingUnlocked()
{
    for (size_t i = 0; i < tPendingWakeCount; i++) {
        FutexWake(tPendingWakes[i]);
    }
    tPendingWakeCount = 0;
}

bool DispatcherHeldByCurrentThread()
{
    return tHoldsDispatcher;
}

NTSTATUS BlockLocked(DispatcherLock& lock, HostThread* thread)
{
    auto& clock = Clock();
    thread->blocked = true;
    thread->waitSince = Now();
    if (thread->deadline != kNoDeadline) {
        clock.deadlines.insert({thread->deadline, thread});
        DeadlinesChangedLocked();
    }
    if (--clock.runnable == 0 && clock.mode == ClockMode::Virtual) {
        FirstInLineLocked(thread);
        AdvanceLocked(thread->waitCaller);
    }
    if (SerialScheduling()) {
        SerialBlockedLocked(lock, thread);
        return thread->waitResult;
    }
    while (thread->blocked) {
        const uint32_t seen = thread->wakeWord.load(std::memory_order_relaxed);
        lock.Unlock();
        WakeDeferredNow();  // a thread that sleeps keeps nobody's wake
        FutexWait(&thread->wakeWord, seen);
        lock.Relock();
    }
    return thread->waitResult;
}

void WakeLocked(HostThread* thread, NTSTATUS status)
{
    if (!thread->blocked) {
        return;
    }
    if (thread->waitBlock != nullptr) {
        RemoveEntryList(&thread->waitBlock->entry);
        thread->waitBlock = nullptr;
    }
    if (thread->deadline != kNoDeadline) {
        Clock().deadlines.erase({thread->deadline, thread});
    }
    thread->waitObject = nullptr;
    thread->deadline = kNoDeadline;
    thread->waitWhat = nullptr;
    thread->waitResult = status;
    thread->blocked = false;
    ++Clock().runnable;
    if (SerialScheduling()) {
        return;  // it runs when the policy gives it the turn
    }
    thread->wakeWord.fetch_add(1, std::memory_order_relaxed);
    if (tPendingWakeCount == kMaxPendingWakes) {
        // More wakes under one lock hold than the list keeps: wake this one
        // now; it may block on the lock for a moment.
        FutexWake(&thread->wakeWord);
        return;
    }
    tPendingWakes[tPendingWakeCount++] = &thread->wakeWord;
}

void WakeWordAfterUnlock(std::atomic<uint32_t>* word)
{
    if (tPendingWakeCount == kMaxPendingWakes) {
        FutexWake(word);
        return;
    }
    tPendingWakes[tPendingWakeCount++] = word;
}

void FutexWaitWord(std::atomic<uint32_t>* word, uint32_t seen)
{
    FutexWait(word, seen);
}

void RunnableChangedLocked(int delta)
{
    auto& clock = Clock();
    clock.runnable += delta;
    if (delta < 0 && clock.runnable == 0 && clock.mode == ClockMode::Virtual) {
        AdvanceLocked(nullptr);
    }
}

void DeadlinesChangedLocked()
{
    auto& clock = Clock();
    if (clock.mode == ClockMode::Real && EarliestDeadlineLocked() < clock.clockSleepsUntil) {
        clock.clockWake.notify_one();
    }
}

void StartRealClock()
{
    {
        DispatcherLock lock;
        if (Clock().clockThreadStarted) {
            return;
        }
        Clock().clockThreadStarted = true;
    }
    std::thread(RealClockMain).detach();
}

// ---------------------------------------------------------------- public clock

void SetClockMode(ClockMode mode)
{
    Clock().mode = mode;
    gRealClock.store(mode == ClockMode::Real, std::memory_order_relaxed);
    if (mode == ClockMode::Real) {
        StartRealClock();
    }
}

ClockMode GetClockMode()
{
    return Clock().mode;
}

constinit std::atomic<bool> gRealClock{false};
constinit std::atomic<int64_t> gVirtualNow{0};

int64_t RealNow()
{
    return std::chrono::duration_cast<HundredNs>(std::chrono::steady_clock::now() - Clock().realStart).count();
}

void SetNowLocked(int64_t now)
{
    gVirtualNow.store(now);
}

void SetTickLength(ULONG hundredNanoseconds)
{
    if (hundredNanoseconds == 0) {
        Violation("tick length", __builtin_return_address(0), "the tick length must be at least 100 ns");
    }
    Clock().tick = hundredNanoseconds;
}

ULONG TickLength()
{
    return Clock().tick;
}

int64_t RoundUpToTick(int64_t time)
{
    const int64_t tick = Clock().tick;
    if (time <= 0) {
        return time;
    }
    if (time > kNoDeadline - tick) {
        return kNoDeadline - 1;
    }
    return (time + tick - 1) / tick * tick;
}

int64_t DeadlineFromDueTime(LONGLONG dueTime)
{
    const int64_t now = Now();
    if (dueTime >= 0) {
        return dueTime - kStartSystemTime;
    }
    if (dueTime == INT64_MIN || -dueTime >= kNoDeadline - now) {
        return kNoDeadline - 1;
    }
    return now - dueTime;
}

}  // namespace host
