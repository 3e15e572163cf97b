#include "tests/host/io/wdm_driver.h"

#include "frame/forward_and_wait.h"

#include <atomic>
#include <new>
#include <string>

namespace wdmdriver {
namespace {

constexpr ULONG kRemoveLockTag = host::PoolTag("WdmR");

std::atomic<Fault> gFault{Fault::None};
std::atomic<int> gSideDevices{0};

Extension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<Extension*>(device->DeviceExtension);
}

Fault CurrentFault()
{
    return gFault.load();
}

// The host names the routine that calls IoCompleteRequest, and the rules'
// cases expect the dispatch routine: folded into it at any optimisation.
__attribute__((always_inline)) inline NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Takes the device's remove lock for the request; a device that is going
// away refuses it (a power request after PoStartNextPowerIrp).
bool Enter(PDEVICE_OBJECT device, PIRP irp, NTSTATUS* refused)
{
    const NTSTATUS status =
        IoAcquireRemoveLockEx(&ExtensionOf(device)->removeLock, irp, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    if (NT_SUCCESS(status)) {
        return true;
    }
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
    }
    *refused = Complete(irp, status);
    return false;
}

NTSTATUS Leave(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status)
{
    IoReleaseRemoveLockEx(&ExtensionOf(device)->removeLock, irp, sizeof(IO_REMOVE_LOCK));
    return status;
}

NTSTATUS CreateSideDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT* side)
{
    std::u16string name = u"\\Device\\wdmside" + host::Utf16(std::to_string(gSideDevices++));
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, name.c_str());
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, side);
    if (NT_SUCCESS(status)) {
        new ((*side)->DeviceExtension) Extension;
        IoInitializeRemoveLockEx(&ExtensionOf(*side)->removeLock, kRemoveLockTag, 0, 0, sizeof(IO_REMOVE_LOCK));
        (*side)->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

}  // namespace

void SetFault(Fault fault)
{
    gFault = fault;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction) {
        dispatch = DispatchOther;
    }
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension* extension = new (fdo->DeviceExtension) Extension;
    IoInitializeRemoveLockEx(&extension->removeLock, kRemoveLockTag, 0, 0, sizeof(IO_REMOVE_LOCK));
    status = CreateSideDevice(driver, &extension->side);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    extension->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    fdo->Flags |= DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

__attribute__((noinline)) NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IoCallDriver(ExtensionOf(device)->lower, irp);
    __asm__ volatile("" ::: "memory");  // not a tail call: the host's reports name this routine as the caller
    return status;
}

__attribute__((noinline)) NTSTATUS RemoveDevice(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* extension = ExtensionOf(device);
    // Not in the stack: it goes on its own path, its lock never waited for.
    IoDeleteDevice(extension->side);
    extension->side = nullptr;

    PDEVICE_OBJECT lower = extension->lower;
    irp->IoStatus.Status = STATUS_SUCCESS;
    switch (CurrentFault()) {
    case Fault::DetachBeforeRemoveLock: {
        const NTSTATUS status = PassDown(device, irp);
        IoDetachDevice(lower);
        IoReleaseRemoveLockAndWaitEx(&extension->removeLock, irp, sizeof(IO_REMOVE_LOCK));
        IoDeleteDevice(device);
        return status;
    }
    case Fault::RemoveLockNotWaited: {
        IoReleaseRemoveLockEx(&extension->removeLock, irp, sizeof(IO_REMOVE_LOCK));
        const NTSTATUS status = PassDown(device, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    default: {
        IoReleaseRemoveLockAndWaitEx(&extension->removeLock, irp, sizeof(IO_REMOVE_LOCK));
        const NTSTATUS status = PassDown(device, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    }
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status;
    if (!Enter(device, irp, &status)) {
        return status;
    }
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        IoCopyCurrentIrpStackLocationToNext(irp);
        status = ForwardAndWait(ExtensionOf(device)->lower, irp, 0);
        Complete(irp, status);
        break;
    case IRP_MN_REMOVE_DEVICE: return RemoveDevice(device, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(device, irp);
        break;
    default:
        if (CurrentFault() == Fault::StatusOnUnhandledPnp) {
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        status = PassDown(device, irp);
        break;
    }
    return Leave(device, irp, status);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status;
    if (!Enter(device, irp, &status)) {
        return status;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool hibernateQuery = stack->MinorFunction == IRP_MN_QUERY_POWER &&
                                stack->Parameters.Power.Type == SystemPowerState &&
                                stack->Parameters.Power.State.SystemState == PowerSystemHibernate;
    if (hibernateQuery || CurrentFault() == Fault::PowerCompletedHere) {
        // The device cannot hibernate: the query is vetoed on the way down.
        PoStartNextPowerIrp(irp);
        status = Complete(irp, hibernateQuery ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    } else {
        if (CurrentFault() != Fault::NoStartNextPowerIrp) {
            PoStartNextPowerIrp(irp);
        }
        IoSkipCurrentIrpStackLocation(irp);
        status = PoCallDriver(ExtensionOf(device)->lower, irp);
    }
    return Leave(device, irp, status);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp)
{
    NTSTATUS status;
    if (!Enter(device, irp, &status)) {
        return status;
    }
    // Parameters.WMI.ProviderId: a WMI request for this device is answered here.
    const bool forThisDevice = IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1 == device;
    if (forThisDevice) {
        status = Complete(irp, STATUS_SUCCESS);
    } else if (CurrentFault() == Fault::SystemControlCompleted) {
        status = Complete(irp, STATUS_NOT_SUPPORTED);
    } else {
        status = PassDown(device, irp);
    }
    return Leave(device, irp, status);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp)
{
    return Complete(irp, STATUS_SUCCESS);
}

}  // namespace wdmdriver
