// The timed queue on the virtual clock: one timer for the earliest deadline,
// deadlines already past, no deadline, cancellation before and while queued,
// cancel racing expiry, pool exhaustion, and the millisecond clock's wrap.
#include "port_fixture.h"

#include "host/core/core.h"

namespace {

using TimedQueueTest = PortTest;

// Mode 3 with only a total time-out of rc milliseconds.
constexpr SERIAL_TIMEOUTS TotalOnly(ULONG rc)
{
    return {0, 0, rc, 0, 0};
}

TEST_F(TimedQueueTest, OneTimerServesTheEarliestDeadlineThenReArms)
{
    const ULONGLONG start = NowMs();
    SetTimeouts(TotalOnly(500));
    auto slow = Read(10);
    SetTimeouts(TotalOnly(100));
    auto fast = Read(10);
    EXPECT_EQ(WaitMs(*fast, start), 100u);
    EXPECT_EQ(fast->Wait().status, STATUS_TIMEOUT);
    EXPECT_FALSE(slow->Done()) << "only the due read ends";
    EXPECT_EQ(WaitMs(*slow, start), 500u) << "the timer re-armed for what was left";
    EXPECT_EQ(slow->Wait().status, STATUS_TIMEOUT);
}

TEST_F(TimedQueueTest, ADeadlineAlreadyPastFiresAfterOneMillisecond)
{
    port->readQueue.DisableTimers();
    SetTimeouts(TotalOnly(100));
    auto read = Read(10);
    Sleep(300);
    EXPECT_FALSE(read->Done()) << "no timer fires while they are disabled";
    const ULONGLONG enabled = NowMs();
    port->readQueue.EnableTimers();
    EXPECT_EQ(WaitMs(*read, enabled), 1u);
    EXPECT_EQ(read->Wait().status, STATUS_TIMEOUT);
}

TEST_F(TimedQueueTest, ATimerRunCaughtByDisableTimersExpiresNothing)
{
    SetTimeouts(TotalOnly(100));
    auto read = Read(10);
    // The timer fires; before its DPC gets the port lock, the port closes
    // down its timers.
    port->beforeDpcTakesLock = [this] { port->readQueue.DisableTimers(); };
    Sleep(200);
    EXPECT_FALSE(port->beforeDpcTakesLock) << "the timer DPC ran";
    EXPECT_FALSE(read->Done());
    const ULONGLONG enabled = NowMs();
    port->readQueue.EnableTimers();
    EXPECT_EQ(WaitMs(*read, enabled), 1u) << "the next EnableTimers expires it";
    EXPECT_EQ(read->Wait().status, STATUS_TIMEOUT);
}

TEST_F(TimedQueueTest, WithoutADeadlineARequestWaitsForDataCancelOrClose)
{
    SetTimeouts(TotalOnly(0));
    auto cancelled = Read(10);
    auto closed = Read(10);
    Arrive("abc");
    Sleep(10 * 24 * 3600 * 1000ULL);
    EXPECT_FALSE(cancelled->Done());
    EXPECT_FALSE(closed->Done());

    // Its owner cancels it: the three bytes taken from the ring into it are
    // reported and counted, since they are nowhere else any more, with a
    // status under which the caller's buffer gets them.
    EXPECT_TRUE(cancelled->Cancel());
    EXPECT_EQ(cancelled->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(cancelled->Wait().information, 3u);
    EXPECT_EQ(port->settings.ReceivedCount, 3u);

    // The port closes: the read reports the bytes already in its buffer.
    Arrive("de");
    port->readQueue.LockAndCancelAll();
    port->completions.CompleteDeferred();
    EXPECT_EQ(closed->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(closed->Wait().information, 2u);
    EXPECT_EQ(port->settings.ReceivedCount, 5u);
}

TEST_F(TimedQueueTest, ARequestCancelledBeforeItIsQueuedCompletesAsCancelledAndPending)
{
    port->cancelOnArrival = true;
    auto read = Read(10);
    auto write = Write(10);
    for (auto* request : {read.get(), write.get()}) {
        EXPECT_EQ(request->Returned(), STATUS_PENDING) << "marked pending when it was found cancelled";
        EXPECT_EQ(request->Wait().status, STATUS_CANCELLED);
        EXPECT_EQ(request->Wait().information, 0u);
    }
    EXPECT_FALSE(port->readQueue.HasRequests());
    EXPECT_FALSE(port->writeQueue.HasRequests());
}

TEST_F(TimedQueueTest, NoPoolForTheTrackedRequestFailsThatRequestOnly)
{
    host::AddFault({"ExAllocatePoolWithTag", 1, TrackedRequest::kPoolTag});
    auto failed = Read(10);
    auto queued = Read(10);
    EXPECT_EQ(failed->Returned(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed->Wait().status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed->Wait().information, 0u);
    EXPECT_EQ(queued->Returned(), STATUS_PENDING);
    Arrive("0123456789");
    EXPECT_EQ(queued->Wait().status, STATUS_SUCCESS);
}

TEST_F(TimedQueueTest, CancelRacingExpiryCompletesEachRequestOnce)
{
    constexpr int kRounds = 200;
    constexpr ULONG kTimeoutMs = 10;
    SetTimeouts(TotalOnly(kTimeoutMs));
    int timedOut = 0;
    int cancelled = 0;
    for (int round = 0; round < kRounds; round++) {
        auto read = Read(10);
        // The canceller wakes at the instant the timer fires.
        PKTHREAD canceller = host::StartThread(host::ThreadKind::User, "canceller", [&] {
            Sleep(kTimeoutMs);
            read->Cancel();
        });
        const NTSTATUS status = read->Wait().status;
        host::JoinThread(canceller);
        ASSERT_TRUE(status == STATUS_TIMEOUT || status == STATUS_CANCELLED) << round << ": " << std::hex << status;
        (status == STATUS_TIMEOUT ? timedOut : cancelled)++;
        ASSERT_FALSE(port->readQueue.HasRequests()) << round;
    }
    EXPECT_EQ(timedOut + cancelled, kRounds);
}

// Sleeps until the millisecond clock (a u32) is msBefore short of its next wrap.
void SleepUntilBeforeWrap(ULONG msBefore)
{
    constexpr ULONGLONG kWrap = 1ULL << 32;
    const ULONGLONG now = NowMs();
    ULONGLONG target = (now / kWrap + 1) * kWrap - msBefore;
    if (target <= now) {
        target += kWrap;
    }
    Sleep(target - now);
    ASSERT_EQ(ULONG(NowMs()), ULONG(0 - msBefore));
}

TEST_F(TimedQueueTest, TheMillisecondClockWrapChangesNoTimeout)
{
    const struct {
        ULONG msBefore;
        ULONG timeout;
    } cases[] = {
        {100, 100},  // the deadline lands on 0, the value for "never"
        {50, 500},
        {1, 3000},
        {3000, 1},
    };
    for (const auto& c : cases) {
        SetTimeouts(TotalOnly(c.timeout));
        SleepUntilBeforeWrap(c.msBefore);
        auto read = Read(10);
        Sleep(c.timeout - 1);
        EXPECT_FALSE(read->Done()) << c.msBefore << " before the wrap, " << c.timeout;
        Sleep(3);  // a deadline moved off 0 ends a millisecond later
        EXPECT_TRUE(read->Done()) << c.msBefore << " before the wrap, " << c.timeout;
        if (!read->Done()) {
            read->Cancel();
        }
        EXPECT_EQ(read->Wait().status, STATUS_TIMEOUT);
    }
}

}  // namespace
