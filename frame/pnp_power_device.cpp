// Device set-power of a function device: the port's PowerDown runs before
// the device leaves its state, its PowerUp after the lower drivers have
// restored it, on a worker thread since it blocks on the port's mutex. A
// power-down takes effect before the request goes down; a power-up only
// once the lower drivers and OnPowerUp succeeded.
#include "frame/pnp_device.h"

#include "frame/trace.h"

void PnpDevice::EnterDevicePowerState(DEVICE_POWER_STATE state)
{
    WriteRelease(&mDevicePowerState, state);
    POWER_STATE power;
    power.DeviceState = state;
    PoSetPowerState(mDeviceObject, DevicePowerState, power);
    ZORV_TRACE("frame", "device power D%d", static_cast<int>(state) - 1);
}

NTSTATUS PnpDevice::QueryDevicePower(PIRP request, DEVICE_POWER_STATE state)
{
    const NTSTATUS status = OnQueryDevicePower(state);
    if (status != STATUS_SUCCESS) {
        return RefusePower(request, status);
    }
    const NTSTATUS lower = SendPowerDown(request, DevicePowerPassed);
    ReleasePower(request);
    return lower;
}

NTSTATUS PnpDevice::SetDevicePower(PIRP request, DEVICE_POWER_STATE state)
{
    const DEVICE_POWER_STATE current = CurrentDevicePowerState();
    if (state == current) {
        return PassPowerDown(request);
    }
    IoMarkIrpPending(request);
    // A lower number is more power (D3 to D0).
    if (state < current) {
        SendPowerDown(request, PowerUpPassed);
    } else {
        PowerDownDevice(request, state);
    }
    return STATUS_PENDING;
}

void PnpDevice::PowerDownDevice(PIRP request, DEVICE_POWER_STATE state)
{
    OnPowerDown(state);
    EnterDevicePowerState(state);
    SendPowerDown(request, DevicePowerPassed);
    ReleasePower(request);
}

// The request finishes on its way up; the dispatch path releases its lock.
NTSTATUS PnpDevice::DevicePowerPassed(PDEVICE_OBJECT deviceObject, PIRP request, PVOID context)
{
    if (request->PendingReturned) {
        IoMarkIrpPending(request);
    }
    PoStartNextPowerIrp(request);
    return STATUS_SUCCESS;
}

NTSTATUS PnpDevice::PowerUpPassed(PDEVICE_OBJECT deviceObject, PIRP request, PVOID context)
{
    return static_cast<PnpDevice*>(context)->PowerUpCompleted(deviceObject, request);
}

// A failure below, or no work item, travels up as the request's status with
// the state unchanged; otherwise the request waits for the power-up work.
NTSTATUS PnpDevice::PowerUpCompleted(PDEVICE_OBJECT deviceObject, PIRP request)
{
    if (NT_SUCCESS(request->IoStatus.Status)) {
        if (mPowerWork.Queue(deviceObject, PowerUpWork, this, request)) {
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        request->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    }
    PoStartNextPowerIrp(request);
    ReleasePower(request);
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL on a worker thread. The request's remove-lock reference
// keeps this device (and the port its hook reaches) until the release at
// the end: removal drains the lock before it cancels this work.
void PnpDevice::PowerUpWork(PDEVICE_OBJECT deviceObject, PVOID device, PVOID context)
{
    auto* self = static_cast<PnpDevice*>(device);
    auto* request = static_cast<PIRP>(context);
    const DEVICE_POWER_STATE state = IoGetCurrentIrpStackLocation(request)->Parameters.Power.State.DeviceState;
    const NTSTATUS status = self->OnPowerUp(state);
    if (status == STATUS_SUCCESS) {
        self->EnterDevicePowerState(state);
    }
    PoStartNextPowerIrp(request);
    request->IoStatus.Status = status;
    IofCompleteRequest(request, IO_NO_INCREMENT);
    self->ReleasePower(request);
}
