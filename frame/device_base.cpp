#include "frame/device_base.h"

#include "frame/complete_request.h"
#include "frame/tmc_driver.h"

DeviceBase::~DeviceBase()
{
    DeleteDeviceObject();
}

NTSTATUS CompleteNotSupported(PIRP request)
{
    return CompleteRequest(request, STATUS_NOT_SUPPORTED, 0);
}

NTSTATUS DeviceBase::Pnp(DeviceExtensionHeader* header, PIRP request)
{
    NTSTATUS status = CompleteNotSupported(request);
    // Released last, since a removal waiting on this lock may then go on. The request is already
    // completed and serves here only as a tag.
    IoReleaseRemoveLockEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
    return status;
}

NTSTATUS DeviceBase::Power(DeviceExtensionHeader* header, PIRP request)
{
    // Lets the power manager send the next power request to this device.
    PoStartNextPowerIrp(request);
    NTSTATUS status = CompleteNotSupported(request);
    IoReleaseRemoveLockEx(&header->removeLock, request, sizeof(IO_REMOVE_LOCK));
    return status;
}

NTSTATUS DeviceBase::SystemControl(PIRP request)
{
    return CompleteNotSupported(request);
}

NTSTATUS DeviceBase::DefaultRequest(PIRP request)
{
    return CompleteNotSupported(request);
}

NTSTATUS DeviceBase::Create(PIRP request)
{
    return DefaultRequest(request);
}
NTSTATUS DeviceBase::Cleanup(PIRP request)
{
    return DefaultRequest(request);
}
NTSTATUS DeviceBase::Close(PIRP request)
{
    return DefaultRequest(request);
}
NTSTATUS DeviceBase::Read(PIRP request)
{
    return DefaultRequest(request);
}
NTSTATUS DeviceBase::Write(PIRP request)
{
    return DefaultRequest(request);
}
NTSTATUS DeviceBase::Flush(PIRP request)
{
    return DefaultRequest(request);
}
NTSTATUS DeviceBase::DeviceControl(PIRP request)
{
    return DefaultRequest(request);
}
NTSTATUS DeviceBase::InternalDeviceControl(PIRP request)
{
    return DefaultRequest(request);
}

NTSTATUS DeviceBase::CreateDeviceObject(PUNICODE_STRING name)
{
    PDEVICE_OBJECT deviceObject = nullptr;
    // TRUE makes the device exclusive: one open handle at a time.
    NTSTATUS status = IoCreateDevice(gDriver->mDriverObject, kDeviceExtensionSize, name, FILE_DEVICE_SERIAL_PORT,
                                     FILE_DEVICE_SECURE_OPEN, TRUE, &deviceObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    mDeviceObject = deviceObject;
    DeviceExtensionHeader* header = static_cast<DeviceExtensionHeader*>(deviceObject->DeviceExtension);
    // Moves the public extension pointer past the header, so the signature is the first thing
    // found there and the header lies just below it.
    deviceObject->DeviceExtension = header + 1;
    IoInitializeRemoveLockEx(&header->removeLock, kRemoveLockTag, 0, 0, sizeof(IO_REMOVE_LOCK));
    header->owner = this;
    *static_cast<ULONG*>(deviceObject->DeviceExtension) = kDeviceSignature;
    return STATUS_SUCCESS;
}

void DeviceBase::DeleteDeviceObject()
{
    PDEVICE_OBJECT deviceObject = mDeviceObject;
    if (deviceObject == nullptr) {
        return;
    }
    // The owner is cleared while the header still exists; IoDeleteDevice may free it. The null
    // mDeviceObject makes a second call, such as the destructor's, do nothing.
    ClearOwner(HeaderOf(deviceObject));
    mDeviceObject = nullptr;
    IoDeleteDevice(deviceObject);
}
