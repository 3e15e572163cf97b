// Per-device parameters from the device's hardware registry key. PASSIVE_LEVEL.
#pragma once

#include "platform/wdk.h"

// What QueryValueRoutine fills for one value.
struct RegistryValueRequest {
    ULONG expectedType;  // REG_SZ or REG_DWORD
    PVOID buffer;        // destination
    ULONG size;          // in: capacity in bytes; out: bytes stored, or bytes needed when too small
    NTSTATUS result;     // STATUS_UNSUCCESSFUL until the routine decides
};

// Closes the handle already in *key, then opens the hardware key of the
// physical device object into it; *key stays null on failure. KEY_ALL_ACCESS
// when defaults may be written back, KEY_READ otherwise; close with ZwClose.
NTSTATUS OpenDeviceKey(PHANDLE key, PDEVICE_OBJECT physicalDevice, ACCESS_MASK access);

// A number with a default. A value that is missing, of another type or too
// short is replaced by the default in the registry too, and the status of that
// write is returned. Any other failure to read leaves the registry alone. On
// every failure *value holds the default.
NTSTATUS ReadDwordValue(HANDLE key, PCWSTR name, PULONG value, ULONG defaultValue);

// A string into a buffer of capacity characters, always terminated. Nothing is
// written back; on failure the buffer keeps its contents
// (STATUS_OBJECT_NAME_NOT_FOUND when missing, STATUS_BUFFER_TOO_SMALL when it
// does not fit).
NTSTATUS ReadStringValue(HANDLE key, PCWSTR name, PWCHAR buffer, ULONG capacity);

// The query routine of both readers; its entry context is a RegistryValueRequest.
// It always answers STATUS_SUCCESS; the outcome goes into the request.
RTL_QUERY_REGISTRY_ROUTINE QueryValueRoutine;
