// Requests on the default control pipe, each one synchronous URB through
// SubmitUrbSync: class and vendor requests, and descriptor reads. The URB
// lives in the caller's frame for the duration of the call. PASSIVE_LEVEL.
#pragma once

#include "frame/lower_device_link.h"
#include "platform/wdk.h"

// outLength (optional) receives the bytes actually transferred, and only on
// STATUS_SUCCESS; on any failure it stays 0 even when some bytes moved.
NTSTATUS ControlRequest(LowerDeviceLink* lowerDeviceLink, USHORT urbFunction, UCHAR request, USHORT value, USHORT index,
                        ULONG transferFlags, PVOID buffer, ULONG length, PULONG outLength);

// Descriptor index and language are always 0: the first configuration is
// the one read.
NTSTATUS GetDescriptor(LowerDeviceLink* lowerDeviceLink, UCHAR descriptorType, PVOID buffer, ULONG length,
                       PULONG outLength);
