/*
 * Routes each registered request type to the object that owns the target device. The entry points
 * differ only in the DeviceBase operation they name; two shared helpers find the header, take the
 * remove lock with the request as tag and read the owner. Route gives the lock back itself when
 * the operation returns, while RouteWithHeader hands the reference to the PnP or power operation.
 * In both, a failed acquire or a cleared owner completes the request here, so an operation runs
 * only with the lock held and an owner present.
 */
#include "frame/dispatch.h"

#include "frame/device_base.h"

namespace {

NTSTATUS CompleteWith(PIRP request, NTSTATUS status)
{
    // The status must be stored before completion: once IofCompleteRequest runs, the request may
    // be freed, so the return value comes from the parameter and not from the request.
    request->IoStatus.Status = status;
    IofCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

// Every request type but PnP and power: the remove lock covers the handler
// call only. A device whose owner has gone (being deleted) answers like one
// whose removal has begun, so no request reaches a deleted object.
NTSTATUS Route(PDEVICE_OBJECT deviceObject, PIRP request, NTSTATUS (DeviceBase::*operation)(PIRP))
{
    DeviceExtensionHeader* header = HeaderOf(deviceObject);
    NTSTATUS status = IoAcquireRemoveLockEx(&header->removeLock, request, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    // Stays null on both failure paths, so the one test below covers a refused lock and a cleared
    // owner.
    DeviceBase* owner = nullptr;
    if (NT_SUCCESS(status)) {
        owner = OwnerOf(header);
        if (owner == nullptr) {
            IoReleaseRemoveLockEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
            // The same status the kernel gives for a lock whose removal has begun, so the sender
            // can't tell the two cases apart.
            status = STATUS_DELETE_PENDING;
        }
    }
    if (owner == nullptr) {
        request->IoStatus.Information = 0;
        return CompleteWith(request, status);
    }
    // Calls through a pointer to a virtual member, so the derived class's override runs although
    // the callers name DeviceBase.
    status = (owner->*operation)(request);
    // The operation may have completed the request already; here its address only serves as the
    // tag matching the acquire and is not dereferenced.
    IoReleaseRemoveLockEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
    return status;
}

// PnP and power: the handler takes over the remove-lock reference. A device
// without lock or owner is gone; Information stays as the sender set it.
NTSTATUS RouteWithHeader(PDEVICE_OBJECT deviceObject, PIRP request, bool power,
                         NTSTATUS (DeviceBase::*operation)(DeviceExtensionHeader*, PIRP))
{
    DeviceExtensionHeader* header = HeaderOf(deviceObject);
    NTSTATUS status = IoAcquireRemoveLockEx(&header->removeLock, request, __FILE__, __LINE__, sizeof(IO_REMOVE_LOCK));
    DeviceBase* owner = nullptr;
    if (NT_SUCCESS(status)) {
        owner = OwnerOf(header);
        if (owner == nullptr) {
            IoReleaseRemoveLockEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
        }
    }
    if (owner == nullptr) {
        if (power) {
            // Has to precede completion, while the request still belongs to this driver; otherwise
            // older power managers hold back the device's next power request.
            PoStartNextPowerIrp(request);
        }
        return CompleteWith(request, STATUS_NO_SUCH_DEVICE);
    }
    // Nothing may touch header or owner after this call: a remove request deletes the device
    // object and its owner before it returns.
    return (owner->*operation)(header, request);
}

}  // namespace

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return Route(deviceObject, request, &DeviceBase::Create);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return Route(deviceObject, request, &DeviceBase::Cleanup);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return Route(deviceObject, request, &DeviceBase::Close);
}

NTSTATUS DispatchRead(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return Route(deviceObject, request, &DeviceBase::Read);
}

NTSTATUS DispatchWrite(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return Route(deviceObject, request, &DeviceBase::Write);
}

NTSTATUS DispatchFlushBuffers(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return Route(deviceObject, request, &DeviceBase::Flush);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return Route(deviceObject, request, &DeviceBase::DeviceControl);
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return Route(deviceObject, request, &DeviceBase::InternalDeviceControl);
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return Route(deviceObject, request, &DeviceBase::SystemControl);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return RouteWithHeader(deviceObject, request, true, &DeviceBase::Power);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP request)
{
    return RouteWithHeader(deviceObject, request, false, &DeviceBase::Pnp);
}

void RegisterDispatchRoutines(PDRIVER_OBJECT driverObject)
{
    // Entries not set here, such as IRP_MJ_SHUTDOWN, keep the I/O manager's default routine, which
    // fails the request.
    PDRIVER_DISPATCH* table = driverObject->MajorFunction;
    table[IRP_MJ_CREATE] = DispatchCreate;
    table[IRP_MJ_CLEANUP] = DispatchCleanup;
    table[IRP_MJ_CLOSE] = DispatchClose;
    table[IRP_MJ_READ] = DispatchRead;
    table[IRP_MJ_WRITE] = DispatchWrite;
    table[IRP_MJ_FLUSH_BUFFERS] = DispatchFlushBuffers;
    table[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    table[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    table[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    table[IRP_MJ_POWER] = DispatchPower;
    table[IRP_MJ_PNP] = DispatchPnp;
}
