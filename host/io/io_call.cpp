// IofCallDriver: moves the packet to the next stack location and calls the
// dispatch routine of the device's driver, checking what the platform's
// verifier checks around the call.
#include "host/io/io.h"

namespace host::io {

NTSTATUS CallDriver(PDEVICE_OBJECT device, PIRP irp, const void* caller)
{
    RequireLiveIrp(irp, caller, "IofCallDriver");
    CheckRequestIrql("IofCallDriver", irp, caller);
    if (RecordOf(device) == nullptr) {
        Violation("not a device object", caller, "IofCallDriver(%p, %p)", static_cast<void*>(device),
                  static_cast<void*>(irp));
    }
    // As the verifier does: the device and every device below it need a
    // location each, so a packet short of the device's StackSize is stopped
    // here rather than deeper down, or never when the device completes it.
    const CHAR left = static_cast<CHAR>(irp->CurrentLocation - 1);
    if (left <= 0) {
        Violation("no stack location left", caller,
                  "IofCallDriver(%p, %p): the packet has %d stack locations, all in use", static_cast<void*>(device),
                  static_cast<void*>(irp), irp->StackCount);
    }
    if (left < device->StackSize) {
        Violation("too few stack locations for the device", caller,
                  "IofCallDriver(%p, %p): %d of the packet's %d stack locations are left, the device's StackSize is %d",
                  static_cast<void*>(device), static_cast<void*>(irp), left, irp->StackCount, device->StackSize);
    }
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    stack->DeviceObject = device;

    PDRIVER_DISPATCH routine = stack->MajorFunction <= IRP_MJ_MAXIMUM_FUNCTION
                                   ? device->DriverObject->MajorFunction[stack->MajorFunction]
                                   : InvalidDeviceRequest;
    CallFrame frame;
    frame.location = irp->CurrentLocation;
    frame.routine = reinterpret_cast<const void*>(routine);
    const UCHAR major = stack->MajorFunction;
    PushFrame(irp, &frame);
    void* dispatchToken = NoteDispatch(device, irp, caller);

    const KIRQL irql = CurrentIrql();
    const NTSTATUS status = routine(device, irp);
    const KIRQL after = CurrentIrql();
    // From here on the packet may be completed and freed: only the frame is ours.
    const PendingVerdict verdict = PopFrame(irp, &frame, status);
    NoteCallReturned(dispatchToken);

    if (after != irql) {
        CheckOrCapture("dispatch routine returned at another IRQL", frame.routine,
                       "major function 0x%02x on %p: called at IRQL %d, returned at IRQL %d", major,
                       static_cast<void*>(device), irql, after);
    }
    if (verdict == PendingVerdict::PendingWithoutMark) {
        CheckOrCapture("STATUS_PENDING returned without IoMarkIrpPending", frame.routine,
                       "major function 0x%02x on %p: location %d was not marked pending when it completed", major,
                       static_cast<void*>(device), frame.location);
    } else if (verdict == PendingVerdict::MarkWithoutPending) {
        CheckOrCapture("IoMarkIrpPending without returning STATUS_PENDING", frame.routine,
                       "major function 0x%02x on %p: location %d was marked pending, the routine returned 0x%08x",
                       major, static_cast<void*>(device), frame.location, static_cast<unsigned>(status));
    }
    return status;
}

void CheckReturnIrql(const void* routine, KIRQL irql, const char* what)
{
    if (CurrentIrql() != irql) {
        CheckOrCapture("routine returned at another IRQL", routine, "%s: called at IRQL %d, returned at IRQL %d", what,
                       irql, CurrentIrql());
    }
}

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace host::io

ZORV_EXTERN_C_BEGIN

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return host::io::CallDriver(DeviceObject, Irp, __builtin_return_address(0));
}

ZORV_EXTERN_C_END
