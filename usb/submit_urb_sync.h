// The one path of every synchronous USB request: the caller's URB goes to
// the next-lower device in a request packet of its own, and the call waits
// at most kUsbRequestLimitMs. PASSIVE_LEVEL only; no shared state, so calls
// from several threads may run at once.
#pragma once

#include "frame/lower_device_link.h"
#include "platform/wdk.h"

constexpr ULONG kUsbRequestLimitMs = 500;

// A request packet for lower's stack carrying urb in its next location
// (IRP_MJ_INTERNAL_DEVICE_CONTROL, IOCTL_INTERNAL_USB_SUBMIT_URB); null when
// none can be allocated. Up to DISPATCH_LEVEL.
PIRP AllocateUrbRequest(PDEVICE_OBJECT lower, PURB urb);

// On expiry the packet is cancelled and STATUS_IO_TIMEOUT returned only once
// the bus driver has given it back, so the URB is free again on return.
NTSTATUS SubmitUrbSync(LowerDeviceLink* lowerDeviceLink, PURB urb);
