// AddDevice's work for one USBTMC device (naming, attaching, finding or
// creating the port and binding it), the port references around PnP, the
// forwarding of the port's requests and the hooks that turn PnP and power
// events into port operations.
#include "frame/tmc_function_device.h"

#include "frame/allocate_pool.h"
#include "frame/complete_request.h"
#include "frame/registry_params.h"
#include "frame/tmc_driver.h"
#include "frame/wide_format.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"

namespace {

constexpr ULONG kDeviceNameChars = 128;

}  // namespace

NTSTATUS TmcDriver::AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    auto* device = new (NonPagedPool, TmcFunctionDevice::kPoolTag) TmcFunctionDevice;
    if (device == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    device->mDriver = this;
    const NTSTATUS status = device->OnAddDevice(driverObject, physicalDeviceObject);
    if (status != STATUS_SUCCESS) {
        delete device;
    }
    return status;
}

TmcFunctionDevice::TmcFunctionDevice()
{
    mLowerDevice = &mLowerDeviceLink;
}

// The port's reference went during removal; the port is not touched here.
TmcFunctionDevice::~TmcFunctionDevice()
{
    mPort = nullptr;
    mPowerWork.CancelAndWait();
    DeleteDeviceObject();
}

NTSTATUS TmcFunctionDevice::OnAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice)
{
    HANDLE key = nullptr;
    NTSTATUS status = OpenDeviceKey(&key, physicalDevice, KEY_ALL_ACCESS);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ReadDwordValue(key, WIDE("StaticDeviceObject"), &mStaticDeviceObject, 0);
    ReadStringValue(key, WIDE("DeviceObjectName"), mDeviceObjectName, kDeviceObjectNameCapacity);
    ZwClose(key);

    WCHAR deviceName[kDeviceNameChars] = {};
    status = mStaticDeviceObject != 0 ? CreateDeviceObject(nullptr) : CreateNamedDeviceObject(deviceName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    mLowerDeviceLink.nextLowerDevice = IoAttachDeviceToDeviceStack(mDeviceObject, physicalDevice);
    if (mLowerDeviceLink.nextLowerDevice == nullptr) {
        DeleteDeviceObject();
        return STATUS_UNSUCCESSFUL;
    }
    mLowerDeviceLink.physicalDevice = physicalDevice;

    PWCHAR driverKeyName = nullptr;
    SerialPort* port = nullptr;
    status = FindOrCreatePort(driverObject, physicalDevice, deviceName, &driverKeyName, &port);
    if (NT_SUCCESS(status)) {
        Bind(port);
        SetPnpState(Added);
        mDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
        mDeviceObject->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    } else {
        IoDetachDevice(mLowerDeviceLink.nextLowerDevice);
        mLowerDeviceLink.nextLowerDevice = nullptr;
        mLowerDeviceLink.physicalDevice = nullptr;
        DeleteDeviceObject();
    }
    if (driverKeyName != nullptr) {
        ExFreePoolWithTag(driverKeyName, kDriverKeyNameTag);
    }
    return status;
}

// "\Device\" + base + the first free number; the name that worked stays in
// name for the port.
NTSTATUS TmcFunctionDevice::CreateNamedDeviceObject(PWCHAR name)
{
    PCWSTR base = mDeviceObjectName[0] != 0 ? mDeviceObjectName : kDeviceNamePrefix;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG number = 0; number < kDeviceNumbers; number++) {
        RtlZeroMemory(name, kDeviceNameChars * sizeof(WCHAR));
        FormatWide(name, kDeviceNameChars, WIDE("%s%s%d"), WIDE("\\Device\\"), base, number);
        UNICODE_STRING text;
        RtlInitUnicodeString(&text, name);
        status = CreateDeviceObject(&text);
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    return status;
}

// The name the PnP manager gave the device's driver key, copied into pool
// the caller frees.
NTSTATUS TmcFunctionDevice::ReadDriverKeyName(PDEVICE_OBJECT physicalDevice, PWCHAR* name)
{
    *name = static_cast<PWCHAR>(AllocatePool(NonPagedPool, kDriverKeyNameBytes, kDriverKeyNameTag, true));
    if (*name == nullptr) {
        return STATUS_NO_MEMORY;
    }
    WCHAR property[kDriverKeyPropertyBytes / sizeof(WCHAR)] = {};
    ULONG length = 0;
    const NTSTATUS status =
        IoGetDeviceProperty(physicalDevice, DevicePropertyDriverKeyName, sizeof property, property, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Bounded by what was returned as well as by both buffers: a property
    // without its terminating zero must not run past the local buffer.
    ULONG limit = length / sizeof(WCHAR);
    if (limit > ARRAYSIZE(property)) {
        limit = ARRAYSIZE(property);
    }
    if (limit > kDriverKeyNameMaxChars) {
        limit = kDriverKeyNameMaxChars;
    }
    for (ULONG i = 0; i < limit && property[i] != 0; i++) {
        (*name)[i] = property[i];
    }
    return STATUS_SUCCESS;
}

NTSTATUS TmcFunctionDevice::FindOrCreatePort(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice,
                                             PCWSTR deviceName, PWCHAR* driverKeyName, SerialPort** found)
{
    if (mStaticDeviceObject != 0) {
        const NTSTATUS status = ReadDriverKeyName(physicalDevice, driverKeyName);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        *found = FindStaticPort(mDriver, *driverKeyName);
        if (*found != nullptr) {
            return STATUS_SUCCESS;
        }
    }
    auto* port = new (NonPagedPool, SerialPort::kPoolTag) SerialPort;
    if (port == nullptr) {
        return STATUS_NO_MEMORY;
    }
    ReferencePort(port);
    if (mStaticDeviceObject != 0) {
        // Without its id a static port could never be found again.
        if (!port->SetStaticId(*driverKeyName)) {
            delete port;
            return STATUS_NO_MEMORY;
        }
    } else {
        port->ServeFunctionDevice(mDeviceObject, deviceName);
    }
    port->SetDriver(mDriver);
    const NTSTATUS status = port->ConfigurePort(driverObject, physicalDevice);
    if (!NT_SUCCESS(status)) {
        delete port;
        return status;
    }
    *found = port;
    return STATUS_SUCCESS;
}

void TmcFunctionDevice::Bind(SerialPort* port)
{
    mPort = port;
    port->BindToStack(&mLowerDeviceLink);
}

// ---------------------------------------------------------------- references and PnP

void TmcFunctionDevice::LockDevice()
{
    ReferencePort(mPort);
    mPort->LockPort();
}

void TmcFunctionDevice::UnlockDevice()
{
    mPort->UnlockPort();
    ReleasePort(mDriver, mPort);
}

// Removal drops the function device's reference at its first step, while a
// create that passed the Started check, or a deferred power-up, may still
// reach the port until the remove lock is drained and the power work
// cancelled: one more reference keeps the port until the sequence is over.
NTSTATUS TmcFunctionDevice::Pnp(DeviceExtensionHeader* header, PIRP request)
{
    if (IoGetCurrentIrpStackLocation(request)->MinorFunction != IRP_MN_REMOVE_DEVICE) {
        return PnpDevice::Pnp(header, request);
    }
    SerialPort* port = mPort;
    TmcDriver* driver = mDriver;
    ReferencePort(port);
    const NTSTATUS status = PnpDevice::Pnp(header, request);  // deletes this object
    ReleasePort(driver, port);
    return status;
}

void TmcFunctionDevice::OnCapabilitiesQueried(PDEVICE_CAPABILITIES capabilities)
{
    mPort->AdjustCapabilities(capabilities);
}

NTSTATUS TmcFunctionDevice::OnStartDevice(PIRP request)
{
    if (CurrentPnpState() == Started) {
        return STATUS_SUCCESS;
    }
    return mPort->StartDevice();
}

void TmcFunctionDevice::OnStopDevice()
{
    mPort->StopDevice();
}

void TmcFunctionDevice::OnRemoveDevice()
{
    mPort->RemoveDevice();
}

void TmcFunctionDevice::OnSurpriseRemoval()
{
    mPort->SurpriseRemoveDevice();
}

void TmcFunctionDevice::OnPowerDown(DEVICE_POWER_STATE state)
{
    mPort->PowerDown(state);
}

NTSTATUS TmcFunctionDevice::OnPowerUp(DEVICE_POWER_STATE state)
{
    return mPort->PowerUp(state);
}

// ---------------------------------------------------------------- forwarding
// Only a started device is opened; every other request of an open handle
// goes to the port, which answers for its own state.

NTSTATUS TmcFunctionDevice::Create(PIRP request)
{
    if (CurrentPnpState() != Started) {
        return CompleteRequest(request, STATUS_DELETE_PENDING, 0);  // not started, or gone
    }
    return mPort->Create(request);
}

NTSTATUS TmcFunctionDevice::Cleanup(PIRP request)
{
    return mPort->Cleanup(request);
}
NTSTATUS TmcFunctionDevice::Close(PIRP request)
{
    return mPort->Close(request);
}
NTSTATUS TmcFunctionDevice::Read(PIRP request)
{
    return mPort->Read(request);
}
NTSTATUS TmcFunctionDevice::Write(PIRP request)
{
    return mPort->Write(request);
}
NTSTATUS TmcFunctionDevice::Flush(PIRP request)
{
    return mPort->Flush(request);
}
NTSTATUS TmcFunctionDevice::DeviceControl(PIRP request)
{
    return mPort->DeviceControl(request);
}
NTSTATUS TmcFunctionDevice::InternalDeviceControl(PIRP request)
{
    return mPort->InternalDeviceControl(request);
}
