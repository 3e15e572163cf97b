// The one path of every synchronous USB request: the caller's URB goes to
// the next-lower device in a request packet of its own, and the call waits
// at most kUsbRequestLimitMs. PASSIVE_LEVEL only; no shared state, so calls
// from several threads may run at once.
#pragma once

#include "frame/lower_device_link.h"
#include "platform/wdk.h"

constexpr ULONG kUsbRequestLimitMs = 500;

// On expiry the packet is cancelled and STATUS_IO_TIMEOUT returned only once
// the bus driver has given it back, so the URB is free again on return.
NTSTATUS SubmitUrbSync(LowerDeviceLink* lowerDeviceLink, PURB urb);
