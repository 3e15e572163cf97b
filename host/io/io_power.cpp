// The power manager's calls. Power requests travel like any other packet
// (PoCallDriver is IofCallDriver); PoRequestPowerIrp builds a device power
// request, sends it to the top of the device's stack from the I/O manager's
// worker thread at PASSIVE_LEVEL, as the power manager delivers to
// power-pageable stacks, and calls the requester's function with the final
// status before freeing it.
#include "host/io/io.h"

namespace host::io {
namespace {

void SendRequestedPower(PDEVICE_OBJECT device, PDEVICE_OBJECT top, PIRP irp, UCHAR minor, POWER_STATE state,
                        PREQUEST_POWER_COMPLETE completion, PVOID context)
{
    SetFinishRoutine(irp, [=](PIRP finished) {
        if (completion != nullptr) {
            completion(device, minor, state, context, &finished->IoStatus);
        }
        FreeIrp(finished);
        ObfDereferenceObject(top);
        ObfDereferenceObject(device);
    });
    CallDriver(top, irp, reinterpret_cast<const void*>(&PoRequestPowerIrp));
}

}  // namespace

void RecordPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state, POWER_STATE* previous)
{
    DeviceRecord* record = RecordOf(device);
    std::lock_guard guard(DeviceTableLock());
    POWER_STATE& kept = type == SystemPowerState ? record->systemPower : record->devicePower;
    *previous = kept;
    kept = state;
}

}  // namespace host::io

using namespace host::io;

ZORV_EXTERN_C_BEGIN

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return CallDriver(DeviceObject, Irp, __builtin_return_address(0));
}

VOID PoStartNextPowerIrp(PIRP Irp)
{
    // Power requests are not serialised per device; the call is counted
    // (host::CallCount) so tests can see it made, and recorded for the rule of
    // the platform versions that need it.
    RequireLiveIrp(Irp, __builtin_return_address(0), "PoStartNextPowerIrp");
    (void)host::ShouldFail("PoStartNextPowerIrp");
    NoteStartNextPowerIrp(Irp);
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp)
{
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (host::ShouldFail("PoRequestPowerIrp", &status)) {
        return status;
    }
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE) {
        return STATUS_INVALID_PARAMETER_2;
    }
    if (RecordOf(DeviceObject) == nullptr) {
        host::Violation("not a device object", __builtin_return_address(0), "PoRequestPowerIrp(%p)",
                        static_cast<void*>(DeviceObject));
    }
    ObfReferenceObject(DeviceObject);  // the completion function gets it back
    PDEVICE_OBJECT top = TopOfStackReferenced(DeviceObject);
    PIRP irp = BuildIrp(top, IRP_MJ_POWER, MinorFunction, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        stack->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        stack->Parameters.Power.Type = DevicePowerState;
        stack->Parameters.Power.State = PowerState;
        stack->Parameters.Power.ShutdownType = PowerActionNone;
    }
    if (Irp != nullptr) {
        *Irp = irp;  // valid until the completion function has been called
    }
    QueueIoWork(
        [=] { SendRequestedPower(DeviceObject, top, irp, MinorFunction, PowerState, CompletionFunction, Context); });
    return STATUS_PENDING;
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    if (RecordOf(DeviceObject) == nullptr) {
        host::Violation("not a device object", __builtin_return_address(0), "PoSetPowerState(%p)",
                        static_cast<void*>(DeviceObject));
    }
    POWER_STATE previous;
    RecordPowerState(DeviceObject, Type, State, &previous);
    return previous;
}

ZORV_EXTERN_C_END

namespace host {

POWER_STATE RecordedPowerState(PDEVICE_OBJECT device, POWER_STATE_TYPE type)
{
    io::DeviceRecord* record = io::RecordOf(device);
    std::lock_guard guard(io::DeviceTableLock());
    return type == SystemPowerState ? record->systemPower : record->devicePower;
}

}  // namespace host
