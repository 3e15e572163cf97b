// The host's bus driver: the driver of every PDO. It answers PnP and power
// requests as a bus driver does and hands internal device control to the
// bus implementation behind each PDO (BusDevice).
#include "host/io/io.h"
#include "host/pnp/devnode.h"

namespace host {

void BusDevice::QueryCapabilities(DEVICE_CAPABILITIES& capabilities) {}

NTSTATUS BusDevice::InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp)
{
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BusDevice::Start(PDEVICE_OBJECT pdo)
{
    return STATUS_SUCCESS;
}

void BusDevice::Remove(PDEVICE_OBJECT pdo) {}

NTSTATUS BusDevice::OtherPnp(PDEVICE_OBJECT pdo, PIRP irp)
{
    const NTSTATUS status = irp->IoStatus.Status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void TestPdo::QueryCapabilities(DEVICE_CAPABILITIES& capabilities)
{
    capabilities.SurpriseRemovalOK = surpriseRemovalOk;
}

NTSTATUS TestPdo::InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp)
{
    return onInternalDeviceControl ? onInternalDeviceControl(pdo, irp) : BusDevice::InternalDeviceControl(pdo, irp);
}

NTSTATUS TestPdo::Start(PDEVICE_OBJECT pdo)
{
    return startStatus;
}

}  // namespace host

namespace host::io {
namespace {

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The platform's defaults for a removable device without wake support; the
// bus may change any of them.
void FillCapabilities(DEVICE_CAPABILITIES& capabilities)
{
    capabilities.DeviceD1 = FALSE;
    capabilities.DeviceD2 = FALSE;
    capabilities.Removable = TRUE;
    capabilities.SurpriseRemovalOK = FALSE;
    capabilities.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int state = PowerSystemSleeping1; state < PowerSystemMaximum; state++) {
        capabilities.DeviceState[state] = PowerDeviceD3;
    }
    capabilities.SystemWake = PowerSystemUnspecified;
    capabilities.DeviceWake = PowerDeviceUnspecified;
}

NTSTATUS BusPnp(PDEVICE_OBJECT pdo, DeviceRecord* record, PIRP irp, PIO_STACK_LOCATION stack)
{
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: return Complete(irp, record->bus->Start(pdo));
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES capabilities = stack->Parameters.DeviceCapabilities.Capabilities;
        if (capabilities == nullptr || capabilities->Version != 1 || capabilities->Size < sizeof(DEVICE_CAPABILITIES)) {
            return Complete(irp, STATUS_UNSUCCESSFUL);
        }
        FillCapabilities(*capabilities);
        record->bus->QueryCapabilities(*capabilities);
        return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE: {
        record->bus->Remove(pdo);
        bool gone;
        {
            std::lock_guard guard(DeviceTableLock());
            gone = !record->plugged;
        }
        Complete(irp, STATUS_SUCCESS);
        if (gone) {
            DeletePdoObject(pdo);  // a bus driver deletes the PDO of a device that has left
        }
        return STATUS_SUCCESS;
    }
    default: return record->bus->OtherPnp(pdo, irp);
    }
}

NTSTATUS BusPower(PDEVICE_OBJECT pdo, PIRP irp, PIO_STACK_LOCATION stack)
{
    PoStartNextPowerIrp(irp);
    NTSTATUS refused = STATUS_UNSUCCESSFUL;
    if (ShouldFail("BusPower", &refused)) {
        return Complete(irp, refused);
    }
    switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState) {
            PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
        }
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER: return Complete(irp, STATUS_SUCCESS);
    default: return Complete(irp, irp->IoStatus.Status);
    }
}

NTSTATUS BusDispatch(PDEVICE_OBJECT pdo, PIRP irp)
{
    DeviceRecord* record = RecordOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP: return BusPnp(pdo, record, irp, stack);
    case IRP_MJ_POWER: return BusPower(pdo, irp, stack);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return record->bus->InternalDeviceControl(pdo, irp);
    case IRP_MJ_SYSTEM_CONTROL: return Complete(irp, irp->IoStatus.Status);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: irp->IoStatus.Information = 0; return Complete(irp, STATUS_SUCCESS);
    default: irp->IoStatus.Information = 0; return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

}  // namespace

PDRIVER_OBJECT BusDriverObject()
{
    static PDRIVER_OBJECT driver = [] {
        PDRIVER_OBJECT object = CreateDriverObject(u"HostBus");
        for (PDRIVER_DISPATCH& dispatch : object->MajorFunction) {
            dispatch = BusDispatch;
        }
        return object;
    }();
    return driver;
}

void DeletePdoObject(PDEVICE_OBJECT pdo)
{
    DeviceRecord* record = RecordOf(pdo);
    SetDevNodePdo(record->node, nullptr);
    DeleteDevice(pdo, __builtin_return_address(0));
}

}  // namespace host::io
