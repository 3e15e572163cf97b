// DPCs: queueing once, running at DISPATCH_LEVEL, running again concurrently
// when queued again, removal and flushing; work items.
#include "core_support.h"

#include <functional>

namespace {

struct CountingDpc {
    CountingDpc() { KeInitializeDpc(&dpc, Routine, this); }
    static void Routine(PKDPC, PVOID context, PVOID argument1, PVOID)
    {
        auto* self = static_cast<CountingDpc*>(context);
        self->irql = KeGetCurrentIrql();
        self->argument = argument1;
        self->thread = host::CurrentThread();
        self->runs++;
    }
    KDPC dpc;
    std::atomic<int> runs{0};
    std::atomic<host::HostThread*> thread{nullptr};
    std::atomic<KIRQL> irql{0};
    std::atomic<PVOID> argument{nullptr};
};

TEST(Dpc, InsertIsFalseWhileQueuedAndRemoveTakesItOut)
{
    CountingDpc counting;
    int first = 0;
    int second = 0;
    {
        DpcBlockers blockers;
        EXPECT_TRUE(KeInsertQueueDpc(&counting.dpc, &first, nullptr));
        EXPECT_FALSE(KeInsertQueueDpc(&counting.dpc, &second, nullptr));
        EXPECT_TRUE(KeRemoveQueueDpc(&counting.dpc));
        EXPECT_FALSE(KeRemoveQueueDpc(&counting.dpc));
        EXPECT_TRUE(KeInsertQueueDpc(&counting.dpc, &second, nullptr));
    }
    KeFlushQueuedDpcs();
    EXPECT_EQ(counting.runs, 1);
    EXPECT_EQ(counting.irql, DISPATCH_LEVEL);
    EXPECT_EQ(counting.argument, &second);
}

// Queues itself again from its first run and waits, spinning at
// DISPATCH_LEVEL, until the second run has started on the other DPC thread.
struct ReentrantDpc {
    ReentrantDpc() { KeInitializeDpc(&dpc, Routine, this); }
    static void Routine(PKDPC dpc, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<ReentrantDpc*>(context);
        const int entry = ++self->entered;
        self->concurrent = std::max(self->concurrent.load(), entry - self->left.load());
        if (entry == 1) {
            EXPECT_TRUE(KeInsertQueueDpc(dpc, nullptr, nullptr));
            DpcBlockers::WaitFor([self] { return self->entered == 2; });
        }
        self->left++;
    }
    KDPC dpc;
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    std::atomic<int> concurrent{0};
};

TEST(Dpc, QueuedAgainWhileRunningItRunsConcurrently)
{
    PlacementScope otherProcessor(host::DpcPlacement::Other);
    ReentrantDpc reentrant;
    KeInsertQueueDpc(&reentrant.dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    // The second run was queued during the first flush, which need not wait
    // for it; this one does, before the record leaves the stack.
    KeFlushQueuedDpcs();
    EXPECT_EQ(reentrant.entered, 2);
    EXPECT_EQ(reentrant.left, 2);
    EXPECT_EQ(reentrant.concurrent, 2);
}

TEST(Dpc, FlushWaitsForTheDpcsQueuedBeforeIt)
{
    PlacementScope otherProcessor(host::DpcPlacement::Other);
    // The DPC finishes only once the flushing thread waits for it.
    struct Observer {
        KDPC dpc;
        PKTHREAD flusher;
        std::atomic<bool> ran{false};
    } observer;
    observer.flusher = KeGetCurrentThread();
    KeInitializeDpc(
        &observer.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* self = static_cast<Observer*>(context);
            DpcBlockers::WaitFor([self] { return host::IsWaiting(self->flusher); });
            self->ran = true;
        },
        &observer);
    KeInsertQueueDpc(&observer.dpc, nullptr, nullptr);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(observer.ran);
}

// On the queuing thread's own processor a DPC runs on that thread as soon as
// its IRQL drops below DISPATCH_LEVEL, and not before.
TEST(Dpc, OnTheQueuingProcessorItRunsWhenTheIrqlDrops)
{
    struct Case {
        const char* name;
        // Queues counting.dpc; returns how many runs it saw before the drop.
        std::function<int(CountingDpc&)> queue;
        int runs;  // after the case
    };
    const Case cases[] = {
        {"at PASSIVE_LEVEL: before KeInsertQueueDpc returns",
         [](CountingDpc& c) {
             KeInsertQueueDpc(&c.dpc, nullptr, nullptr);
             return c.runs.load() - 1;  // it has run already
         },
         1},
        {"under a spin lock: at its release",
         [](CountingDpc& c) {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
             KeInsertQueueDpc(&c.dpc, nullptr, nullptr);
             const int before = c.runs;
             KeReleaseSpinLock(&lock, irql);
             return before;
         },
         1},
        {"at a raised IRQL: at KeLowerIrql",
         [](CountingDpc& c) {
             KIRQL irql;
             KeRaiseIrql(DISPATCH_LEVEL, &irql);
             KeInsertQueueDpc(&c.dpc, nullptr, nullptr);
             const int before = c.runs;
             KeLowerIrql(irql);
             return before;
         },
         1},
        {"from a DPC: at the end of that DPC",
         [](CountingDpc& c) {
             struct Outer {
                 KDPC dpc;
                 CountingDpc* inner;
                 int innerRunsAtEnd = -1;
             } outer{{}, &c};
             KeInitializeDpc(
                 &outer.dpc,
                 [](PKDPC, PVOID context, PVOID, PVOID) {
                     auto* self = static_cast<Outer*>(context);
                     KeInsertQueueDpc(&self->inner->dpc, nullptr, nullptr);
                     self->innerRunsAtEnd = self->inner->runs;
                 },
                 &outer);
             KeInsertQueueDpc(&outer.dpc, nullptr, nullptr);
             return outer.innerRunsAtEnd;
         },
         1},
        {"holding a mutex: at once, the mutex still held",
         [](CountingDpc& c) {
             KMUTEX mutex;
             KeInitializeMutex(&mutex, 0);
             KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
             KeInsertQueueDpc(&c.dpc, nullptr, nullptr);
             KeReleaseMutex(&mutex, FALSE);
             return c.runs.load() - 1;
         },
         1},
        {"removed before the drop: never",
         [](CountingDpc& c) {
             KIRQL irql;
             KeRaiseIrql(DISPATCH_LEVEL, &irql);
             KeInsertQueueDpc(&c.dpc, nullptr, nullptr);
             EXPECT_TRUE(KeRemoveQueueDpc(&c.dpc));
             KeLowerIrql(irql);
             return 0;
         },
         0},
    };
    PlacementScope sameProcessor(host::DpcPlacement::Local);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        CountingDpc counting;
        EXPECT_EQ(test.queue(counting), 0);
        EXPECT_EQ(counting.runs, test.runs);
        if (test.runs > 0) {
            EXPECT_EQ(counting.thread, host::CurrentThread());
            EXPECT_EQ(counting.irql, DISPATCH_LEVEL);
        }
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        KeFlushQueuedDpcs();
        EXPECT_EQ(host::LeakReport().find("DPC"), std::string::npos);
    }
}

TEST(DpcDeathTest, FlushAboveThePassiveLevelStops)
{
    EXPECT_DEATH(AtDispatch([] { KeFlushQueuedDpcs(); }), "IRQL too high");
}

// ---------------------------------------------------------------- work items

// A registered device object that tells when it is freed.
struct FakeDevice {
    FakeDevice()
    {
        KeInitializeEvent(&freed, NotificationEvent, FALSE);
        host::RegisterObject(&device, host::ObjectType::Device, "fake device",
                             [this] { KeSetEvent(&freed, IO_NO_INCREMENT, FALSE); });
    }
    DEVICE_OBJECT device{};
    KEVENT freed;
};

TEST(WorkItem, RunsAtPassiveLevelAndKeepsItsDeviceReferenced)
{
    FakeDevice fake;
    struct Seen {
        bool registered = false;
        KIRQL irql = HIGH_LEVEL;
        host::ThreadKind kind = host::ThreadKind::Main;
    } seen;
    PIO_WORKITEM item = IoAllocateWorkItem(&fake.device);
    ASSERT_NE(item, nullptr);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT device, PVOID context) {
            auto* seen = static_cast<Seen*>(context);
            seen->registered = host::IsRegisteredObject(device, host::ObjectType::Device);
            seen->irql = KeGetCurrentIrql();
        },
        DelayedWorkQueue, &seen);
    host::DeleteObject(&fake.device);  // the creator lets go: only the work item holds it now
    EXPECT_EQ(WaitForever(&fake.freed), STATUS_SUCCESS);
    EXPECT_TRUE(seen.registered);
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    IoFreeWorkItem(item);
}

TEST(WorkItem, RoutineMayFreeItsOwnItem)
{
    FakeDevice fake;
    struct Context {
        PIO_WORKITEM item;
        KEVENT done;
    } context;
    KeInitializeEvent(&context.done, NotificationEvent, FALSE);
    context.item = IoAllocateWorkItem(&fake.device);
    IoQueueWorkItem(
        context.item,
        [](PDEVICE_OBJECT, PVOID raw) {
            auto* context = static_cast<Context*>(raw);
            IoFreeWorkItem(context->item);
            KeSetEvent(&context->done, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &context);
    WaitForever(&context.done);
    host::DeleteObject(&fake.device);
    EXPECT_EQ(WaitForever(&fake.freed), STATUS_SUCCESS);
    EXPECT_EQ(host::LeakReport().find("work item"), std::string::npos);
}

TEST(WorkItem, FreeingAQueuedItemIsCaughtAndRefused)
{
    FakeDevice fake;
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    auto waitAtGate = [](PDEVICE_OBJECT, PVOID gate) { WaitForever(gate); };
    PIO_WORKITEM blockers[2] = {IoAllocateWorkItem(&fake.device), IoAllocateWorkItem(&fake.device)};
    for (PIO_WORKITEM blocker : blockers) {
        IoQueueWorkItem(blocker, waitAtGate, DelayedWorkQueue, &gate);
    }
    PIO_WORKITEM item = IoAllocateWorkItem(&fake.device);
    IoQueueWorkItem(
        item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
    host::SetCaptureViolations(true);
    IoFreeWorkItem(item);
    auto captured = host::TakeCapturedViolations();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].rule, "queued work item freed");
    KeSetEvent(&gate, IO_NO_INCREMENT, FALSE);
    host::DeleteObject(&fake.device);
    WaitForever(&fake.freed);  // every routine has returned
    for (PIO_WORKITEM done : {blockers[0], blockers[1], item}) {
        IoFreeWorkItem(done);
    }
}

TEST(WorkItemDeathTest, QueueingAQueuedItemStops)
{
    EXPECT_DEATH(
        {
            static FakeDevice fake;
            KEVENT gate;
            KeInitializeEvent(&gate, NotificationEvent, FALSE);
            auto waitAtGate = [](PDEVICE_OBJECT, PVOID gate) { WaitForever(gate); };
            for (int i = 0; i < 2; i++) {
                IoQueueWorkItem(IoAllocateWorkItem(&fake.device), waitAtGate, DelayedWorkQueue, &gate);
            }
            PIO_WORKITEM item = IoAllocateWorkItem(&fake.device);
            IoQueueWorkItem(item, waitAtGate, DelayedWorkQueue, &gate);
            IoQueueWorkItem(item, waitAtGate, DelayedWorkQueue, &gate);
        },
        "work item queued twice");
}

TEST(WorkItem, AllocationCanBeMadeToFail)
{
    FakeDevice fake;
    host::FaultPlan plan;
    plan.service = "IoAllocateWorkItem";
    host::AddFault(plan);
    EXPECT_EQ(IoAllocateWorkItem(&fake.device), nullptr);
    host::DeleteObject(&fake.device);
}

}  // namespace
