// The URB functions of vendor and class requests on the default pipe: one
// request block layout (_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) for all of them.
#pragma once

#include "platform/wdk.h"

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

}  // namespace usbsim
