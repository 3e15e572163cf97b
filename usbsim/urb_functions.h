// What both buses read from a URB function alone: which are vendor and class
// requests on the default pipe (one request block layout,
// _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, for all of them), their request
// type, and the smallest block each function can be read from.
#pragma once

#include "platform/wdk.h"
#include "usbsim/bus_select.h"
#include "usbsim/usb_device.h"

#include <cstddef>
#include <cstdint>

namespace usbsim {

constexpr bool IsVendorOrClassFunction(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: return true;
    default: return false;
    }
}

// bmRequestType's type and recipient for a vendor or class function.
inline uint8_t RequestTypeOf(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE: return kRequestTypeVendor | kRecipientDevice;
    case URB_FUNCTION_VENDOR_INTERFACE: return kRequestTypeVendor | kRecipientInterface;
    case URB_FUNCTION_VENDOR_ENDPOINT: return kRequestTypeVendor | kRecipientEndpoint;
    case URB_FUNCTION_VENDOR_OTHER: return kRequestTypeVendor | 3;
    case URB_FUNCTION_CLASS_DEVICE: return kRequestTypeClass | kRecipientDevice;
    case URB_FUNCTION_CLASS_INTERFACE: return kRequestTypeClass | kRecipientInterface;
    case URB_FUNCTION_CLASS_ENDPOINT: return kRequestTypeClass | kRecipientEndpoint;
    default: return kRequestTypeClass | 3;
    }
}

// The smallest request block each function can be read from.
inline size_t MinimumLength(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return kSelectRecordsOffset;
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return sizeof(struct _URB_PIPE_REQUEST);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    default:
        return IsVendorOrClassFunction(function) ? sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)
                                                 : sizeof(struct _URB_HEADER);
    }
}

}  // namespace usbsim
