// The kernel's registry write services: ZwSetValueKey, RtlWriteRegistryValue
// and RtlDeleteRegistryValue, and what the registry services share (the
// roots RelativeTo names, the IRQL rule, the fault plan).
#include "host/core/core.h"
#include "host/reg/registry.h"

using namespace host;
using namespace host::reg;

namespace host::reg {

bool Refused(const char* service, const void* caller, NTSTATUS* status)
{
    KIRQL irql = CurrentIrql();
    if (irql != PASSIVE_LEVEL && !CheckOrCapture("registry service above PASSIVE_LEVEL", caller, "%s called at IRQL %u",
                                                 service, static_cast<unsigned>(irql))) {
        *status = STATUS_INVALID_DEVICE_STATE;
        return true;
    }
    NTSTATUS planned = STATUS_SUCCESS;
    if (!ShouldFail(service, &planned)) {
        return false;
    }
    *status = planned != STATUS_SUCCESS ? planned : STATUS_INSUFFICIENT_RESOURCES;
    return true;
}

// The roots the host's registry holds. RTL_REGISTRY_WINDOWS_NT and
// RTL_REGISTRY_USER name keys the host does not model.
NTSTATUS ResolveRelative(ULONG relativeTo, PCWSTR path, std::u16string* absolute)
{
    std::u16string_view rest(path == nullptr ? u"" : path, WideLength(path));
    if (!rest.empty() && rest.front() == u'\\') {
        *absolute = std::u16string(rest);
        return STATUS_SUCCESS;
    }
    std::u16string_view root;
    switch (relativeTo & ~RTL_REGISTRY_OPTIONAL) {
    case RTL_REGISTRY_ABSOLUTE: return STATUS_OBJECT_NAME_INVALID;
    case RTL_REGISTRY_SERVICES: root = ServicesPath; break;
    case RTL_REGISTRY_CONTROL: root = ControlPath; break;
    case RTL_REGISTRY_DEVICEMAP: root = DeviceMapPath; break;
    default: return STATUS_INVALID_PARAMETER;
    }
    *absolute = std::u16string(root);
    if (!rest.empty()) {
        *absolute += u'\\';
        *absolute += rest;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TargetKey(ULONG relativeTo, PCWSTR path, ACCESS_MASK needed, OpenMode mode, KeyPtr* key)
{
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        return KeyFromHandle(const_cast<PWSTR>(path), needed, key);
    }
    std::u16string absolute;
    NTSTATUS status = ResolveRelative(relativeTo, path, &absolute);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return LookupKey(nullptr, absolute, mode, key);
}

}  // namespace host::reg

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    if (Refused("ZwSetValueKey", caller, &status)) {
        return status;
    }
    if (ValueName == nullptr || (ValueName->Length & 1) != 0 || (Data == nullptr && DataSize != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    return SetValue(KeyHandle, View(ValueName), Type, Data, DataSize);
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    if (Refused("RtlWriteRegistryValue", caller, &status)) {
        return status;
    }
    if (ValueData == nullptr && ValueLength != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    KeyPtr key;
    // The key itself is created, its parents must exist: a ZwCreateKey of the path.
    status = TargetKey(RelativeTo, Path, KEY_SET_VALUE, OpenMode::CreateLast, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EnsureLeakReporters();
    std::u16string_view name(ValueName == nullptr ? u"" : ValueName, WideLength(ValueName));
    std::lock_guard<std::mutex> guard(Lock());
    SetValueLocked(*key, name, ValueType, ValueData, ValueLength, true);
    return STATUS_SUCCESS;
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    if (Refused("RtlDeleteRegistryValue", caller, &status)) {
        return status;
    }
    KeyPtr key;
    status = TargetKey(RelativeTo, Path, KEY_SET_VALUE, OpenMode::OpenExisting, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::u16string_view name(ValueName == nullptr ? u"" : ValueName, WideLength(ValueName));
    std::lock_guard<std::mutex> guard(Lock());
    return DeleteValueLocked(*key, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}
