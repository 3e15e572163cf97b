// The checks a kernel debugger would make, each firing on a deliberately
// broken driver: in capture mode where the host can go on, as a death test
// where it cannot.
#include "tests/io/io_fixture.h"

#include <gmock/gmock.h>

namespace iotest {
namespace {

using ::testing::ElementsAre;

using ChecksTest = IoTest;
using ChecksDeathTest = IoTest;

TEST_F(ChecksTest, RequestCompletedTwice)
{
    PDEVICE_OBJECT device = NewDevice([](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        // The host records the violation and goes on, so the request still ends normally with the
        // status of the first completion.
        return Complete(irp, STATUS_SUCCESS);
    });
    // While this object is in scope a violation is recorded instead of ending the process. It
    // therefore has to exist before the request that breaks the rule is sent.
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
    // The packet is already gone, so the host cannot go on from here. It reports the same rule as
    // for a packet completed twice while still alive.
    EXPECT_DEATH(IoCompleteRequest(kept, IO_NO_INCREMENT), "request completed twice");
}

VOID IgnoreCancel(PDEVICE_OBJECT, PIRP irp)
{
    // Releases the lock as any cancel routine must, but does not complete the packet. The test
    // never cancels, so the routine matters only as something left set.
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

TEST_F(ChecksTest, RequestCompletedWithItsCancelRoutineSet)
{
    PDEVICE_OBJECT device = NewDevice([](PDEVICE_OBJECT, PIRP irp) {
        // Never taken back before the completion, so a later cancel could still call a routine for
        // a finished packet.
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
    // The packet is sized for the forwarder alone, which has no device below it. One location is
    // made and the forwarder uses it, so none remains for the bottom device.
    EXPECT_DEATH(host::SendRequest(forwarder, {.major = IRP_MJ_FLUSH_BUFFERS}), "no stack location left");
}

// A device whose StackSize claims more than the packet has left is caught
// at the call, even when it completes the packet without passing it on.
TEST_F(ChecksDeathTest, CallToADeviceWithALargerStackSize)
{
    PDEVICE_OBJECT target = NewDevice(CompleteWith(STATUS_SUCCESS));
    // Set by hand, as nothing is attached below this device. The packet has the forwarder's two
    // locations, the forwarder uses one, and the one left is fewer than the two claimed here.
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
        // The packet is already complete and may not be touched, so the missing mark can only be
        // matched with the status once this value has been returned.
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
    // No record yet although the routine has returned without the mark: the rule is judged when
    // the packet completes, which the next line brings about.
    EXPECT_TRUE(captured.Rules().empty());
    Complete(parked, STATUS_SUCCESS);
    request->Wait();
    EXPECT_THAT(captured.Rules(), ElementsAre("STATUS_PENDING returned without IoMarkIrpPending"));
}

TEST_F(ChecksTest, PendingReturnedThroughARoutineThatDoesNotPropagateTheMark)
{
    PIRP parked = nullptr;
    // When a completion routine is set, carrying the pending mark up to its own device's location
    // is that routine's job. This one only returns success, so the mark made by the bottom device
    // is lost on the way up.
    Routine forgets{[](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }};
    PDEVICE_OBJECT bottom = NewDevice([&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        parked = irp;
        return STATUS_PENDING;
    });
    NewDevice([&](PDEVICE_OBJECT device, PIRP irp) { return PassDownWith(device, irp, &forgets); }, bottom);
    CapturedViolations captured;
    // Addressed to the bottom device, but it has to enter at the device attached above it; the
    // bottom device marks its own location correctly and would give nothing to report.
    auto request = host::StartRequest(bottom, {.major = IRP_MJ_FLUSH_BUFFERS});
    Complete(parked, STATUS_SUCCESS);
    request->Wait();
    EXPECT_THAT(captured.Rules(), ElementsAre("STATUS_PENDING returned without IoMarkIrpPending"));
}

TEST_F(ChecksTest, MarkedPendingButReturnedAnotherStatus)
{
    PDEVICE_OBJECT device = NewDevice([](PDEVICE_OBJECT, PIRP irp) {
        // The mark promises that STATUS_PENDING will be returned. Completing at once is allowed
        // after it, but returning the completion's status is not.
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
    // A packet from IoAllocateIrp arrives without a request in it, so the sender fills in the next
    // location, the one the lower device will see as its current one.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    {
        CapturedViolations captured;
        IoCallDriver(lower, irp);  // no completion routine takes it back
        EXPECT_THAT(captured.Rules(), ElementsAre("driver-allocated request reached the top of its stack"));
    }
    // Still the allocator's to free: reaching the top of the stack was reported, but the packet
    // was not freed for it.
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
    // Started rather than sent, because the dispatch routine leaves this thread at DISPATCH_LEVEL.
    // The level has to be lowered by the next line before the thread may block in a wait.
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
    // The pointer goes to a global because the entry routine has no other way to hand the device
    // to the test, which must delete it after the unload.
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

}  // namespace
}  // namespace iotest
