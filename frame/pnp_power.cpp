// Power requests of a function device, and the system half of its policy:
// the device follows the system. A system set-power or query-power goes
// down first; once the lower drivers accept it, a device request of the
// same kind for the mapped state is asked for, and the system request
// completes with that request's result. There is no wake-up: a wait-wake
// request is completed at once.
//
// Power requests arrive at PASSIVE_LEVEL (the device object is
// power-pageable). Completion routines may run at DISPATCH_LEVEL: they only
// ask for power requests, complete requests or queue deferred work. Every
// path calls PoStartNextPowerIrp once for its request and releases the
// remove lock taken by the routing exactly once, in the dispatch path or in
// the routine that finishes the request; removal thus waits for every power
// request still under way.
#include "frame/pnp_device.h"

#include "frame/trace.h"

NTSTATUS PnpDevice::Power(DeviceExtensionHeader* header, PIRP request)
{
    // Not yet started: the device has no power state of its own to keep.
    if (CurrentPnpState() < Started) {
        return PassPowerDown(request);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request);
    const auto& power = stack->Parameters.Power;
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE: return OnWaitWake(request);
    case IRP_MN_SET_POWER:
        if (power.Type == SystemPowerState) {
            return SetSystemPower(request);
        }
        if (power.Type == DevicePowerState) {
            return SetDevicePower(request, power.State.DeviceState);
        }
        break;
    case IRP_MN_QUERY_POWER:
        if (power.Type == SystemPowerState) {
            return QuerySystemPower(request, power.State.SystemState);
        }
        if (power.Type == DevicePowerState) {
            return QueryDevicePower(request, power.State.DeviceState);
        }
        break;
    default: break;
    }
    return PassPowerDown(request);
}

void PnpDevice::ReleasePower(PIRP request)
{
    IoReleaseRemoveLockEx(&HeaderOf(mDeviceObject)->removeLock, request, sizeof(IO_REMOVE_LOCK));
}

NTSTATUS PnpDevice::PassPowerDown(PIRP request)
{
    PoStartNextPowerIrp(request);
    IoSkipCurrentIrpStackLocation(request);
    const NTSTATUS status = PoCallDriver(mLowerDevice->nextLowerDevice, request);
    ReleasePower(request);
    return status;
}

// The routine's context is this device; it runs on success, error and cancel.
NTSTATUS PnpDevice::SendPowerDown(PIRP request, PIO_COMPLETION_ROUTINE routine)
{
    IoCopyCurrentIrpStackLocationToNext(request);
    IoSetCompletionRoutine(request, routine, this, TRUE, TRUE, TRUE);
    return PoCallDriver(mLowerDevice->nextLowerDevice, request);
}

// A query a hook refused never goes down.
NTSTATUS PnpDevice::RefusePower(PIRP request, NTSTATUS status)
{
    PoStartNextPowerIrp(request);
    request->IoStatus.Status = status;
    IofCompleteRequest(request, IO_NO_INCREMENT);
    ReleasePower(request);
    return status;
}

// Completed with the status the request carries, without going down: the
// driver never arms wake-up.
NTSTATUS PnpDevice::OnWaitWake(PIRP request)
{
    const NTSTATUS status = request->IoStatus.Status;
    PoStartNextPowerIrp(request);
    IofCompleteRequest(request, IO_NO_INCREMENT);
    ReleasePower(request);
    return status;
}

NTSTATUS PnpDevice::QuerySystemPower(PIRP request, SYSTEM_POWER_STATE state)
{
    const NTSTATUS status = OnQuerySystemPower(state);
    if (status != STATUS_SUCCESS) {
        return RefusePower(request, status);
    }
    IoMarkIrpPending(request);
    SendPowerDown(request, SystemQueryCompleted);
    return STATUS_PENDING;
}

NTSTATUS PnpDevice::SetSystemPower(PIRP request)
{
    ZORV_TRACE("frame", "system power S%d",
               static_cast<int>(IoGetCurrentIrpStackLocation(request)->Parameters.Power.State.SystemState) - 1);
    IoMarkIrpPending(request);
    SendPowerDown(request, SystemSetCompleted);
    return STATUS_PENDING;
}

NTSTATUS PnpDevice::SystemSetCompleted(PDEVICE_OBJECT deviceObject, PIRP request, PVOID context)
{
    return static_cast<PnpDevice*>(context)->RequestDevicePower(request, IRP_MN_SET_POWER);
}

NTSTATUS PnpDevice::SystemQueryCompleted(PDEVICE_OBJECT deviceObject, PIRP request, PVOID context)
{
    return static_cast<PnpDevice*>(context)->RequestDevicePower(request, IRP_MN_QUERY_POWER);
}

// The system request came back from the lower drivers. Unless they failed
// it (the failure then travels up as it is), it waits for the device
// request of the same kind, which completes it.
NTSTATUS PnpDevice::RequestDevicePower(PIRP systemRequest, UCHAR minor)
{
    if (!NT_SUCCESS(systemRequest->IoStatus.Status)) {
        PoStartNextPowerIrp(systemRequest);
        ReleasePower(systemRequest);
        return STATUS_SUCCESS;
    }
    const auto& power = IoGetCurrentIrpStackLocation(systemRequest)->Parameters.Power;
    POWER_STATE device;
    device.DeviceState = DeviceStateForSystemState(power.State.SystemState, power.ShutdownType);
    const NTSTATUS status =
        PoRequestPowerIrp(mDeviceObject, minor, device, DeviceRequestCompleted, systemRequest, nullptr);
    if (!NT_SUCCESS(status)) {
        systemRequest->IoStatus.Status = status;
        PoStartNextPowerIrp(systemRequest);
        ReleasePower(systemRequest);
        return STATUS_SUCCESS;
    }
    // The device request may complete the system request before this returns;
    // nothing of it is touched here any more.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void PnpDevice::DeviceRequestCompleted(PDEVICE_OBJECT deviceObject, UCHAR minor, POWER_STATE state, PVOID context,
                                       PIO_STATUS_BLOCK ioStatus)
{
    auto* systemRequest = static_cast<PIRP>(context);
    PoStartNextPowerIrp(systemRequest);
    systemRequest->IoStatus.Status = ioStatus->Status;
    systemRequest->IoStatus.Information = ioStatus->Information;
    IofCompleteRequest(systemRequest, IO_NO_INCREMENT);
    IoReleaseRemoveLockEx(&HeaderOf(deviceObject)->removeLock, systemRequest, sizeof(IO_REMOVE_LOCK));
}
