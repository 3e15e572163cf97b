// A function's PDO: the request blocks of the function's driver, answered
// from the parent's copy where the function sees less than the device (its
// configuration set, its part of the selection), passed on down the
// parent's stack otherwise.
#include "host/usb/parent_device.h"

#include <algorithm>
#include <cstring>

namespace host::usb {

namespace {

constexpr size_t kInterfaceHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
constexpr size_t kSelectHeader = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);

NTSTATUS CompleteUrb(PIRP irp, URB* urb, USBD_STATUS usbd, NTSTATUS status)
{
    urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

FunctionPdo::FunctionPdo(std::shared_ptr<ParentShared> parent, const UsbFunction& function)
    : mParent(std::move(parent)),
      mFunction(function),
      mConfiguration(FunctionConfiguration(mParent->configuration, function))
{
}

// A function is part of the device: the device, not the function, is what
// the user unplugs.
void FunctionPdo::QueryCapabilities(DEVICE_CAPABILITIES& capabilities)
{
    capabilities.Removable = FALSE;
    capabilities.Address = mFunction.firstInterface;
}

NTSTATUS FunctionPdo::PassDown(PIRP irp)
{
    PDEVICE_OBJECT lower = mParent->lower.load(std::memory_order_acquire);
    if (lower == nullptr) {
        irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IofCallDriver(lower, irp);
}

NTSTATUS FunctionPdo::InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* urb = static_cast<URB*>(stack->Parameters.Others.Argument1);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB || urb == nullptr) {
        return PassDown(irp);
    }
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        if (urb->UrbControlDescriptorRequest.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
            urb->UrbControlDescriptorRequest.Index == 0) {
            return ConfigurationDescriptor(irp, urb);
        }
        return PassDown(irp);
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(irp, urb);
    default: return PassDown(irp);
    }
}

NTSTATUS FunctionPdo::ConfigurationDescriptor(PIRP irp, URB* urb)
{
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb->UrbControlDescriptorRequest;
    void* buffer = request.TransferBuffer;
    if (buffer == nullptr && request.TransferBufferMDL != nullptr) {
        buffer = MmGetSystemAddressForMdlSafe(request.TransferBufferMDL, NormalPagePriority);
    }
    if (buffer == nullptr && request.TransferBufferLength != 0) {
        return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    const ULONG length = std::min<ULONG>(request.TransferBufferLength, ULONG(mConfiguration.size()));
    std::memcpy(buffer, mConfiguration.data(), length);
    request.TransferBufferLength = length;
    return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// The device stays configured for every function: a function's selection
// takes its part of the parent's, and its unconfigure changes nothing.
NTSTATUS FunctionPdo::SelectConfiguration(PIRP irp, URB* urb)
{
    _URB_SELECT_CONFIGURATION& select = urb->UrbSelectConfiguration;
    if (select.ConfigurationDescriptor == nullptr) {
        return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    const size_t urbLength = urb->UrbHeader.Length;
    auto* bytes = reinterpret_cast<uint8_t*>(urb);
    size_t at = kSelectHeader;
    for (unsigned i = 0; i < select.ConfigurationDescriptor->bNumInterfaces; i++) {
        if (urbLength < at + kInterfaceHeader) {
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
        auto* record = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(bytes + at);
        const auto selected = mParent->selected.find(record->InterfaceNumber);
        if (!mFunction.Holds(record->InterfaceNumber) || selected == mParent->selected.end() ||
            record->AlternateSetting != 0 || record->Length < kInterfaceHeader) {
            return CompleteUrb(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        }
        const auto* parent = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(selected->second.data());
        if (record->Length < selected->second.size() || urbLength < at + record->Length) {
            return CompleteUrb(irp, urb, USBD_STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL);
        }
        record->Class = parent->Class;
        record->SubClass = parent->SubClass;
        record->Protocol = parent->Protocol;
        record->InterfaceHandle = parent->InterfaceHandle;
        record->NumberOfPipes = parent->NumberOfPipes;
        for (ULONG p = 0; p < parent->NumberOfPipes; p++) {
            // The function's own transfer sizes and flags, as a bus keeps them.
            const ULONG maximumTransferSize = record->Pipes[p].MaximumTransferSize;
            const ULONG pipeFlags = record->Pipes[p].PipeFlags;
            record->Pipes[p] = parent->Pipes[p];
            record->Pipes[p].MaximumTransferSize = maximumTransferSize;
            record->Pipes[p].PipeFlags = pipeFlags;
        }
        at += record->Length;
    }
    select.ConfigurationHandle = mParent->configurationHandle;
    return CompleteUrb(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

}  // namespace host::usb
