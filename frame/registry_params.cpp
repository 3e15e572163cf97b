/*
 * Reads a device's registry parameters through RtlQueryRegistryValues. Each reader builds a
 * request on its stack, QueryValue passes it as the entry context, and QueryValueRoutine leaves
 * data and outcome in it before the query returns. Two statuses result: the query's own tells
 * whether the value could be reached, the request's whether its data was usable and fitted.
 * OpenDeviceKey supplies the key, which the caller closes.
 */
#include "frame/registry_params.h"

namespace {

void QueryString(RegistryValueRequest* request, ULONG valueType, const WCHAR* data, ULONG length)
{
    if (valueType != REG_SZ && valueType != REG_EXPAND_SZ) {
        request->result = STATUS_OBJECT_TYPE_MISMATCH;
        return;
    }
    if (request->size < sizeof(WCHAR)) {
        request->result = STATUS_BUFFER_TOO_SMALL;
        request->size = length;
        return;
    }
    auto* destination = static_cast<PWCHAR>(request->buffer);
    ULONG chars = length / sizeof(WCHAR);
    // Data of 0 or 1 bytes holds no whole character; it becomes an empty string here, because
    // data[chars - 1] below would read outside the data.
    if (chars == 0) {
        destination[0] = 0;
        request->size = sizeof(WCHAR);
        request->result = STATUS_SUCCESS;
        return;
    }
    bool terminated = data[chars - 1] == 0;
    // Room for a terminator is added only when the data lacks one: "COM" stored as 6 bytes has
    // chars 3 and needs 8; stored with its zero as 8 bytes it has chars 4 and also needs 8.
    ULONG needed = (terminated ? chars : chars + 1) * sizeof(WCHAR);
    if (request->size < needed) {
        request->result = STATUS_BUFFER_TOO_SMALL;
        request->size = needed;
        return;
    }
    RtlCopyMemory(destination, data, chars * sizeof(WCHAR));
    if (!terminated) {
        destination[chars] = 0;
    }
    request->size = needed;
    request->result = STATUS_SUCCESS;
}

void QueryDword(RegistryValueRequest* request, ULONG valueType, PVOID data, ULONG length)
{
    if (valueType != REG_DWORD) {
        request->result = STATUS_OBJECT_TYPE_MISMATCH;
        return;
    }
    if (request->size < sizeof(ULONG)) {
        request->result = STATUS_BUFFER_TOO_SMALL;
        request->size = sizeof(ULONG);
        return;
    }
    // Ends with the same status the request started with, which NeedsDefault counts as unusable,
    // so the default takes its place.
    if (length < sizeof(ULONG)) {
        request->result = STATUS_UNSUCCESSFUL;
        return;
    }
    RtlCopyMemory(request->buffer, data, sizeof(ULONG));
    request->size = sizeof(ULONG);
    request->result = STATUS_SUCCESS;
}

// Queries one required value through QueryValueRoutine.
NTSTATUS QueryValue(HANDLE key, PCWSTR name, RegistryValueRequest* request)
{
    RTL_QUERY_REGISTRY_TABLE table[2];
    // The zeroed second entry ends the table.
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = QueryValueRoutine;
    // Makes an absent value fail with STATUS_OBJECT_NAME_NOT_FOUND; without the flag the query
    // would succeed and never call the routine.
    table[0].Flags = RTL_QUERY_REGISTRY_REQUIRED;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = request;
    return RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, static_cast<PCWSTR>(key), table, nullptr, nullptr);
}

// The value is absent or unusable as a number, as opposed to unreadable.
bool NeedsDefault(NTSTATUS queryStatus, NTSTATUS result)
{
    if (queryStatus == STATUS_OBJECT_NAME_NOT_FOUND) {
        return true;
    }
    return queryStatus == STATUS_SUCCESS && (result == STATUS_OBJECT_TYPE_MISMATCH || result == STATUS_UNSUCCESSFUL);
}

}  // namespace

NTSTATUS QueryValueRoutine(PWSTR, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID, PVOID entryContext)
{
    auto* request = static_cast<RegistryValueRequest*>(entryContext);
    if (request->expectedType == REG_SZ) {
        QueryString(request, valueType, static_cast<const WCHAR*>(valueData), valueLength);
    } else {
        QueryDword(request, valueType, valueData, valueLength);
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenDeviceKey(PHANDLE key, PDEVICE_OBJECT physicalDevice, ACCESS_MASK access)
{
    // The caller must initialise *key: any value other than null is taken for an open handle and
    // closed.
    if (*key != nullptr) {
        ZwClose(*key);
        *key = nullptr;
    }
    HANDLE opened = nullptr;
    NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DEVICE, access, &opened);
    if (NT_SUCCESS(status)) {
        *key = opened;
    }
    return status;
}

NTSTATUS ReadDwordValue(HANDLE key, PCWSTR name, PULONG value, ULONG defaultValue)
{
    ULONG read = 0;
    RegistryValueRequest request = {REG_DWORD, &read, sizeof(read), STATUS_UNSUCCESSFUL};
    NTSTATUS status = QueryValue(key, name, &request);
    if (status == STATUS_SUCCESS && request.result == STATUS_SUCCESS) {
        *value = read;
        return STATUS_SUCCESS;
    }
    *value = defaultValue;
    if (!NeedsDefault(status, request.result)) {
        // A query that succeeded means the routine turned the data down, so its result is the
        // error to report.
        return NT_SUCCESS(status) ? request.result : status;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(key, &valueName, 0, REG_DWORD, &defaultValue, sizeof(defaultValue));
}

NTSTATUS ReadStringValue(HANDLE key, PCWSTR name, PWCHAR buffer, ULONG capacity)
{
    RegistryValueRequest request = {REG_SZ, buffer, capacity * static_cast<ULONG>(sizeof(WCHAR)), STATUS_UNSUCCESSFUL};
    NTSTATUS status = QueryValue(key, name, &request);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    return request.result;
}
