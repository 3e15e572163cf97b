#include "tests/usb/fake_usb_device.h"

#include "host/core/core.h"
#include "usb/usb_interface.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace {

bool IsTransfer(const URB* urb)
{
    return urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// The buffer of a transfer or control request: its MDL's, else its pointer.
uint8_t* BufferOf(PVOID buffer, PMDL mdl)
{
    if (mdl != nullptr) {
        return static_cast<uint8_t*>(MmGetMdlVirtualAddress(mdl));  // the pool's MDLs describe non-paged pool
    }
    return static_cast<uint8_t*>(buffer);
}

// Copies an IN answer into a control or descriptor request.
template <typename Request>
void Fill(Request& request, const std::vector<uint8_t>& data)
{
    // The shorter side wins: a 9-byte request for a 32-byte set gets 9 bytes, and a 64-byte
    // request gets 32.
    const ULONG n = std::min<ULONG>(request.TransferBufferLength, ULONG(data.size()));
    if (n > 0) {
        std::memcpy(BufferOf(request.TransferBuffer, request.TransferBufferMDL), data.data(), n);
    }
    // The length field now tells the driver how much arrived, so the submitted length must be
    // recorded before this runs.
    request.TransferBufferLength = n;
}

// The descriptor after the one at offset, or size when the walk ends.
size_t NextDescriptor(const std::vector<uint8_t>& set, size_t offset)
{
    // The first test keeps set[offset] in range. A length below 2 or past the end finishes the
    // walk, so every step that goes on moves at least two bytes and loops over the set end.
    if (offset + 2 > set.size() || set[offset] < 2 || offset + set[offset] > set.size()) {
        return set.size();
    }
    return offset + set[offset];
}

// Both the bytes present and the descriptor's own bLength must reach minimumLength. Callers pass 9
// and 7, which lets them read up to at + 8 or at + 6 without further checks.
bool DescriptorIs(const std::vector<uint8_t>& set, size_t at, uint8_t type, size_t minimumLength)
{
    return at + minimumLength <= set.size() && set[at] >= minimumLength && set[at + 1] == type;
}

}  // namespace

// The handle is computed from the address, so a test can work it out without a select: 0x81 gives
// 0x5081. The direction bit keeps endpoints 0x01 and 0x81 apart.
USBD_PIPE_HANDLE FakeUsbDevice::PipeHandleOf(UCHAR endpointAddress)
{
    return reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t(0x5000 + endpointAddress));
}

NTSTATUS FakeUsbDevice::InternalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_NOT_SUPPORTED;
    }
    URB* urb = static_cast<URB*>(stack->Parameters.Others.Argument1);
    UrbRecord record;
    record.function = urb->UrbHeader.Function;
    record.at = host::Now();
    switch (record.function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        record.pipe = urb->UrbBulkOrInterruptTransfer.PipeHandle;
        record.length = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        break;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: record.pipe = urb->UrbPipeRequest.PipeHandle; break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        record.descriptorType = urb->UrbControlDescriptorRequest.DescriptorType;
        record.length = urb->UrbControlDescriptorRequest.TransferBufferLength;
        break;
    case URB_FUNCTION_SELECT_CONFIGURATION:
        record.withConfiguration = urb->UrbSelectConfiguration.ConfigurationDescriptor != nullptr;
        break;
    default: record.length = urb->UrbControlVendorClassRequest.TransferBufferLength; break;
    }
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mRecords.push_back(record);
    }
    // The answer may free the request and its URB: only its function goes to the hook.
    const NTSTATUS status = AnswerScripted(irp, urb);
    if (answered) {
        answered(record.function);
    }
    return status;
}

NTSTATUS FakeUsbDevice::AnswerScripted(PIRP irp, URB* urb)
{
    std::optional<UrbAnswer> scripted = script ? script(*urb) : std::nullopt;
    if (!scripted) {
        return Answer(irp, urb);
    }
    if (scripted->never) {
        return Hold(irp, urb);
    }
    // Scripted data reaches only descriptor and class requests, and empty data sets their length
    // to 0. A scripted bulk or interrupt transfer gets the statuses alone and keeps its submitted
    // length.
    if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        Fill(urb->UrbControlDescriptorRequest, scripted->data);
    } else if (urb->UrbHeader.Function == URB_FUNCTION_CLASS_INTERFACE ||
               urb->UrbHeader.Function == URB_FUNCTION_CLASS_ENDPOINT) {
        Fill(urb->UrbControlVendorClassRequest, scripted->data);
    }
    return Finish(irp, urb, scripted->irpStatus, scripted->urbStatus);
}

NTSTATUS FakeUsbDevice::Answer(PIRP irp, URB* urb)
{
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return AnswerDescriptor(irp, urb);
    case URB_FUNCTION_SELECT_CONFIGURATION: return AnswerSelect(irp, urb);
    case URB_FUNCTION_ABORT_PIPE: return AnswerAbort(irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        if (urb->UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
            return Hold(irp, urb);
        }
        return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT: return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    default: return Finish(irp, urb, STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION);
    }
}

NTSTATUS FakeUsbDevice::AnswerDescriptor(PIRP irp, URB* urb)
{
    auto& request = urb->UrbControlDescriptorRequest;
    if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        Fill(request, deviceDescriptor);
    } else if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        std::vector<uint8_t> answer = configuration;
        // With fullReadLength 20 and a 32-byte set, a 9-byte header read still gets 9 bytes and a
        // 32-byte read gets 20. The cut is made on a copy, so AnswerSelect still sees the whole
        // set.
        if (request.TransferBufferLength > sizeof(USB_CONFIGURATION_DESCRIPTOR) && fullReadLength &&
            *fullReadLength < answer.size()) {
            answer.resize(*fullReadLength);
        }
        Fill(request, answer);
    } else {
        return Finish(irp, urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    }
    return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// Fills each interface information of the request from the device's own
// descriptors, as the bus does: the interface's class triple and, for every
// pipe, its endpoint's fields and a handle.
NTSTATUS FakeUsbDevice::AnswerSelect(PIRP irp, URB* urb)
{
    auto& select = urb->UrbSelectConfiguration;
    if (select.ConfigurationDescriptor == nullptr) {
        return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    std::vector<ULONG> sizes;
    auto* end = reinterpret_cast<uint8_t*>(urb) + urb->UrbHeader.Length;
    // The entries vary in size with their pipe count, so each one's Length, set by the driver, is
    // the step to the next and must not be zero.
    for (auto* info = &select.Interface; reinterpret_cast<uint8_t*>(info) < end;
         info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t*>(info) + info->Length)) {
        size_t at = 0;
        // The search starts over for each entry, so the request may list interfaces in another
        // order than the set.
        for (; at < configuration.size(); at = NextDescriptor(configuration, at)) {
            if (DescriptorIs(configuration, at, USB_INTERFACE_DESCRIPTOR_TYPE, 9) &&
                configuration[at + 2] == info->InterfaceNumber && configuration[at + 3] == info->AlternateSetting) {
                break;
            }
        }
        if (at >= configuration.size()) {
            return Finish(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        }
        info->Class = configuration[at + 5];
        info->SubClass = configuration[at + 6];
        info->Protocol = configuration[at + 7];
        info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(uintptr_t(0x4000 + info->InterfaceNumber));
        for (ULONG i = 0; i < info->NumberOfPipes; i++) {
            // Stepping before testing moves off the interface, or off the previous pipe's
            // endpoint. The search does not stop at the next interface descriptor, so each pipe
            // simply gets the next whole endpoint.
            do {
                at = NextDescriptor(configuration, at);
            } while (at < configuration.size() && !DescriptorIs(configuration, at, USB_ENDPOINT_DESCRIPTOR_TYPE, 7));
            if (at >= configuration.size()) {
                return Finish(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
            }
            PUSBD_PIPE_INFORMATION pipe = InterfacePipe(info, i);
            pipe->EndpointAddress = configuration[at + 2];
            pipe->PipeType = USBD_PIPE_TYPE(configuration[at + 3] & 3);
            // The low byte comes first: 0x40, 0x1A gives 0x1A40.
            pipe->MaximumPacketSize = USHORT(configuration[at + 4] | configuration[at + 5] << 8);
            pipe->Interval = configuration[at + 6];
            pipe->PipeHandle = PipeHandleOf(pipe->EndpointAddress);
            // MaximumTransferSize is the driver's input; it is noted here and left as it was.
            sizes.push_back(pipe->MaximumTransferSize);
        }
    }
    select.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(uintptr_t(0xC0F1));
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // The newest record is this request's own as long as no other URB is submitted while the
        // configuration is being selected.
        mRecords.back().maximumTransferSizes = sizes;
    }
    return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

NTSTATUS FakeUsbDevice::AnswerAbort(PIRP irp, URB* urb)
{
    std::vector<Held> cancelled;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (abortsIgnored > 0) {
            abortsIgnored--;
        } else {
            for (auto it = mHeld.begin(); it != mHeld.end();) {
                const bool samePipe = IsTransfer(it->urb) &&
                                      it->urb->UrbBulkOrInterruptTransfer.PipeHandle == urb->UrbPipeRequest.PipeHandle;
                if (samePipe && IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
                    cancelled.push_back(*it);
                    it = mHeld.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (const Held& held : cancelled) {
        Finish(held.irp, held.urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    KeLowerIrql(irql);
    return Finish(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

NTSTATUS FakeUsbDevice::Hold(PIRP irp, URB* urb)
{
    // The IRP has to be marked before it is on the list, where another thread may complete it, and
    // because STATUS_PENDING is returned.
    IoMarkIrpPending(irp);
    irp->Tail.Overlay.DriverContext[0] = this;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        // Listing the request and setting its cancel routine under one lock keeps abort and
        // CompleteTransfer from meeting an entry without a routine, which they would take for one
        // being cancelled.
        mHeld.push_back({irp, urb});
        IoSetCancelRoutine(irp, CancelHeld);
    }
    // A cancel that came before the routine was set found nothing to call, so the request is
    // completed here. If the routine is already gone, someone else completes it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        TakeHeld(irp);
        Finish(irp, urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    return STATUS_PENDING;
}

bool FakeUsbDevice::TakeHeld(PIRP irp)
{
    std::lock_guard<std::mutex> guard(mMutex);
    auto it = std::find_if(mHeld.begin(), mHeld.end(), [irp](const Held& held) { return held.irp == irp; });
    if (it == mHeld.end()) {
        return false;
    }
    mHeld.erase(it);
    return true;
}

void FakeUsbDevice::CancelHeld(PDEVICE_OBJECT device, PIRP irp)
{
    // The system calls a cancel routine with the cancel spin lock held; it must be released before
    // waiting for the mutex or completing the IRP.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<FakeUsbDevice*>(irp->Tail.Overlay.DriverContext[0]);
    URB* urb = static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (self->TakeHeld(irp)) {
        Finish(irp, urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
}

size_t FakeUsbDevice::HeldTransfers()
{
    std::lock_guard<std::mutex> guard(mMutex);
    return std::count_if(mHeld.begin(), mHeld.end(), [](const Held& held) { return IsTransfer(held.urb); });
}

// The index counts held transfers only, from 0, and closes up after each completion: completing 0
// twice takes the first two in arrival order. The data must fit the submitted length.
void FakeUsbDevice::CompleteTransfer(size_t index, const std::vector<uint8_t>& data, USBD_STATUS urbStatus,
                                     NTSTATUS irpStatus)
{
    Held taken{};
    {
        std::lock_guard<std::mutex> guard(mMutex);
        size_t seen = 0;
        for (auto it = mHeld.begin(); it != mHeld.end(); ++it) {
            if (IsTransfer(it->urb) && seen++ == index) {
                if (IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
                    taken = *it;
                    mHeld.erase(it);
                }
                break;
            }
        }
    }
    ASSERT_NE(taken.irp, nullptr) << "no held transfer " << index;
    auto& transfer = taken.urb->UrbBulkOrInterruptTransfer;
    ASSERT_LE(data.size(), transfer.TransferBufferLength);
    if (!data.empty()) {
        std::memcpy(BufferOf(transfer.TransferBuffer, transfer.TransferBufferMDL), data.data(), data.size());
    }
    // This is how the driver learns of a short read: 5 bytes into a 512-byte buffer leave 5 here.
    transfer.TransferBufferLength = ULONG(data.size());
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    Finish(taken.irp, taken.urb, irpStatus, urbStatus);
    KeLowerIrql(irql);
}

// Both statuses must be in place before IofCompleteRequest, after which the IRP and URB may be
// gone; the result is therefore returned from the parameter.
NTSTATUS FakeUsbDevice::Finish(PIRP irp, URB* urb, NTSTATUS irpStatus, USBD_STATUS urbStatus)
{
    urb->UrbHeader.Status = urbStatus;
    irp->IoStatus.Status = irpStatus;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return irpStatus;
}

// The copy is made under the lock, so a test can go through it while further URBs arrive.
std::vector<UrbRecord> FakeUsbDevice::Records()
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mRecords;
}

// Records are never cleared here, so a test with several rounds has to compare against an earlier
// count.
size_t FakeUsbDevice::Count(USHORT function)
{
    std::lock_guard<std::mutex> guard(mMutex);
    return std::count_if(mRecords.begin(), mRecords.end(),
                         [function](const UrbRecord& record) { return record.function == function; });
}

UrbAnswer Fails(USBD_STATUS urbStatus, NTSTATUS irpStatus)
{
    UrbAnswer answer;
    answer.urbStatus = urbStatus;
    answer.irpStatus = irpStatus;
    return answer;
}

// The statuses are unused, since Hold sets its own on cancellation. For anything but a transfer,
// cancelling the IRP is the one way to end it, as abort and CompleteTransfer look at transfers
// alone.
UrbAnswer NeverAnswers()
{
    UrbAnswer answer;
    answer.never = true;
    return answer;
}
