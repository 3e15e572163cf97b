// The PnP manager's services on a device node: IoGetDeviceProperty and
// IoOpenDeviceRegistryKey. Both take the PDO; any other device object is
// refused as the platform refuses it.
#include "host/core/core.h"
#include "host/pnp/devnode.h"
#include "host/reg/registry.h"

#include <cstring>

using namespace host;
using namespace host::reg;

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    if (ResultLength == nullptr || (PropertyBuffer == nullptr && BufferLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    if (Refused("IoGetDeviceProperty", caller, &status)) {
        return status;
    }
    if (DeviceProperty < DevicePropertyDeviceDescription || DeviceProperty > DevicePropertyRemovalPolicy) {
        return STATUS_INVALID_PARAMETER_2;
    }
    DevNode* node = FindDevNodeByPdo(DeviceObject);
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    Value value;
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (!DevNodePropertyLocked(node, DeviceProperty, &value)) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
    }
    *ResultLength = static_cast<ULONG>(value.data.size());
    if (BufferLength < value.data.size()) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!value.data.empty()) {
        std::memcpy(PropertyBuffer, value.data.data(), value.data.size());
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    if (DevInstRegKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DevInstRegKey = nullptr;
    if (Refused("IoOpenDeviceRegistryKey", caller, &status)) {
        return status;
    }
    // Hardware profiles are not kept by the host.
    if (DevInstKeyType != PLUGPLAY_REGKEY_DEVICE && DevInstKeyType != PLUGPLAY_REGKEY_DRIVER) {
        return STATUS_INVALID_PARAMETER;
    }
    DevNode* node = FindDevNodeByPdo(DeviceObject);
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string path;
    if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE) {
        path = DevNodeHardwareKeyPath(node);
    } else {
        std::u16string driverKey = DevNodeDriverKeyName(node);
        if (driverKey.empty()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;  // not installed: no driver key yet
        }
        path = DriverKeyPath(driverKey);
    }
    // The PnP manager makes the key the first time a driver asks for it.
    return OpenKey(DevInstRegKey, nullptr, path, DesiredAccess, OpenMode::CreateAll, caller);
}
