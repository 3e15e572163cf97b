#include "usb/control_request.h"

#include "usb/submit_urb_sync.h"

namespace {

// Zeroes outLength, lets fill build the URB and name its transferred-length
// field, submits it and reports that count on exact success.
template <typename Fill>
NTSTATUS SubmitControl(LowerDeviceLink* lowerDeviceLink, PULONG outLength, Fill fill)
{
    if (outLength != nullptr) {
        *outLength = 0;
    }
    URB urb;
    // Clears the fields the lambdas do not set, which would otherwise hold whatever was on the
    // stack.
    RtlZeroMemory(&urb, sizeof(urb));
    // The pointer leads into urb and is read only after the submission: the length field holds the
    // requested size going down and the transferred size coming back, say 255 asked and 32
    // returned.
    const ULONG* transferred = fill(urb);
    const NTSTATUS status = SubmitUrbSync(lowerDeviceLink, &urb);
    if (status == STATUS_SUCCESS && outLength != nullptr) {
        *outLength = *transferred;
    }
    return status;
}

}  // namespace

NTSTATUS ControlRequest(LowerDeviceLink* lowerDeviceLink, USHORT urbFunction, UCHAR request, USHORT value, USHORT index,
                        ULONG transferFlags, PVOID buffer, ULONG length, PULONG outLength)
{
    return SubmitControl(lowerDeviceLink, outLength, [&](URB& urb) {
        auto& control = urb.UrbControlVendorClassRequest;
        control.Hdr.Length = sizeof(control);
        control.Hdr.Function = urbFunction;
        control.TransferFlags = transferFlags;
        control.TransferBufferLength = length;
        control.TransferBuffer = buffer;
        control.Request = request;
        control.Value = value;
        control.Index = index;
        return &control.TransferBufferLength;
    });
}

NTSTATUS GetDescriptor(LowerDeviceLink* lowerDeviceLink, UCHAR descriptorType, PVOID buffer, ULONG length,
                       PULONG outLength)
{
    return SubmitControl(lowerDeviceLink, outLength, [&](URB& urb) {
        auto& descriptor = urb.UrbControlDescriptorRequest;
        descriptor.Hdr.Length = sizeof(descriptor);
        descriptor.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        descriptor.DescriptorType = descriptorType;
        descriptor.Index = 0;
        descriptor.LanguageId = 0;
        descriptor.TransferBuffer = buffer;
        descriptor.TransferBufferLength = length;
        return &descriptor.TransferBufferLength;
    });
}
