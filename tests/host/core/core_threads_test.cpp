// System threads, the checks on routines the host calls, the deadlock report
// and the leak report.
#include "core_support.h"

namespace {

struct Body {
    KEVENT go;
    std::atomic<KIRQL> irql{HIGH_LEVEL};
    std::atomic<bool> terminate{true};
};

void SystemBody(PVOID context)
{
    auto* body = static_cast<Body*>(context);
    body->irql = KeGetCurrentIrql();
    WaitForever(&body->go);
    if (body->terminate) {
        PsTerminateSystemThread(STATUS_SUCCESS);
        ADD_FAILURE() << "PsTerminateSystemThread returned";
    }
}

TEST(SystemThread, LifecycleThroughHandleAndObject)
{
    Body body;
    KeInitializeEvent(&body.go, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, SystemBody, &body),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(WaitMs(object, 10), STATUS_TIMEOUT);  // still running
    EXPECT_EQ(body.irql, PASSIVE_LEVEL);
    EXPECT_NE(host::LeakReport().find("still running"), std::string::npos);
    KeSetEvent(&body.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(WaitForever(object), STATUS_SUCCESS);
    EXPECT_TRUE(host::IsRegisteredObject(object, host::ObjectType::Thread));
    ObfDereferenceObject(object);
    EXPECT_FALSE(host::IsRegisteredObject(object, host::ObjectType::Thread));
    EXPECT_EQ(host::LeakReport().find("thread"), std::string::npos);
}

TEST(SystemThread, ZwWaitForSingleObjectOnItsHandle)
{
    Body body;
    body.terminate = false;  // the routine returns instead
    KeInitializeEvent(&body.go, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SystemBody, &body),
              STATUS_SUCCESS);
    LARGE_INTEGER timeout = RelativeMs(5);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, &timeout), STATUS_TIMEOUT);
    KeSetEvent(&body.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwWaitForSingleObject(handle, FALSE, nullptr), STATUS_INVALID_HANDLE);
}

TEST(SystemThreadDeathTest, TerminateOnAnotherKindOfThreadStops)
{
    EXPECT_DEATH(PsTerminateSystemThread(STATUS_SUCCESS), "not a system thread");
}

// ---------------------------------------------------------------- routines that break the rules

void RaiseAndStay()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

void LowerAndStay()
{
    KeLowerIrql(PASSIVE_LEVEL);
}

KSPIN_LOCK gForgottenLock;

void TakeAndKeep()
{
    KeInitializeSpinLock(&gForgottenLock);
    KeAcquireSpinLockAtDpcLevel(&gForgottenLock);
}

void TakeAndKeepAtPassive()
{
    KIRQL old;
    KeInitializeSpinLock(&gForgottenLock);
    KeAcquireSpinLock(&gForgottenLock, &old);
    KeLowerIrql(old);
}

using Misdeed = void (*)();

void AsDpc(Misdeed misdeed)
{
    static KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID context, PVOID, PVOID) { reinterpret_cast<Misdeed>(context)(); },
        reinterpret_cast<PVOID>(misdeed));
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
}

void AsWorkItem(Misdeed misdeed)
{
    static DEVICE_OBJECT device;
    host::RegisterObject(&device, host::ObjectType::Device, "device", nullptr);
    IoQueueWorkItem(
        IoAllocateWorkItem(&device), [](PDEVICE_OBJECT, PVOID context) { reinterpret_cast<Misdeed>(context)(); },
        DelayedWorkQueue, reinterpret_cast<PVOID>(misdeed));
    SleepMs(1);
}

void AsSystemThread(Misdeed misdeed)
{
    HANDLE handle;
    PsCreateSystemThread(
        &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
        [](PVOID context) { reinterpret_cast<Misdeed>(context)(); }, reinterpret_cast<PVOID>(misdeed));
    ZwWaitForSingleObject(handle, FALSE, nullptr);
}

struct MisdeedCase {
    const char* name;
    void (*runner)(Misdeed);
    Misdeed misdeed;
    const char* report;
};

class RoutineDeathTest : public testing::TestWithParam<MisdeedCase> {};

TEST_P(RoutineDeathTest, ReturningInAnotherStateStops)
{
    EXPECT_DEATH(GetParam().runner(GetParam().misdeed), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Routines, RoutineDeathTest,
    testing::Values(
        MisdeedCase{"dpc_lowers_irql", AsDpc, LowerAndStay, "DPC routine returned at IRQL 0"},
        MisdeedCase{"dpc_keeps_lock", AsDpc, TakeAndKeep, "DPC routine returned holding spin lock"},
        MisdeedCase{"work_item_raises_irql", AsWorkItem, RaiseAndStay, "work item routine returned at IRQL 2"},
        MisdeedCase{"work_item_keeps_lock", AsWorkItem, TakeAndKeepAtPassive,
                    "work item routine returned holding spin lock"},
        MisdeedCase{"system_thread_raises_irql", AsSystemThread, RaiseAndStay, "system thread returned at IRQL 2"},
        MisdeedCase{"system_thread_keeps_lock", AsSystemThread, TakeAndKeepAtPassive,
                    "system thread returned holding spin lock"}),
    [](const testing::TestParamInfo<MisdeedCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- deadlock and leaks

TEST(DeadlockDeathTest, ReportsEveryThreadAndWhatItWaitsOn)
{
    EXPECT_DEATH(
        {
            KEVENT never;
            KEVENT neverEither;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            KeInitializeEvent(&neverEither, SynchronizationEvent, FALSE);
            host::StartThread(host::ThreadKind::User, "stuck helper", [&] { WaitForever(&neverEither); });
            WaitForever(&never);
        },
        "kernel rule broken: deadlock(.|\n)*every host thread is blocked and nothing is due"
        "(.|\n)*'main' \\(main thread, IRQL 0\\): waits for notification event"
        "(.|\n)*'DPC 0' \\(DPC thread, IRQL 0\\): waits for a DPC to run"
        "(.|\n)*'stuck helper' \\(user thread, IRQL 0\\): waits for synchronization event");
}

TEST(DeadlockDeathTest, ViolationsPrintTheSeed)
{
    EXPECT_DEATH(WaitForever(KeGetCurrentThread()), "seed: [0-9]+ \\(repeat with ZORV_SEED=[0-9]+\\)");
}

TEST(LeakReport, ListsWhatIsStillOutstanding)
{
    constexpr ULONG kTag = host::PoolTag("Leak");
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag);
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(1000), nullptr);
    DEVICE_OBJECT device{};
    host::RegisterObject(&device, host::ObjectType::Device, "device", nullptr);
    PIO_WORKITEM item = IoAllocateWorkItem(&device);
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    HANDLE thread;
    PsCreateSystemThread(
        &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID go) { WaitForever(go); }, &go);
    KDPC dpc;
    KeInitializeDpc(
        &dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    std::string report;
    {
        DpcBlockers blockers;
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        report = host::LeakReport();
    }
    for (const char* expected :
         {"pool: \n  tag 'Leak': 1 blocks, 24 bytes", "timers: \n  timer", "DPCs: \n  DPC", "work items: \n  work item",
          "threads: \n  system thread", "still running", "thread handles open"}) {
        EXPECT_NE(report.find(expected), std::string::npos) << expected << " missing from\n" << report;
    }
    ExFreePoolWithTag(block, kTag);
    KeCancelTimer(&timer);
    IoFreeWorkItem(item);
    host::DeleteObject(&device);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    ZwWaitForSingleObject(thread, FALSE, nullptr);
    ZwClose(thread);
    KeFlushQueuedDpcs();
    EXPECT_EQ(host::LeakReport(), "");
}

TEST(PoolDeathTest, FreeingAQueuedTimerStops)
{
    EXPECT_DEATH(
        {
            auto* timer = static_cast<KTIMER*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KTIMER), 'mitT'));
            KeInitializeTimer(timer);
            KeSetTimer(timer, RelativeMs(10), nullptr);
            ExFreePool(timer);
        },
        "queued timer freed");
}

}  // namespace
