// Timers: expiry time, DPC at expiry, re-arming, cancelling, periods, the
// waiters a timer releases.
#include "core_support.h"

#include <vector>

namespace {

// A timer with a DPC that records when it ran.
struct TimedDpc {
    TimedDpc()
    {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, Routine, this);
    }
    static void Routine(PKDPC, PVOID context, PVOID argument1, PVOID argument2)
    {
        auto* self = static_cast<TimedDpc*>(context);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        self->runs.push_back(host::Now());
        self->lastArguments = {argument1, argument2};
    }
    KTIMER timer;
    KDPC dpc;
    std::vector<int64_t> runs;  // only the DPC writes; tests read after the clock moved on
    std::pair<PVOID, PVOID> lastArguments;
};

TEST(Timer, QueuesItsDpcAtExpiryAndIsSignalled)
{
    TimedDpc timed;
    const int64_t start = host::Now();
    EXPECT_FALSE(KeSetTimer(&timed.timer, RelativeMs(20), &timed.dpc));
    EXPECT_FALSE(KeReadStateTimer(&timed.timer));
    EXPECT_EQ(WaitForever(&timed.timer), STATUS_SUCCESS);
    const int64_t expiry = ExpiryAt(start, 20 * kHundredNsPerMs);
    EXPECT_EQ(host::Now(), expiry);
    EXPECT_TRUE(KeReadStateTimer(&timed.timer));
    KeFlushQueuedDpcs();
    EXPECT_EQ(timed.runs, std::vector<int64_t>{expiry});
    // The DPC's arguments are the expiry's interrupt time, low and high part.
    EXPECT_EQ(ULONG_PTR(timed.lastArguments.first), ULONG_PTR(ULONG(expiry)));
    EXPECT_EQ(ULONG_PTR(timed.lastArguments.second), ULONG_PTR(ULONG(uint64_t(expiry) >> 32)));
}

// An ordinary timer expires at the clock tick at or after its due time; a
// precise one (a device's own interrupt) at the due time itself.
TEST(Timer, APreciseTimerExpiresAtItsOwnTimeAndAnOrdinaryOneAtTheTick)
{
    KTIMER precise;
    KTIMER ordinary;
    KeInitializeTimer(&precise);
    KeInitializeTimer(&ordinary);
    const int64_t due = host::Now() + 3;  // 300 ns on: inside the tick
    const int64_t tick = host::TickLength();
    const int64_t nextTick = (due + tick - 1) / tick * tick;
    ASSERT_GT(nextTick, due);
    host::SetPreciseTimer(&precise, due, nullptr);
    LARGE_INTEGER relative;
    relative.QuadPart = -3;
    KeSetTimer(&ordinary, relative, nullptr);

    KeWaitForSingleObject(&precise, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(host::Now(), due);
    EXPECT_FALSE(KeReadStateTimer(&ordinary));
    KeWaitForSingleObject(&ordinary, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(host::Now(), nextTick);
}

TEST(Timer, AbsoluteDueTimeIsSystemTime)
{
    TimedDpc timed;
    const int64_t start = host::Now();
    LARGE_INTEGER due;
    KeQuerySystemTime(&due);
    due.QuadPart += 40 * kHundredNsPerMs;
    KeSetTimer(&timed.timer, due, &timed.dpc);
    SleepMs(100);
    EXPECT_EQ(timed.runs, std::vector<int64_t>{ExpiryAt(start, 40 * kHundredNsPerMs)});
}

TEST(Timer, RearmingReplacesTheDueTime)
{
    TimedDpc timed;
    const int64_t start = host::Now();
    EXPECT_FALSE(KeSetTimer(&timed.timer, RelativeMs(50), &timed.dpc));
    EXPECT_TRUE(KeSetTimer(&timed.timer, RelativeMs(10), &timed.dpc));
    SleepMs(100);
    EXPECT_EQ(timed.runs, std::vector<int64_t>{ExpiryAt(start, 10 * kHundredNsPerMs)});
    EXPECT_FALSE(KeCancelTimer(&timed.timer));
}

TEST(Timer, CancelReportsWhetherItWasQueued)
{
    TimedDpc timed;
    KeSetTimer(&timed.timer, RelativeMs(10), &timed.dpc);
    EXPECT_TRUE(KeCancelTimer(&timed.timer));
    EXPECT_FALSE(KeCancelTimer(&timed.timer));
    SleepMs(100);
    EXPECT_TRUE(timed.runs.empty());
    EXPECT_FALSE(KeReadStateTimer(&timed.timer));
}

TEST(Timer, CancelLeavesADpcAlreadyQueued)
{
    TimedDpc timed;
    constexpr LONG kPeriodMs = 10;
    {
        DpcBlockers blockers;
        LARGE_INTEGER past;
        past.QuadPart = host::StartSystemTime();
        // Due in the past: expires at once, queues its DPC, and being
        // periodic goes back into the queue.
        KeSetTimerEx(&timed.timer, past, kPeriodMs, &timed.dpc);
        EXPECT_TRUE(KeCancelTimer(&timed.timer));
        EXPECT_TRUE(timed.runs.empty());
    }
    KeFlushQueuedDpcs();
    SleepMs(100);
    EXPECT_EQ(timed.runs.size(), 1u);
}

TEST(Timer, PeriodicTimerExpiresEveryPeriod)
{
    // 125 ms is a whole number of ticks at 1 ms and at 15.625 ms.
    constexpr LONG kPeriodMs = 125;
    TimedDpc timed;
    const int64_t start = host::Now();
    KeSetTimerEx(&timed.timer, RelativeMs(kPeriodMs), kPeriodMs, &timed.dpc);
    SleepMs(3 * kPeriodMs + 10);
    EXPECT_TRUE(KeCancelTimer(&timed.timer));
    const int64_t period = kPeriodMs * kHundredNsPerMs;
    EXPECT_EQ(timed.runs, (std::vector<int64_t>{start + period, start + 2 * period, start + 3 * period}));
}

struct TimerWaitCase {
    const char* name;
    TIMER_TYPE type;
    int released;
    bool stateAfter;
};

class TimerWaiters : public testing::TestWithParam<TimerWaitCase> {};

TEST_P(TimerWaiters, ExpiryReleasesAsTheTypeSays)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, GetParam().type);
    std::atomic<int> released{0};
    auto waiter = [&] {
        return host::StartThread(host::ThreadKind::User, "waiter", [&] {
            if (WaitMs(&timer, 50) == STATUS_SUCCESS) {
                released++;
            }
        });
    };
    PKTHREAD first = waiter();
    PKTHREAD second = waiter();
    KeSetTimer(&timer, RelativeMs(10), nullptr);
    host::JoinThread(first);
    host::JoinThread(second);
    EXPECT_EQ(released, GetParam().released);
    EXPECT_EQ(bool(KeReadStateTimer(&timer)), GetParam().stateAfter);
}

INSTANTIATE_TEST_SUITE_P(Types, TimerWaiters,
                         testing::Values(TimerWaitCase{"notification", NotificationTimer, 2, true},
                                         TimerWaitCase{"synchronization", SynchronizationTimer, 1, false}),
                         [](const testing::TestParamInfo<TimerWaitCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
