// libusb's results as the USBD status the platform's bus driver would leave
// in the URB for the same event on the wire.
#pragma once

#include "platform/wdk.h"

#include <libusb.h>

namespace usbreal {

constexpr USBD_STATUS UsbdStatusOf(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED: return USBD_STATUS_SUCCESS;
    case LIBUSB_TRANSFER_STALL: return USBD_STATUS_STALL_PID;
    case LIBUSB_TRANSFER_NO_DEVICE: return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_TRANSFER_TIMED_OUT: return USBD_STATUS_TIMEOUT;
    case LIBUSB_TRANSFER_OVERFLOW: return USBD_STATUS_BABBLE_DETECTED;
    case LIBUSB_TRANSFER_CANCELLED: return USBD_STATUS_CANCELED;
    case LIBUSB_TRANSFER_ERROR:
    default: return USBD_STATUS_DEV_NOT_RESPONDING;
    }
}

// A synchronous call's error (clear-halt).
constexpr USBD_STATUS UsbdStatusOfError(int error)
{
    switch (error) {
    case LIBUSB_SUCCESS: return USBD_STATUS_SUCCESS;
    case LIBUSB_ERROR_PIPE: return USBD_STATUS_STALL_PID;
    case LIBUSB_ERROR_NO_DEVICE: return USBD_STATUS_DEVICE_GONE;
    case LIBUSB_ERROR_TIMEOUT: return USBD_STATUS_TIMEOUT;
    case LIBUSB_ERROR_OVERFLOW: return USBD_STATUS_BABBLE_DETECTED;
    case LIBUSB_ERROR_NO_MEM: return USBD_STATUS_INSUFFICIENT_RESOURCES;
    case LIBUSB_ERROR_INVALID_PARAM: return USBD_STATUS_INVALID_PARAMETER;
    case LIBUSB_ERROR_NOT_SUPPORTED: return USBD_STATUS_NOT_SUPPORTED;
    default: return USBD_STATUS_DEV_NOT_RESPONDING;
    }
}

}  // namespace usbreal
