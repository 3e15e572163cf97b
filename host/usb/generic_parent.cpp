// The generic parent's device object above a composite device's PDO: its
// start (read the device, select its configuration), its bus relations (one
// child PDO per function), the rest of PnP and power passed down, and the
// driver's loading for as long as a bus back-end uses it.
#include "host/usb/parent_device.h"

#include "host/core/host.h"
#include "host/pnp/devnode.h"

#include <cstring>
#include <mutex>

namespace host::usb {

namespace {

constexpr ULONG kRemoveLockTag = PoolTag("UsGp");
constexpr ULONG kRelationsTag = PoolTag("UsGr");
// A device that does not answer its own enumeration requests within this
// time fails the parent's start instead of holding the PnP manager.
constexpr LONGLONG kRequestLimitMs = 5000;
constexpr LONGLONG k100nsPerMs = 10000;

class ParentDevice;

struct ParentExtension {
    IO_REMOVE_LOCK removeLock;
    ParentDevice* device;
};

// One composite device's parent. PnP requests arrive one at a time, so the
// fields need no lock; children read only mShared.
class ParentDevice {
public:
    ParentDevice(PDEVICE_OBJECT self, PDEVICE_OBJECT pdo, PDEVICE_OBJECT lower)
        : mSelf(self), mPdo(pdo), mLower(lower), mShared(std::make_shared<ParentShared>())
    {
        mShared->lower.store(lower, std::memory_order_release);
    }

    NTSTATUS Pnp(PIRP irp);
    NTSTATUS PassDown(PIRP irp);
    PDEVICE_OBJECT Lower() const { return mLower; }

private:
    NTSTATUS Start(PIRP irp);
    NTSTATUS ReadDevice();
    NTSTATUS SelectConfiguration();
    NTSTATUS ReportChildren(PIRP irp);
    NTSTATUS Remove(PIRP irp);
    NTSTATUS ForwardAndWait(PIRP irp);
    NTSTATUS SubmitUrb(URB* urb);
    NTSTATUS GetDescriptor(UCHAR type, void* buffer, ULONG length, ULONG* returned);
    std::u16string Property(DEVICE_REGISTRY_PROPERTY property);

    const PDEVICE_OBJECT mSelf;
    const PDEVICE_OBJECT mPdo;
    const PDEVICE_OBJECT mLower;
    const std::shared_ptr<ParentShared> mShared;
    bool mConfigured = false;               // the device's configuration is selected (first start)
    std::vector<PDEVICE_OBJECT> mChildren;  // created at the first bus relations query
    bool mChildrenCreated = false;
};

ParentExtension* ExtensionOf(PDEVICE_OBJECT device)
{
    return static_cast<ParentExtension*>(device->DeviceExtension);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ParentDevice::PassDown(PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(mLower, irp);
}

NTSTATUS ParentDevice::ForwardAndWait(PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
    if (IofCallDriver(mLower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

NTSTATUS ParentDevice::SubmitUrb(URB* urb)
{
    PIRP irp = IoAllocateIrp(mLower->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (IofCallDriver(mLower, irp) == STATUS_PENDING) {
        LARGE_INTEGER limit;
        limit.QuadPart = -kRequestLimitMs * k100nsPerMs;
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS ParentDevice::GetDescriptor(UCHAR type, void* buffer, ULONG length, ULONG* returned)
{
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buffer, nullptr,
                                 length, nullptr);
    const NTSTATUS status = SubmitUrb(&urb);
    *returned = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
    return status;
}

NTSTATUS ParentDevice::ReadDevice()
{
    ULONG returned = 0;
    NTSTATUS status = GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, &mShared->device, sizeof mShared->device, &returned);
    if (NT_SUCCESS(status) && returned != sizeof mShared->device) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    USB_CONFIGURATION_DESCRIPTOR header{};
    if (NT_SUCCESS(status)) {
        status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &header, sizeof header, &returned);
    }
    if (NT_SUCCESS(status) && (returned != sizeof header || header.wTotalLength < sizeof header)) {
        status = STATUS_DEVICE_DATA_ERROR;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    mShared->configuration.assign(header.wTotalLength, 0);
    status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, mShared->configuration.data(), header.wTotalLength,
                           &returned);
    if (NT_SUCCESS(status) && returned != header.wTotalLength) {
        status = STATUS_DEVICE_DATA_ERROR;  // a set shorter than it says cannot be split safely
    }
    return status;
}

// Every interface's alternate setting 0, as the device's functions start.
NTSTATUS ParentDevice::SelectConfiguration()
{
    auto* set = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(mShared->configuration.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (PUCHAR at = mShared->configuration.data();;) {
        PUSB_INTERFACE_DESCRIPTOR interface = USBD_ParseConfigurationDescriptorEx(set, at, -1, 0, -1, -1, -1);
        if (interface == nullptr) {
            break;
        }
        list.push_back({interface, nullptr});
        at = reinterpret_cast<PUCHAR>(interface) + interface->bLength;
    }
    if (list.size() != set->bNumInterfaces) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(set, list.data());
    if (urb == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SubmitUrb(urb);
    if (NT_SUCCESS(status)) {
        mShared->configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (const USBD_INTERFACE_LIST_ENTRY& entry : list) {
            if (entry.Interface != nullptr) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(entry.Interface);
                mShared->selected[entry.Interface->InterfaceNumber].assign(bytes, bytes + entry.Interface->Length);
            }
        }
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS ParentDevice::Start(PIRP irp)
{
    NTSTATUS status = ForwardAndWait(irp);
    if (NT_SUCCESS(status) && !mConfigured) {
        // Read and selected once: the children's pipe handles stay valid
        // across a stop and restart of the parent.
        status = ReadDevice();
        if (NT_SUCCESS(status)) {
            status = SelectConfiguration();
        }
        mConfigured = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status)) {
        InvalidateBusRelations(mPdo);
    }
    return Complete(irp, status);
}

std::u16string ParentDevice::Property(DEVICE_REGISTRY_PROPERTY property)
{
    char16_t text[256] = {};
    ULONG length = 0;
    if (!NT_SUCCESS(IoGetDeviceProperty(mPdo, property, sizeof text - sizeof(char16_t), text, &length))) {
        return {};
    }
    return text;
}

NTSTATUS ParentDevice::ReportChildren(PIRP irp)
{
    if (!mChildrenCreated) {
        mChildrenCreated = true;
        DevNodeDescription parent;
        parent.instancePath = DevNodeInstancePath(PdoDevNode(mPdo));
        parent.deviceDescription = Property(DevicePropertyDeviceDescription);
        parent.manufacturer = Property(DevicePropertyManufacturer);
        parent.locationInformation = Property(DevicePropertyLocationInformation);
        const NodeInstaller install = FunctionInstaller();
        for (const UsbFunction& function : SplitFunctions(mShared->configuration)) {
            const DevNodeDescription description = DescribeFunction(parent, mShared->device, function);
            if (const DevNode* node = FindDevNode(description.instancePath);
                node != nullptr && DevNodePdo(node) != nullptr) {
                continue;  // two functions cannot share a node; the second one stays unreported
            }
            PDEVICE_OBJECT child = CreatePdo(description, std::make_shared<FunctionPdo>(mShared, function));
            // The child's packets travel on down this stack.
            child->StackSize = mSelf->StackSize;
            if (install) {
                install(PdoDevNode(child));
            }
            mChildren.push_back(child);
        }
    }
    const size_t bytes = offsetof(DEVICE_RELATIONS, Objects) + (mChildren.empty() ? 1 : mChildren.size()) *
                                                                    sizeof(PDEVICE_OBJECT);
    auto* relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, bytes, kRelationsTag));
    if (relations == nullptr) {
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    relations->Count = ULONG(mChildren.size());
    for (size_t i = 0; i < mChildren.size(); i++) {
        ObfReferenceObject(mChildren[i]);  // the PnP manager drops it
        relations->Objects[i] = mChildren[i];
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(irp);
}

NTSTATUS ParentDevice::Remove(PIRP irp)
{
    // The PnP manager removed every child first; what they still send fails.
    mShared->lower.store(nullptr, std::memory_order_release);
    IoReleaseRemoveLockAndWait(&ExtensionOf(mSelf)->removeLock, irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = PassDown(irp);
    IoDetachDevice(mLower);
    IoDeleteDevice(mSelf);
    delete this;
    return status;
}

NTSTATUS ParentDevice::Pnp(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: status = Start(irp); break;
    case IRP_MN_REMOVE_DEVICE: return Remove(irp);  // the remove lock is released there
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        status = stack->Parameters.QueryDeviceRelations.Type == BusRelations ? ReportChildren(irp) : PassDown(irp);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(irp);
        break;
    default: status = PassDown(irp); break;
    }
    IoReleaseRemoveLock(&ExtensionOf(mSelf)->removeLock, irp);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    ParentExtension* extension = ExtensionOf(device);
    const NTSTATUS locked = IoAcquireRemoveLock(&extension->removeLock, irp);
    if (!NT_SUCCESS(locked)) {
        return Complete(irp, locked);
    }
    return extension->device->Pnp(irp);
}

NTSTATUS DispatchPassDown(PDEVICE_OBJECT device, PIRP irp)
{
    ParentExtension* extension = ExtensionOf(device);
    const NTSTATUS locked = IoAcquireRemoveLock(&extension->removeLock, irp);
    if (!NT_SUCCESS(locked)) {
        return Complete(irp, locked);
    }
    const NTSTATUS status = extension->device->PassDown(irp);
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    ParentExtension* extension = ExtensionOf(device);
    PoStartNextPowerIrp(irp);
    const NTSTATUS locked = IoAcquireRemoveLock(&extension->removeLock, irp);
    if (!NT_SUCCESS(locked)) {
        return Complete(irp, locked);
    }
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = PoCallDriver(extension->device->Lower(), irp);
    IoReleaseRemoveLock(&extension->removeLock, irp);
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT self = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(ParentExtension), nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME,
                       FALSE, &self);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(self, pdo);
    if (lower == nullptr) {
        IoDeleteDevice(self);
        return STATUS_NO_SUCH_DEVICE;
    }
    ParentExtension* extension = ExtensionOf(self);
    IoInitializeRemoveLock(&extension->removeLock, kRemoveLockTag, 0, 0);
    extension->device = new ParentDevice(self, pdo, lower);
    self->Flags |= DO_POWER_PAGABLE;
    self->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

struct Registration {
    // Serialises the first and last uses (loading, unloading): a host event,
    // as it is held across the load, which calls drivers.
    KEVENT loading;
    std::mutex mutex;  // guards use and installer; a leaf
    std::weak_ptr<GenericParentUse> use;
    NodeInstaller installer;
};

Registration& TheRegistration()
{
    static auto* registration = [] {
        auto* r = new Registration;
        KeInitializeEvent(&r->loading, SynchronizationEvent, TRUE);
        return r;
    }();
    return *registration;
}

}  // namespace

NTSTATUS GenericParentEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = AddDevice;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchPassDown;
    return STATUS_SUCCESS;
}

NodeInstaller FunctionInstaller()
{
    Registration& registration = TheRegistration();
    std::lock_guard guard(registration.mutex);
    return registration.installer;
}

class GenericParentUse {
public:
    GenericParentUse()
    {
        const DriverImage image{kGenericParentService, GenericParentEntry, {kCompositeId}};
        const NTSTATUS status = LoadDriver(image, &mDriver);
        if (!NT_SUCCESS(status)) {
            Violation("generic parent not loaded", nullptr, "LoadDriver: 0x%08x", static_cast<unsigned>(status));
        }
    }
    ~GenericParentUse() { UnloadDriver(mDriver); }
    GenericParentUse(const GenericParentUse&) = delete;
    GenericParentUse& operator=(const GenericParentUse&) = delete;

private:
    PDRIVER_OBJECT mDriver = nullptr;
};

std::shared_ptr<GenericParentUse> UseGenericParent(NodeInstaller installer)
{
    Registration& registration = TheRegistration();
    KeWaitForSingleObject(&registration.loading, Executive, KernelMode, FALSE, nullptr);
    std::shared_ptr<GenericParentUse> use;
    {
        std::lock_guard guard(registration.mutex);
        use = registration.use.lock();
        if (!use) {
            registration.installer = std::move(installer);
        }
    }
    if (!use) {
        // Loading starts the composite devices already waiting, which install their children.
        use = std::shared_ptr<GenericParentUse>(new GenericParentUse, [&registration](GenericParentUse* last) {
            KeWaitForSingleObject(&registration.loading, Executive, KernelMode, FALSE, nullptr);
            delete last;
            KeSetEvent(&registration.loading, IO_NO_INCREMENT, FALSE);
        });
        std::lock_guard guard(registration.mutex);
        registration.use = use;
    }
    KeSetEvent(&registration.loading, IO_NO_INCREMENT, FALSE);
    return use;
}

}  // namespace host::usb
