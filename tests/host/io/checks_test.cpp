// The checks a kernel debugger would make, each firing on a deliberately
// broken driver: in capture mode where the host can go on, as a death test
// where it cannot.
#include "tests/host/io/io_fixture.h"

#include "host/user/win32.h"

#include <gmock/gmock.h>

namespace iotest {

// Broken routines of the test driver, with external linkage and not inlined
// so that the host's report names them.
namespace broken {

// Keeps the call before it out of tail position, so that its return address is in this routine.
inline void KeepFrame()
{
    __asm__ volatile("" ::: "memory");
}

NTSTATUS gParkedStatus = STATUS_SUCCESS;
PIRP gParked = nullptr;

__attribute__((noinline)) NTSTATUS CallsDownAtHighLevel(PDEVICE_OBJECT device, PIRP irp)
{
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(DeviceOf(device)->lower, irp);
}

__attribute__((noinline)) NTSTATUS CompletesAtHighLevel(PDEVICE_OBJECT, PIRP irp)
{
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

__attribute__((noinline)) NTSTATUS CompletesWithParkedStatus(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = gParkedStatus;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

__attribute__((noinline)) PVOID AllocatesNothing()
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 0, host::PoolTag("Zero"));
    KeepFrame();
    return block;
}

__attribute__((noinline)) VOID CancelKeepingTheLock(PDEVICE_OBJECT, PIRP irp)
{
    gParked = irp;  // forgets IoReleaseCancelSpinLock
}

__attribute__((noinline)) VOID CancelWithoutCompleting(PDEVICE_OBJECT, PIRP irp)
{
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irp->CancelIrql);  // and never completes it
}

__attribute__((noinline)) NTSTATUS ParksCancellable(PDEVICE_OBJECT, PIRP irp, PDRIVER_CANCEL cancel)
{
    gParked = irp;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancel);
    return STATUS_PENDING;
}

__attribute__((noinline)) NTSTATUS SetsCancelRoutineAfterCompleting(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    gParked = irp;
    IoSetCancelRoutine(irp, CancelWithoutCompleting);
    return STATUS_SUCCESS;
}

__attribute__((noinline)) NTSTATUS LowersIrqlInCompletion(PDEVICE_OBJECT, PIRP, PVOID)
{
    KeLowerIrql(PASSIVE_LEVEL);
    return STATUS_SUCCESS;
}

__attribute__((noinline)) void FreesItsRequestTwice(PDEVICE_OBJECT device)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoFreeIrp(irp);
    IoFreeIrp(irp);
    KeepFrame();
}

__attribute__((noinline)) void SendsItsRequestAfterFreeingIt(PDEVICE_OBJECT device)
{
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    IoFreeIrp(irp);
    IoCallDriver(device, irp);
    KeepFrame();
}

__attribute__((noinline)) void RemovesTwice(PIO_REMOVE_LOCK lock)
{
    IoInitializeRemoveLockEx(lock, host::PoolTag("Twic"), 0, 0, sizeof(IO_REMOVE_LOCK));
    IoAcquireRemoveLockEx(lock, lock, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    IoReleaseRemoveLockAndWaitEx(lock, lock, sizeof(IO_REMOVE_LOCK));
    IoReleaseRemoveLockAndWaitEx(lock, lock, sizeof(IO_REMOVE_LOCK));
    KeepFrame();
}

__attribute__((noinline)) VOID NeverRuns(PKDPC, PVOID, PVOID, PVOID) {}

__attribute__((noinline)) void FreesItsQueuedDpc()
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KDPC), host::PoolTag("QDpc")));
    KeInitializeDpc(dpc, NeverRuns, nullptr);
    KeInsertQueueDpc(dpc, nullptr, nullptr);
    ExFreePoolWithTag(dpc, host::PoolTag("QDpc"));
    KeLowerIrql(old);
}

// A DPC that queues itself again at once, for ever.
__attribute__((noinline)) VOID RequeuesItself(PKDPC dpc, PVOID, PVOID, PVOID)
{
    KeInsertQueueDpc(dpc, nullptr, nullptr);
}

// Two DPCs that queue each other, for ever (the context is the other one).
__attribute__((noinline)) VOID QueuesTheOther(PKDPC, PVOID other, PVOID, PVOID)
{
    KeInsertQueueDpc(static_cast<PKDPC>(other), nullptr, nullptr);
}

}  // namespace broken

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using ChecksTest = IoTest;
using ChecksDeathTest = IoTest;

TEST_F(ChecksTest, RequestCompletedTwice)
{
    PDEVICE_OBJECT device = NewDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return Complete(irp, STATUS_SUCCESS);
    });
    CapturedViolations captured;
    EXPECT_EQ(host::SendRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS}).status, STATUS_SUCCESS);
    EXPECT_THAT(captured.Rules(), ElementsAre("request completed twice"));
}

TEST_F(ChecksDeathTest, RequestCompletedAfterItWasFreed)
{
    PIRP kept = nullptr;
    PDEVICE_OBJECT device = NewDevice([&](PDEVICE_OBJECT, PIRP irp) {
        kept = irp;
        return Complete(irp, STATUS_SUCCESS);
    });
    host::SendRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS});  // the I/O manager frees it when done
    EXPECT_DEATH(IoCompleteRequest(kept, IO_NO_INCREMENT), "request completed twice");
}

VOID IgnoreCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

TEST_F(ChecksTest, RequestCompletedWithItsCancelRoutineSet)
{
    PDEVICE_OBJECT device = NewDevice([](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, IgnoreCancel);
        return Complete(irp, STATUS_SUCCESS);
    });
    CapturedViolations captured;
    host::SendRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS});
    EXPECT_THAT(captured.Rules(), ElementsAre("request completed with its cancel routine set"));
}

TEST_F(ChecksDeathTest, CallWithoutAStackLocationLeft)
{
    PDEVICE_OBJECT bottom = NewDevice(CompleteWith(STATUS_SUCCESS));
    // Forwards to a device it is not attached to, without a location for it.
    PDEVICE_OBJECT forwarder = NewDevice([&](PDEVICE_OBJECT, PIRP irp) { return IoCallDriver(bottom, irp); });
    EXPECT_DEATH(host::SendRequest(forwarder, {.major = IRP_MJ_FLUSH_BUFFERS}), "no stack location left");
}

// A device whose StackSize claims more than the packet has left is caught
// at the call, even when it completes the packet without passing it on.
TEST_F(ChecksDeathTest, CallToADeviceWithALargerStackSize)
{
    PDEVICE_OBJECT target = NewDevice(CompleteWith(STATUS_SUCCESS));
    target->StackSize = 2;
    PDEVICE_OBJECT below = NewDevice(CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT forwarder = NewDevice([&](PDEVICE_OBJECT, PIRP irp) { return IoCallDriver(target, irp); }, below);
    ASSERT_EQ(forwarder->StackSize, 2);
    EXPECT_DEATH(host::SendRequest(forwarder, {.major = IRP_MJ_FLUSH_BUFFERS}),
                 "too few stack locations for the device");
}

// STATUS_PENDING without IoMarkIrpPending is caught whether the packet
// completes before the dispatch routine returns or after.
TEST_F(ChecksTest, PendingReturnedWithoutMarkCompletedBeforeReturn)
{
    PDEVICE_OBJECT device = NewDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return STATUS_PENDING;
    });
    CapturedViolations captured;
    host::SendRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS});
    EXPECT_THAT(captured.Rules(), ElementsAre("STATUS_PENDING returned without IoMarkIrpPending"));
}

TEST_F(ChecksTest, PendingReturnedWithoutMarkCompletedAfterReturn)
{
    PIRP parked = nullptr;
    PDEVICE_OBJECT device = NewDevice([&](PDEVICE_OBJECT, PIRP irp) {
        parked = irp;
        return STATUS_PENDING;
    });
    CapturedViolations captured;
    auto request = host::StartRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS});
    EXPECT_TRUE(captured.Rules().empty());
    Complete(parked, STATUS_SUCCESS);
    request->Wait();
    EXPECT_THAT(captured.Rules(), ElementsAre("STATUS_PENDING returned without IoMarkIrpPending"));
}

TEST_F(ChecksTest, PendingReturnedThroughARoutineThatDoesNotPropagateTheMark)
{
    PIRP parked = nullptr;
    Routine forgets{[](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }};
    PDEVICE_OBJECT bottom = NewDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        parked = irp;
        return STATUS_PENDING;
    });
    NewDevice([&](PDEVICE_OBJECT device, PIRP irp) { return PassDownWith(device, irp, &forgets); }, bottom);
    CapturedViolations captured;
    auto request = host::StartRequest(bottom, {.major = IRP_MJ_FLUSH_BUFFERS});
    Complete(parked, STATUS_SUCCESS);
    request->Wait();
    EXPECT_THAT(captured.Rules(), ElementsAre("STATUS_PENDING returned without IoMarkIrpPending"));
}

TEST_F(ChecksTest, MarkedPendingButReturnedAnotherStatus)
{
    PDEVICE_OBJECT device = NewDevice([](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        return Complete(irp, STATUS_SUCCESS);
    });
    CapturedViolations captured;
    host::SendRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS});
    EXPECT_THAT(captured.Rules(), ElementsAre("IoMarkIrpPending without returning STATUS_PENDING"));
}

TEST_F(ChecksTest, DriverAllocatedRequestReachingTheTopOfItsStack)
{
    PDEVICE_OBJECT lower = NewDevice(CompleteWith(STATUS_SUCCESS));
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    {
        CapturedViolations captured;
        IoCallDriver(lower, irp);  // no completion routine takes it back
        EXPECT_THAT(captured.Rules(), ElementsAre("driver-allocated request reached the top of its stack"));
    }
    IoFreeIrp(irp);
}

TEST_F(ChecksTest, DispatchRoutineReturningAtAnotherIrql)
{
    PDEVICE_OBJECT device = NewDevice([](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        return Complete(irp, STATUS_SUCCESS);
    });
    CapturedViolations captured;
    auto request = host::StartRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS});
    KeLowerIrql(PASSIVE_LEVEL);
    request->Wait();
    EXPECT_THAT(captured.Rules(), ElementsAre("dispatch routine returned at another IRQL"));
}

// Unloading a driver that left a device object behind; the device object's
// reference keeps the driver object until the test deletes it.
PDEVICE_OBJECT gLeft = nullptr;

NTSTATUS LeavesADeviceObject(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &gLeft);
}

TEST_F(ChecksTest, LeakAtUnloadNamesTheDeviceObjectLeft)
{
    PDRIVER_OBJECT leaky;
    ASSERT_EQ(host::LoadDriver({u"leaky", LeavesADeviceObject, {}}, &leaky), STATUS_SUCCESS);
    {
        CapturedViolations captured;
        host::UnloadDriver(leaky);
        EXPECT_THAT(captured.Rules(), ElementsAre("leak at unload"));
    }
    IoDeleteDevice(gLeft);
}

// A driver that leaves its COM name behind: the rig that loaded it reports
// the link, and the names are gone for the next rig, which reports only its
// own leaks and may create the same name again.
NTSTATUS LeavesItsNames(PDRIVER_OBJECT, PUNICODE_STRING)
{
    UNICODE_STRING link;
    UNICODE_STRING target;
    RtlInitUnicodeString(&link, u"\\DosDevices\\COM42");
    RtlInitUnicodeString(&target, u"\\Device\\Left0");
    NTSTATUS status = IoCreateSymbolicLink(&link, &target);
    if (NT_SUCCESS(status)) {
        WCHAR name[] = u"COM42";
        status =
            RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"SERIALCOMM", u"\\Device\\Left0", REG_SZ, name, sizeof name);
    }
    return status;
}

NTSTATUS LeavesNothing(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

TEST(RigLeaks, NamesLeftByOneRigAreReportedForItAndRemoved)
{
    PDRIVER_OBJECT leaky;
    ASSERT_EQ(host::LoadDriver({u"leaky", LeavesItsNames, {}}, &leaky), STATUS_SUCCESS);
    {
        CapturedViolations captured;
        host::UnloadDriver(leaky);
        const std::vector<host::ViolationRecord> records = captured.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].rule, "leak at unload");
        EXPECT_THAT(records[0].details, HasSubstr("symbolic link \\GLOBAL??\\COM42 -> \\Device\\Left0"));
        EXPECT_THAT(records[0].details, HasSubstr("SERIALCOMM"));
    }
    EXPECT_EQ(host::LeakReport(), "");

    PDRIVER_OBJECT clean;
    ASSERT_EQ(host::LoadDriver({u"clean", LeavesNothing, {}}, &clean), STATUS_SUCCESS);
    {
        CapturedViolations captured;
        host::UnloadDriver(clean);
        EXPECT_THAT(captured.Rules(), ElementsAre()) << "the next rig does not inherit the leak";
    }
    UNICODE_STRING link;
    UNICODE_STRING target;
    RtlInitUnicodeString(&link, u"\\DosDevices\\COM42");
    RtlInitUnicodeString(&target, u"\\Device\\Left0");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS) << "the name is free again";
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
}

// The request services run at DISPATCH_LEVEL at most; the report names the
// routine that called them higher.
TEST_F(ChecksDeathTest, RequestServicesAboveDispatchLevel)
{
    struct Case {
        Handler handler;
        const char* expected;
    };
    const Case cases[] = {
        {broken::CallsDownAtHighLevel,
         "request service above DISPATCH_LEVEL.*caller: iotest::broken::CallsDownAtHighLevel.*IofCallDriver"},
        {broken::CompletesAtHighLevel,
         "request service above DISPATCH_LEVEL.*caller: iotest::broken::CompletesAtHighLevel.*IofCompleteRequest"},
    };
    PDEVICE_OBJECT bottom = NewDevice(CompleteWith(STATUS_SUCCESS));
    for (const Case& c : cases) {
        PDEVICE_OBJECT device = NewDevice(c.handler, bottom);
        EXPECT_DEATH(host::SendRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS}), c.expected);
        RemoveDevice(device);
    }
}

// A completed request carries its final status: neither STATUS_PENDING nor
// the value the driver parks in requests it has not finished.
TEST_F(ChecksTest, RequestCompletedAsStillPending)
{
    constexpr NTSTATUS kMarker = static_cast<NTSTATUS>(0xE000CCCC);
    struct Case {
        NTSTATUS completedWith;
        NTSTATUS marker;
        bool fires;
    };
    const Case cases[] = {
        {STATUS_PENDING, 0, true},
        {kMarker, kMarker, true},
        {kMarker, 0, false},  // the same value is no marker of a driver that has none
        {STATUS_SUCCESS, kMarker, false},
    };
    PDEVICE_OBJECT device = NewDevice(broken::CompletesWithParkedStatus);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.completedWith << " marker " << c.marker);
        broken::gParkedStatus = c.completedWith;
        host::SetIncompleteStatusMarker(c.marker);
        CapturedViolations captured;
        host::SendRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS});
        std::vector<host::ViolationRecord> records = captured.Records();
        host::SetIncompleteStatusMarker(0);
        ASSERT_EQ(records.size(), c.fires ? 1u : 0u);
        if (c.fires) {
            EXPECT_EQ(records[0].rule, "request completed as still pending");
            EXPECT_THAT(records[0].caller, HasSubstr("iotest::broken::CompletesWithParkedStatus"));
        }
    }
}

TEST_F(ChecksTest, ZeroBytePoolAllocationFailsAndNamesTheCaller)
{
    CapturedViolations captured;
    EXPECT_EQ(broken::AllocatesNothing(), nullptr);
    std::vector<host::ViolationRecord> records = captured.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rule, "zero-byte pool allocation");
    EXPECT_THAT(records[0].caller, HasSubstr("iotest::broken::AllocatesNothing"));
}

TEST_F(ChecksTest, CancelRoutineReturningWithTheCancelSpinLock)
{
    PDEVICE_OBJECT device = NewDevice([](PDEVICE_OBJECT device, PIRP irp) {
        return broken::ParksCancellable(device, irp, broken::CancelKeepingTheLock);
    });
    auto request = host::StartRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS});
    std::vector<host::ViolationRecord> records;
    {
        CapturedViolations captured;
        request->Cancel();
        records = captured.Records();
    }
    IoReleaseCancelSpinLock(broken::gParked->CancelIrql);  // what the routine forgot
    Complete(broken::gParked, STATUS_CANCELLED);
    EXPECT_EQ(request->Wait().status, STATUS_CANCELLED);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rule, "cancel routine returned without releasing the cancel spin lock");
    EXPECT_THAT(records[0].caller, HasSubstr("iotest::broken::CancelKeepingTheLock"));
}

TEST_F(ChecksDeathTest, CancelRoutineSetOnACompletedRequest)
{
    PDEVICE_OBJECT device = NewDevice(broken::SetsCancelRoutineAfterCompleting);
    auto request = host::StartRequest(device, {.major = IRP_MJ_FLUSH_BUFFERS});
    request->Wait();
    EXPECT_DEATH(request->Cancel(),
                 "cancel routine set on a completed request.*iotest::broken::CancelWithoutCompleting");
    IoSetCancelRoutine(broken::gParked, nullptr);
}

// A thread that ends has its requests cancelled; one the driver never
// completes is reported after the rundown time (virtual: no wall time).
TEST_F(ChecksTest, CancelledRequestNeverCompleted)
{
    PDEVICE_OBJECT device = NewDevice(
        [](PDEVICE_OBJECT device, PIRP irp) {
            if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ) {
                return Complete(irp, STATUS_SUCCESS);
            }
            return broken::ParksCancellable(device, irp, broken::CancelWithoutCompleting);
        },
        nullptr, u"\\Device\\ioAbandoned");
    UNICODE_STRING link;
    UNICODE_STRING target;
    RtlInitUnicodeString(&link, u"\\DosDevices\\ioAbandoned");
    RtlInitUnicodeString(&target, u"\\Device\\ioAbandoned");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    HANDLE file =
        CreateFileW(u"\\\\.\\ioAbandoned", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    struct Reader {
        HANDLE file;
        OVERLAPPED overlapped{};
        char buffer[4];
    } reader{file};
    reader.overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::string> rules;
    {
        CapturedViolations captured;
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID context) -> DWORD {
                auto* r = static_cast<Reader*>(context);
                return ReadFile(r->file, r->buffer, sizeof r->buffer, nullptr, &r->overlapped) ? 0 : GetLastError();
            },
            &reader, 0, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(thread);
        rules = captured.Rules();
    }
    EXPECT_THAT(rules, ElementsAre("cancelled request not completed"));
    Complete(broken::gParked, STATUS_CANCELLED);
    EXPECT_EQ(WaitForSingleObject(reader.overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    CloseHandle(reader.overlapped.hEvent);
    CloseHandle(file);
    IoDeleteSymbolicLink(&link);
}

TEST_F(ChecksTest, CompletionRoutineReturningAtAnotherIrql)
{
    PDEVICE_OBJECT bottom = NewDevice([](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Complete(irp, STATUS_SUCCESS);
        KeLowerIrql(old);
        return STATUS_SUCCESS;
    });
    PDEVICE_OBJECT top = NewDevice(
        [](PDEVICE_OBJECT device, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, broken::LowersIrqlInCompletion, nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(DeviceOf(device)->lower, irp);
        },
        bottom);
    CapturedViolations captured;
    host::SendRequest(top, {.major = IRP_MJ_FLUSH_BUFFERS});
    std::vector<host::ViolationRecord> records = captured.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rule, "completion routine returned at another IRQL");
    EXPECT_THAT(records[0].caller, HasSubstr("iotest::broken::LowersIrqlInCompletion"));
}

TEST_F(ChecksDeathTest, RequestPacketUsedOrFreedAfterItWasFreed)
{
    PDEVICE_OBJECT device = NewDevice(CompleteWith(STATUS_SUCCESS));
    struct Case {
        void (*misuse)(PDEVICE_OBJECT device);
        const char* expected;
    };
    const Case cases[] = {
        {broken::FreesItsRequestTwice,
         "request packet used after it was freed.*caller: iotest::broken::FreesItsRequestTwice.*IoFreeIrp"},
        {broken::SendsItsRequestAfterFreeingIt,
         "request packet used after it was freed.*caller: iotest::broken::SendsItsRequestAfterFreeingIt.*"
         "IofCallDriver"},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(c.misuse(device), c.expected);
    }
}

TEST_F(ChecksDeathTest, RemoveLockRemovedTwice)
{
    IO_REMOVE_LOCK lock;
    EXPECT_DEATH(broken::RemovesTwice(&lock), "remove lock removed twice.*caller: iotest::broken::RemovesTwice");
}

TEST_F(ChecksDeathTest, QueuedDpcFreed)
{
    // Queued at DISPATCH_LEVEL, the DPC waits for its processor, or may run at
    // once on another one: the driver tries until it frees one still queued.
    EXPECT_DEATH(
        {
            for (int attempt = 0; attempt < 1000; attempt++) {
                broken::FreesItsQueuedDpc();
            }
        },
        "queued DPC freed.*caller: iotest::broken::FreesItsQueuedDpc");
}

// A DPC that runs again and again while the virtual clock stands still is
// stopped by the watchdog, which names its routine.
TEST_F(ChecksDeathTest, DpcWatchdogStopsADpcThatNeverLetsTheClockMove)
{
    struct Case {
        const char* what;
        bool pair;
        const char* expected;
    };
    const Case cases[] = {
        {"a DPC that queues itself", false, "DPC watchdog.*caller: iotest::broken::RequeuesItself.*has run 6 times"},
        {"two DPCs that queue each other", true,
         "DPC watchdog.*caller: iotest::broken::QueuesTheOther.*has run 6 times"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                host::SetDpcWatchdogRuns(5);
                static KDPC first;
                static KDPC second;
                if (c.pair) {
                    KeInitializeDpc(&first, broken::QueuesTheOther, &second);
                    KeInitializeDpc(&second, broken::QueuesTheOther, &first);
                } else {
                    KeInitializeDpc(&first, broken::RequeuesItself, nullptr);
                }
                KeInsertQueueDpc(&first, nullptr, nullptr);
                Sleep(1000);  // the clock never gets there
            },
            c.expected);
    }
}

// Re-armed through a timer (the clock moves between runs) or queued again
// and again by a thread, a DPC runs as often as it likes.
TEST_F(ChecksTest, DpcWatchdogLeavesDpcsAloneThatLetTheClockMoveOrAreQueuedByAThread)
{
    constexpr int kRuns = 12;
    host::SetDpcWatchdogRuns(5);
    struct Periodic {
        KTIMER timer;
        KDPC dpc;
        KEVENT done;
        int runs = 0;
        static VOID Run(PKDPC, PVOID context, PVOID, PVOID)
        {
            auto* self = static_cast<Periodic*>(context);
            if (++self->runs == kRuns) {
                KeSetEvent(&self->done, IO_NO_INCREMENT, FALSE);
                return;
            }
            LARGE_INTEGER due;
            due.QuadPart = -10000;
            KeSetTimer(&self->timer, due, &self->dpc);
        }
    } periodic;
    KeInitializeTimer(&periodic.timer);
    KeInitializeDpc(&periodic.dpc, Periodic::Run, &periodic);
    KeInitializeEvent(&periodic.done, NotificationEvent, FALSE);
    KeInsertQueueDpc(&periodic.dpc, nullptr, nullptr);
    KeWaitForSingleObject(&periodic.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(periodic.runs, kRuns);

    std::atomic<int> runs{0};
    KDPC counted;
    KeInitializeDpc(
        &counted, [](PKDPC, PVOID runs, PVOID, PVOID) { ++*static_cast<std::atomic<int>*>(runs); }, &runs);
    for (int i = 0; i < kRuns; i++) {
        KeInsertQueueDpc(&counted, nullptr, nullptr);
        KeFlushQueuedDpcs();
    }
    EXPECT_EQ(runs, kRuns);
    host::SetDpcWatchdogRuns(0);
}

NTSTATUS LoadsQuietly(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

VOID SetsTheEvent(PKDPC, PVOID event, PVOID, PVOID)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
}

// A work item's routine has returned but its worker still holds the device
// reference (held there until a timer lets it go; with every other thread
// idle the clock reaches that timer only once unload waits): the leak check
// at unload comes after the reference has dropped.
TEST_F(ChecksTest, UnloadWaitsForAWorkItemToDropItsDeviceReference)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(host::LoadDriver({u"ioWorkDone", LoadsQuietly, {}}, &driver), STATUS_SUCCESS);
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);

    KEVENT letGo;
    KeInitializeEvent(&letGo, NotificationEvent, FALSE);
    host::SetWorkItemReturnedHook([&letGo] { KeWaitForSingleObject(&letGo, Executive, KernelMode, FALSE, nullptr); });
    KEVENT ran;
    KeInitializeEvent(&ran, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    IoQueueWorkItem(
        item, [](PDEVICE_OBJECT, PVOID ran) { KeSetEvent(static_cast<PKEVENT>(ran), IO_NO_INCREMENT, FALSE); },
        DelayedWorkQueue, &ran);
    KeWaitForSingleObject(&ran, Executive, KernelMode, FALSE, nullptr);
    IoFreeWorkItem(item);
    IoDeleteDevice(device);  // only the worker's reference is left

    KTIMER timer;
    KDPC release;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&release, SetsTheEvent, &letGo);
    LARGE_INTEGER due;
    due.QuadPart = -10 * 10000LL;
    KeSetTimer(&timer, due, &release);
    {
        CapturedViolations captured;
        host::UnloadDriver(driver);
        EXPECT_TRUE(captured.Rules().empty());
    }
    host::SetWorkItemReturnedHook(nullptr);
    KeWaitForSingleObject(&letGo, Executive, KernelMode, FALSE, nullptr);
    host::WaitForWorkItems();
    KeFlushQueuedDpcs();  // the timer's DPC has returned before its record leaves the stack
}

}  // namespace
}  // namespace iotest
