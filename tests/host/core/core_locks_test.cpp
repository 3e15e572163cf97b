// Spin locks and IRQL, and the lock-order check across spin locks and mutexes.
#include "core_support.h"
#include "host/core/lean_lock.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(SpinLock, RaisesToDispatchAndRestoresTheCallersIrql)
{
    KSPIN_LOCK outer;
    KSPIN_LOCK inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KIRQL old;
    KeAcquireSpinLock(&outer, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&inner);
    EXPECT_EQ(host::LocksHeldByCurrentThread(), 2u);
    KeReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&outer, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(host::LocksHeldByCurrentThread(), 0u);
}

TEST(SpinLock, ExcludesOtherThreads)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // deliberately plain: only the lock orders the updates
    std::vector<PKTHREAD> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(host::StartThread(host::ThreadKind::User, "adder", [&] {
            for (int i = 0; i < kRounds; i++) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                counter++;
                KeReleaseSpinLock(&lock, old);
            }
        }));
    }
    for (PKTHREAD thread : threads) {
        host::JoinThread(thread);
    }
    EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(SpinLockDeathTest, MisuseStops)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLock(&lock, &old);
        },
        "spin lock taken again by its holder");
    EXPECT_DEATH(KeAcquireSpinLockAtDpcLevel(&lock), "spin lock below DISPATCH_LEVEL");
    EXPECT_DEATH(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), "spin lock released that is not held");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            KeRaiseIrql(PASSIVE_LEVEL, &old);
        },
        "IRQL lowered by KeRaiseIrql");
}

TEST(SpinLockDeathTest, OnAThreadTheHostDoesNotKnowStops)
{
    EXPECT_DEATH(std::thread([] {
                     KSPIN_LOCK lock = 0;
                     KIRQL old;
                     KeAcquireSpinLock(&lock, &old);
                 }).join(),
                 "unknown thread");
}

TEST(SpinLock, ReleaseOfAFreeLockIsCaughtAndIgnored)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    host::SetCaptureViolations(true);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock, old);
    auto captured = host::TakeCapturedViolations();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].rule, "spin lock released that is not held");
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

// Takes first then second, releasing in reverse.
void TakeInOrder(KSPIN_LOCK* first, KSPIN_LOCK* second)
{
    KIRQL old;
    KeAcquireSpinLock(first, &old);
    KeAcquireSpinLockAtDpcLevel(second);
    KeReleaseSpinLockFromDpcLevel(second);
    KeReleaseSpinLock(first, old);
}

TEST(LockOrderDeathTest, ReversedPairStopsWithTheCycle)
{
    KSPIN_LOCK a;
    KSPIN_LOCK b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    TakeInOrder(&a, &b);
    EXPECT_DEATH(TakeInOrder(&b, &a), "lock order(.|\n)*spin lock 0x[0-9a-f]+ then spin lock");
}

// Takes each mutex in turn, holding all, then releases them.
void TakeMutexes(std::initializer_list<KMUTEX*> mutexes)
{
    for (KMUTEX* mutex : mutexes) {
        ASSERT_EQ(WaitForever(mutex), STATUS_SUCCESS);
    }
    for (KMUTEX* mutex : mutexes) {
        KeReleaseMutex(mutex, FALSE);
    }
}

TEST(LockOrderDeathTest, CycleThroughThreeMutexesStopsBeforeWaiting)
{
    KMUTEX m1, m2, m3;
    KeInitializeMutex(&m1, 0);
    KeInitializeMutex(&m2, 0);
    KeInitializeMutex(&m3, 0);
    TakeMutexes({&m1, &m2});
    TakeMutexes({&m2, &m3});
    EXPECT_DEATH(TakeMutexes({&m3, &m1}),
                 "lock order(.|\n)*mutex 0x[0-9a-f]+ then mutex(.|\n)*mutex 0x[0-9a-f]+ then mutex");
}

TEST(LockOrder, ReinitialisedLocksForgetTheirOrder)
{
    KSPIN_LOCK a;
    KSPIN_LOCK b;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    TakeInOrder(&a, &b);
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    TakeInOrder(&b, &a);
}

TEST(LockOrder, FreedPoolForgetsTheLocksInIt)
{
    constexpr ULONG kTag = host::PoolTag("Lcks");
    auto* locks = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPoolNx, 2 * sizeof(KSPIN_LOCK), kTag));
    ASSERT_NE(locks, nullptr);
    locks[0] = locks[1] = 0;  // set as raw memory: no initialisation to forget them
    TakeInOrder(&locks[0], &locks[1]);
    ExFreePoolWithTag(locks, kTag);
    KSPIN_LOCK* again = static_cast<KSPIN_LOCK*>(ExAllocatePoolWithTag(NonPagedPoolNx, 2 * sizeof(KSPIN_LOCK), kTag));
    ASSERT_NE(again, nullptr);
    again[0] = again[1] = 0;
    TakeInOrder(&again[1], &again[0]);  // fine even when malloc hands back the same address
    ExFreePoolWithTag(again, kTag);
}

// a then b, a released first: b is still the lock held, so the next lock
// taken is ordered after b (and not after a).
TEST(LockOrderDeathTest, ALockReleasedOutOfOrderLeavesTheOtherHeld)
{
    KSPIN_LOCK a;
    KSPIN_LOCK b;
    KSPIN_LOCK c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    KIRQL old;
    KeAcquireSpinLock(&a, &old);
    KeAcquireSpinLockAtDpcLevel(&b);
    KeReleaseSpinLockFromDpcLevel(&a);
    EXPECT_EQ(host::LocksHeldByCurrentThread(), 1u);
    KeAcquireSpinLockAtDpcLevel(&c);
    KeReleaseSpinLockFromDpcLevel(&c);
    KeReleaseSpinLock(&b, old);
    EXPECT_EQ(host::LocksHeldByCurrentThread(), 0u);
    EXPECT_DEATH(TakeInOrder(&c, &b), "lock order(.|\n)*spin lock 0x[0-9a-f]+ then spin lock");
}

// The host's own lock, on threads the host does not know.
TEST(LeanLock, Excludes)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    host::LeanLock lock;
    long counter = 0;  // deliberately plain: only the lock orders the updates
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
                std::lock_guard guard(lock);
                counter++;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counter, long(kThreads) * kRounds);
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

TEST(LeanLock, TheGiverWakesAThreadAsleepOnIt)
{
    constexpr auto kFallAsleep = std::chrono::milliseconds(20);
    constexpr auto kAtMost = std::chrono::seconds(10);  // far beyond a wake-up: a lost one never comes
    host::LeanLock lock;
    std::atomic<bool> taken{false};
    lock.lock();
    std::thread waiter([&] {
        std::lock_guard guard(lock);
        taken = true;
    });
    std::this_thread::sleep_for(kFallAsleep);  // the waiter finds it held and sleeps
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kAtMost;
    while (!taken && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!taken) {
        waiter.detach();  // asleep for good
        FAIL() << "the waiter was not woken";
    }
    waiter.join();
}

TEST(LeanLock, AConditionWaitReleasesAndRetakesIt)
{
    host::LeanLock lock;
    std::condition_variable_any changed;
    bool ready = false;
    std::thread setter([&] {
        std::lock_guard guard(lock);  // only while the waiter has let it go
        ready = true;
        changed.notify_one();
    });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return ready; });
        EXPECT_FALSE(lock.try_lock());  // held again by this thread
    }
    setter.join();
}

}  // namespace
