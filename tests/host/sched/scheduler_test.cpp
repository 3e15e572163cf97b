// The serial mode's own rules: one host thread at a time, a spinner yields to
// the holder of its lock, the clock stands while a thread can run.
#include "tests/host/sched/serial_mode.h"

#include <atomic>
#include <vector>

namespace schedtest {
namespace {

constexpr LONGLONG k100nsPerMs = 10000;

void DelayMs(LONGLONG ms)
{
    LARGE_INTEGER interval{.QuadPart = -ms * k100nsPerMs};
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Between two host calls no other host thread runs: threads that stay a
// long while between their calls never find another one inside.
TEST(SerialMode, OneHostThreadRunsAtATime)
{
    REQUIRE_SERIAL_MODE();
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    KEVENT signal;
    KeInitializeEvent(&signal, NotificationEvent, FALSE);
    std::vector<PKTHREAD> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.push_back(host::StartThread(host::ThreadKind::User, "worker " + std::to_string(i), [&] {
            for (int round = 0; round < kRounds; round++) {
                if (inside.fetch_add(1) != 0) {
                    overlapped = true;
                }
                for (volatile int spin = 0; spin < 20000; spin = spin + 1) {
                }
                inside.fetch_sub(1);
                KeSetEvent(&signal, IO_NO_INCREMENT, FALSE);
            }
        }));
    }
    for (PKTHREAD thread : threads) {
        host::JoinThread(thread);
    }
    EXPECT_FALSE(overlapped);
}

// The holder of a spin lock loses the turn at host calls inside its locked
// region; a thread spinning on the lock hands the turn on until it is free.
TEST(SerialMode, ASpinnerYieldsToTheHolderOfItsLock)
{
    REQUIRE_SERIAL_MODE();
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT signal;
    KeInitializeEvent(&signal, NotificationEvent, FALSE);
    std::atomic<int> order{0};
    int holderDone = 0;
    int spinnerGot = 0;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    PKTHREAD spinner = host::StartThread(host::ThreadKind::User, "spinner", [&] {
        const KIRQL mine = KeAcquireSpinLockRaiseToDpc(&lock);
        spinnerGot = ++order;
        KeReleaseSpinLock(&lock, mine);
    });
    for (int i = 0; i < 100; i++) {
        KeSetEvent(&signal, IO_NO_INCREMENT, FALSE);  // switch points with the lock held
    }
    holderDone = ++order;
    KeReleaseSpinLock(&lock, irql);
    host::JoinThread(spinner);
    EXPECT_EQ(holderDone, 1);
    EXPECT_EQ(spinnerGot, 2);
}

// Time moves only when no thread can run; a thread that only passes switch
// points keeps it standing for a delayed one.
TEST(SerialMode, TheClockStandsWhileAThreadCanRun)
{
    REQUIRE_SERIAL_MODE();
    KEVENT signal;
    KeInitializeEvent(&signal, NotificationEvent, FALSE);
    const int64_t start = host::Now();
    int64_t wokeAt = 0;
    PKTHREAD sleeper = host::StartThread(host::ThreadKind::User, "sleeper", [&] {
        DelayMs(5);
        wokeAt = host::Now();
    });
    for (int i = 0; i < 1000; i++) {
        KeSetEvent(&signal, IO_NO_INCREMENT, FALSE);
        ASSERT_EQ(host::Now(), start);
    }
    EXPECT_EQ(wokeAt, 0);
    host::JoinThread(sleeper);
    EXPECT_GE(wokeAt - start, 5 * k100nsPerMs);
    EXPECT_LE(wokeAt - start, 6 * k100nsPerMs);
}

// A thread that lowered its IRQL under a spin lock and waits (a broken
// rule the spinner cannot see): with a time-out the clock moves on for the
// spinner; without one the spinner would spin for ever, which is reported.
struct HolderWait {
    const char* name;
    LONGLONG waitMs;  // 0: no time-out
};

class SpinOnAWaitingHolder : public testing::TestWithParam<HolderWait> {
protected:
    static void HoldAndWait(PKSPIN_LOCK lock, LONGLONG waitMs)
    {
        const KIRQL irql = KeAcquireSpinLockRaiseToDpc(lock);
        KeLowerIrql(PASSIVE_LEVEL);
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout{.QuadPart = -waitMs * k100nsPerMs};
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, waitMs == 0 ? nullptr : &timeout);
        KIRQL raised;
        KeRaiseIrql(DISPATCH_LEVEL, &raised);
        KeReleaseSpinLock(lock, irql);
    }
    static void SpinBehind(LONGLONG waitMs)
    {
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        PKTHREAD holder = host::StartThread(host::ThreadKind::User, "holder", [&] { HoldAndWait(&lock, waitMs); });
        DelayMs(1);  // the holder takes the lock and waits
        const int64_t start = host::Now();
        const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
        const int64_t got = host::Now();
        KeReleaseSpinLock(&lock, irql);
        host::JoinThread(holder);
        EXPECT_GE(got - start, (waitMs - 1) * k100nsPerMs);
    }
};

TEST_P(SpinOnAWaitingHolder, GetsTheLockOnceTimeFreesItOrReportsADeadlock)
{
    REQUIRE_SERIAL_MODE();
    const HolderWait& c = GetParam();
    if (c.waitMs != 0) {
        SpinBehind(c.waitMs);
        return;
    }
    EXPECT_DEATH(SpinBehind(c.waitMs), "spins on a spin lock held by a thread that cannot run");
}

INSTANTIATE_TEST_SUITE_P(Holders, SpinOnAWaitingHolder,
                         testing::Values(HolderWait{"TimedWait", 5}, HolderWait{"UntimedWait", 0}),
                         [](const testing::TestParamInfo<HolderWait>& info) { return info.param.name; });

}  // namespace
}  // namespace schedtest
