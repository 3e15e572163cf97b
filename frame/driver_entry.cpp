// The image's entry point, the unload routine and the AddDevice routine: each
// turns into a virtual call on the one TmcDriver object.
#include "frame/allocate_pool.h"
#include "frame/dispatch.h"
#include "frame/event_log.h"
#include "frame/tmc_driver.h"
#include "frame/trace.h"

namespace {

DRIVER_ADD_DEVICE DispatchAddDevice;
DRIVER_UNLOAD DriverUnload;

NTSTATUS DispatchAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    return gDriver->AddDevice(driverObject, physicalDeviceObject);
}

// PnP removal has deleted every device object before the kernel unloads us.
void DriverUnload(PDRIVER_OBJECT driverObject)
{
    if (gDriver == nullptr) {
        return;
    }
    gDriver->OnDriverUnload(driverObject);
    delete gDriver;
    gDriver = nullptr;
    ZORV_TRACE("frame", "unloaded");
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    // The version decides the pool type of every allocation, the first included.
    RecordOsVersion();
    gDriver = new (NonPagedPool, TmcDriver::kPoolTag) TmcDriver;
    if (gDriver == nullptr) {
        WriteEventLogEntry(driverObject, WIDE("Insufficient memory."), STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_UNSUCCESSFUL;
    }
    gDriver->mDriverObject = driverObject;
    NTSTATUS status = gDriver->OnDriverEntry(registryPath);
    if (status != STATUS_SUCCESS) {
        // No unload routine runs after a failed entry.
        delete gDriver;
        gDriver = nullptr;
        return status;
    }
    RegisterDispatchRoutines(driverObject);
    driverObject->DriverExtension->AddDevice = DispatchAddDevice;
    driverObject->DriverUnload = DriverUnload;
    gDriver->OnDriverReady(registryPath);
    ZORV_TRACE("frame", "loaded");
    return STATUS_SUCCESS;
}
