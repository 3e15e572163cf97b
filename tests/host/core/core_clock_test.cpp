// The virtual clock: waits and delays end exactly at their deadline rounded
// up to the tick, absolute and relative; time moves only when every host
// thread is blocked.
#include "core_support.h"

namespace {

struct WaitCase {
    const char* name;
    double ms;
};

class RelativeWait : public testing::TestWithParam<WaitCase> {};

TEST_P(RelativeWait, TimesOutAtTheDeadlineRoundedUpToTheTick)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    const int64_t start = host::Now();
    EXPECT_EQ(WaitMs(&never, GetParam().ms), STATUS_TIMEOUT);
    EXPECT_EQ(host::Now(), ExpiryAt(start, int64_t(GetParam().ms * kHundredNsPerMs)));
}

TEST_P(RelativeWait, DelayEndsAtTheSameTime)
{
    const int64_t start = host::Now();
    SleepMs(GetParam().ms);
    EXPECT_EQ(host::Now(), ExpiryAt(start, int64_t(GetParam().ms * kHundredNsPerMs)));
}

INSTANTIATE_TEST_SUITE_P(Durations, RelativeWait,
                         testing::Values(WaitCase{"one_ms", 1}, WaitCase{"ten_ms", 10},
                                         WaitCase{"one_tick_15_625", 15.625}, WaitCase{"twenty_ms", 20},
                                         WaitCase{"half_second", 500}, WaitCase{"five_seconds", 5000}),
                         [](const testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

TEST(Clock, AbsoluteWaitEndsAtThatSystemTime)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const int64_t start = host::Now();
    LARGE_INTEGER deadline;
    deadline.QuadPart = now.QuadPart + 30 * kHundredNsPerMs;
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
    EXPECT_EQ(host::Now(), ExpiryAt(start, 30 * kHundredNsPerMs));
}

TEST(Clock, AbsoluteTimeInThePastAndZeroTimeoutDoNotWait)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    const int64_t start = host::Now();
    LARGE_INTEGER past;
    past.QuadPart = host::StartSystemTime() - 1;
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);
    LARGE_INTEGER zero = ZeroTimeout();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(host::Now(), start);
}

TEST(Clock, TickCountInterruptTimeAndSystemTimeAreOneClock)
{
    SleepMs(100);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ(KeQueryTimeIncrement(), host::TickLength());
    EXPECT_EQ(int64_t(KeQueryInterruptTime()), host::Now());
    EXPECT_EQ(ticks.QuadPart * KeQueryTimeIncrement(), host::Now());
    EXPECT_EQ(system.QuadPart, host::StartSystemTime() + host::Now());
}

TEST(Clock, DoesNotAdvanceWhileAnotherThreadRuns)
{
    // The waiter's 1 s time-out cannot expire while the setter, runnable, has
    // not yet reached its own 10 ms delay.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    const int64_t start = host::Now();
    PKTHREAD setter = host::StartThread(host::ThreadKind::User, "setter", [&] {
        SleepMs(10);
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(WaitMs(&done, 1000), STATUS_SUCCESS);
    EXPECT_EQ(host::Now(), ExpiryAt(start, 10 * kHundredNsPerMs));
    host::JoinThread(setter);
}

TEST(Clock, TheThreadThatBlocksLastTakesWhatItsAdvanceSignals)
{
    // Both wait on one synchronization timer, the other first; the main
    // thread blocks last, so the clock moves on its wait and the expiry goes
    // to it, which carries on without a switch, rather than to the other.
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, RelativeMs(100), nullptr);
    NTSTATUS otherResult = STATUS_PENDING;
    PKTHREAD other = host::StartThread(host::ThreadKind::User, "other", [&] { otherResult = WaitMs(&timer, 1000); });
    SleepMs(1);  // the clock moves only once the other blocks too
    EXPECT_EQ(WaitMs(&timer, 500), STATUS_SUCCESS);
    host::JoinThread(other);
    EXPECT_EQ(otherResult, STATUS_TIMEOUT);
}

}  // namespace
