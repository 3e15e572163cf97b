#include "usb/submit_urb_sync.h"

#include "frame/forward_and_wait.h"

PIRP AllocateUrbRequest(PDEVICE_OBJECT lower, PURB urb)
{
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp != nullptr) {
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb;
    }
    return irp;
}

NTSTATUS SubmitUrbSync(LowerDeviceLink* lowerDeviceLink, PURB urb)
{
    PDEVICE_OBJECT lower = lowerDeviceLink->nextLowerDevice;
    PIRP irp = AllocateUrbRequest(lower, urb);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = ForwardAndWait(lower, irp, kUsbRequestLimitMs);
    // Success needs the URB's own status too: a packet that succeeds around
    // a failed URB must not hand the caller a count it never received.
    if (NT_SUCCESS(status) && !USBD_SUCCESS(urb->UrbHeader.Status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    IoFreeIrp(irp);
    return status;
}
