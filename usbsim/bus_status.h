// The I/O status a USB bus driver completes a request packet with, for the
// USBD status it leaves in the URB header: the pair a client driver sees.
#pragma once

#include "platform/wdk.h"

namespace usbsim {

struct UrbStatuses {
    NTSTATUS irp = STATUS_SUCCESS;
    USBD_STATUS urb = USBD_STATUS_SUCCESS;
    bool operator==(const UrbStatuses&) const = default;
};

constexpr NTSTATUS IrpStatusFor(USBD_STATUS status)
{
    switch (status) {
    case USBD_STATUS_SUCCESS: return STATUS_SUCCESS;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INTERFACE_NOT_FOUND: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_NOT_SUPPORTED: return STATUS_NOT_SUPPORTED;
    default: return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

constexpr UrbStatuses StatusesFor(USBD_STATUS status)
{
    return {IrpStatusFor(status), status};
}

}  // namespace usbsim
