// Events and mutexes: who a signal releases, what state is left, recursive
// ownership, and the rules around them.
#include "core_support.h"

#include <atomic>
#include <vector>

namespace {

struct EventCase {
    const char* name;
    EVENT_TYPE type;
    int releasedBySet;
    LONG stateAfterSet;
};

class EventSignal : public testing::TestWithParam<EventCase> {};

TEST_P(EventSignal, ReleasesWaitersAsItsTypeSays)
{
    constexpr int kWaiters = 3;
    KEVENT event;
    KeInitializeEvent(&event, GetParam().type, FALSE);
    std::atomic<int> released{0};
    std::vector<PKTHREAD> waiters;
    for (int i = 0; i < kWaiters; i++) {
        waiters.push_back(host::StartThread(host::ThreadKind::User, "waiter", [&] {
            EXPECT_EQ(WaitForever(&event), STATUS_SUCCESS);
            released++;
        }));
    }
    SleepMs(1);  // every waiter is blocked by now
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    SleepMs(1);
    EXPECT_EQ(released, GetParam().releasedBySet);
    EXPECT_EQ(KeReadStateEvent(&event), GetParam().stateAfterSet);
    for (int i = released; i < kWaiters; i++) {
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    }
    for (PKTHREAD waiter : waiters) {
        host::JoinThread(waiter);
    }
    EXPECT_EQ(released, kWaiters);
}

INSTANTIATE_TEST_SUITE_P(Types, EventSignal,
                         testing::Values(EventCase{"notification", NotificationEvent, 3, 1},
                                         EventCase{"synchronization", SynchronizationEvent, 1, 0}),
                         [](const testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });

TEST(Event, SetAndResetReturnThePreviousState)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Event, SynchronizationEventSetBeforeTheWaitIsConsumedByIt)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero = ZeroTimeout();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

TEST(Mutex, IsRecursiveForItsOwnerAndExcludesOthers)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);
    EXPECT_EQ(host::LocksHeldByCurrentThread(), 1u);

    host::RunOnThread("other", [&] { EXPECT_EQ(WaitMs(&mutex, 5), STATUS_TIMEOUT); });

    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(host::LocksHeldByCurrentThread(), 0u);

    host::RunOnThread("other", [&] {
        EXPECT_EQ(WaitMs(&mutex, 5), STATUS_SUCCESS);
        KeReleaseMutex(&mutex, FALSE);
    });
}

TEST(Mutex, ReleaseHandsItToTheFirstWaiter)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    std::vector<int> order;
    auto waiter = [&](int id) {
        return host::StartThread(host::ThreadKind::User, "waiter", [&order, &mutex, id] {
            EXPECT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
            order.push_back(id);
            KeReleaseMutex(&mutex, FALSE);
        });
    };
    PKTHREAD first = waiter(1);
    SleepMs(1);
    PKTHREAD second = waiter(2);
    SleepMs(1);
    KeReleaseMutex(&mutex, FALSE);
    host::JoinThread(first);
    host::JoinThread(second);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Mutex, ReleaseByANonOwnerIsCaughtAndChangesNothing)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(WaitForever(&mutex), STATUS_SUCCESS);
    host::SetCaptureViolations(true);
    host::RunOnThread("intruder", [&] { KeReleaseMutex(&mutex, FALSE); });
    auto captured = host::TakeCapturedViolations();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].rule, "mutex released by a non-owner");
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    KeReleaseMutex(&mutex, FALSE);
}

TEST(WaitDeathTest, MutexAtDispatchLevelStops)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    LARGE_INTEGER zero = ZeroTimeout();
    EXPECT_DEATH(AtDispatch([&] { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero); }),
                 "mutex at DISPATCH_LEVEL");
}

TEST(WaitDeathTest, WaitWithATimeoutAtDispatchLevelStops)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_DEATH(AtDispatch([&] { WaitMs(&event, 1); }), "wait at DISPATCH_LEVEL");
    EXPECT_DEATH(AtDispatch([&] { SleepMs(1); }), "wait at DISPATCH_LEVEL");
}

TEST(Wait, ZeroTimeoutAtDispatchLevelIsAllowed)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    LARGE_INTEGER zero = ZeroTimeout();
    AtDispatch([&] { EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS); });
}

TEST(WaitDeathTest, UninitialisedObjectStops)
{
    KEVENT zeroed{};
    EXPECT_DEATH(WaitMs(&zeroed, 1), "wait on a non-dispatcher object");
}

}  // namespace
