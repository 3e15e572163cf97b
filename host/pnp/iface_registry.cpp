// Device interfaces: IoRegisterDeviceInterface and IoSetDeviceInterfaceState,
// the list of a class's interfaces for the configuration manager, and the
// device an enabled interface's name opens.
//
// A registration lives where the platform keeps it, in the registry, so it
// outlasts the device's unplugging and goes with ResetRegistry:
//   Control\DeviceClasses\{guid}\##?#<instance, \ as #>#{guid}  DeviceInstance
//     \#<reference string>                                     SymbolicLink (\\?\...)
// Its name is therefore the same at every registration for one device node,
// class and reference string. Which interfaces are enabled is kept in memory,
// as the platform keeps it: an interface still enabled at unload is a leak.
//
// Locking: the enabled list's mutex is a leaf; the registry lock is never
// held together with it.
#include "host/core/core.h"
#include "host/pnp/devnode.h"
#include "host/reg/registry.h"
#include "host/user/host_user.h"

#include <algorithm>
#include <cstdio>

namespace host {

namespace {

constexpr std::u16string_view kDeviceClassesPath =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
constexpr std::u16string_view kKernelPrefix = u"\\??\\";
constexpr std::u16string_view kUserPrefix = u"\\\\?\\";

struct Enabled {
    std::u16string kernelName;
    std::u16string instancePath;
    const void* enabler;
};

struct EnabledTable {
    std::mutex mutex;
    std::vector<Enabled> entries;
};

EnabledTable& TheEnabled()
{
    static EnabledTable* table = new EnabledTable;
    return *table;
}

std::string LeftEnabled()
{
    std::vector<Enabled> left;
    {
        EnabledTable& table = TheEnabled();
        std::lock_guard<std::mutex> guard(table.mutex);
        left = table.entries;
    }
    std::string report;
    for (const Enabled& entry : left) {
        report += "device interface " + Utf8(entry.kernelName) + " still enabled (enabled by " +
                  SymbolName(entry.enabler) + ")\n";
    }
    return report;
}

void EnsureLeakReporter()
{
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterLeakReporter("enabled device interfaces", LeftEnabled, [] {
            EnabledTable& table = TheEnabled();
            std::lock_guard<std::mutex> guard(table.mutex);
            table.entries.clear();
        });
    });
}

bool IsEnabled(std::u16string_view kernelName)
{
    EnabledTable& table = TheEnabled();
    std::lock_guard<std::mutex> guard(table.mutex);
    return std::any_of(table.entries.begin(), table.entries.end(),
                       [&](const Enabled& e) { return reg::EqualNoCase(e.kernelName, kernelName); });
}

// The name with its prefix from replaced by to (\??\ and \\?\).
std::u16string Reprefixed(std::u16string_view name, std::u16string_view from, std::u16string_view to)
{
    if (name.substr(0, from.size()) != from) {
        return std::u16string(name);
    }
    return std::u16string(to) + std::u16string(name.substr(from.size()));
}

// Every registration in the registry, in registration order.
std::vector<DeviceInterfaceInfo> ScanRegistrations()
{
    std::vector<DeviceInterfaceInfo> found;
    std::lock_guard<std::mutex> guard(reg::Lock());
    reg::KeyPtr classes = reg::KeyAtLocked(kDeviceClassesPath, false);
    if (!classes) {
        return found;
    }
    for (const reg::KeyPtr& classKey : classes->subkeys) {
        UNICODE_STRING text{static_cast<USHORT>(classKey->name.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(classKey->name.size() * sizeof(WCHAR)), classKey->name.data()};
        GUID guid;
        if (!NT_SUCCESS(RtlGUIDFromString(&text, &guid))) {
            continue;
        }
        for (const reg::KeyPtr& interfaceKey : classKey->subkeys) {
            const reg::Value* instance = reg::FindValueLocked(*interfaceKey, u"DeviceInstance");
            for (const reg::KeyPtr& refKey : interfaceKey->subkeys) {
                const reg::Value* link = reg::FindValueLocked(*refKey, u"SymbolicLink");
                if (instance == nullptr || link == nullptr || refKey->name.empty() || refKey->name[0] != u'#') {
                    continue;
                }
                DeviceInterfaceInfo info;
                info.symbolicLink = Reprefixed(reg::TextOf(link->data), kUserPrefix, kKernelPrefix);
                info.instancePath = reg::TextOf(instance->data);
                info.classGuid = guid;
                info.referenceString = refKey->name.substr(1);
                found.push_back(std::move(info));
            }
        }
    }
    return found;
}

std::optional<DeviceInterfaceInfo> FindRegistration(std::u16string_view kernelName)
{
    for (DeviceInterfaceInfo& info : ScanRegistrations()) {
        if (reg::EqualNoCase(info.symbolicLink, kernelName)) {
            return info;
        }
    }
    return std::nullopt;
}

// The name without its prefix: USB#VID_1AB1&PID_0588#DS1ZA0001#{guid}[\ref].
std::u16string InterfaceLeaf(std::u16string_view instancePath, const GUID& guid, std::u16string_view reference)
{
    std::u16string leaf(instancePath);
    std::replace(leaf.begin(), leaf.end(), u'\\', u'#');
    leaf += u"#" + GuidText(guid);
    if (!reference.empty()) {
        leaf += u"\\" + std::u16string(reference);
    }
    return leaf;
}

void WriteRegistration(std::u16string_view instancePath, const GUID& guid, std::u16string_view reference,
                       const std::u16string& leaf)
{
    std::u16string instanceKey(instancePath);
    std::replace(instanceKey.begin(), instanceKey.end(), u'\\', u'#');
    const std::u16string interfaceKey =
        std::u16string(kDeviceClassesPath) + u"\\" + GuidText(guid) + u"\\##?#" + instanceKey + u"#" + GuidText(guid);
    std::u16string instanceData = std::u16string(instancePath) + u'\0';
    std::u16string linkData = std::u16string(kUserPrefix) + leaf + u'\0';
    std::lock_guard<std::mutex> guard(reg::Lock());
    reg::KeyPtr key = reg::KeyAtLocked(interfaceKey, true);
    reg::SetValueLocked(*key, u"DeviceInstance", REG_SZ, instanceData.data(), instanceData.size() * sizeof(WCHAR),
                        false);
    const std::u16string refName = u"#" + std::u16string(reference);
    reg::KeyPtr refKey = reg::WalkLocked(key, {refName}, true);
    reg::SetValueLocked(*refKey, u"SymbolicLink", REG_SZ, linkData.data(), linkData.size() * sizeof(WCHAR), false);
}

}  // namespace

std::u16string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return Utf16(text);
}

std::u16string UserInterfaceName(std::u16string_view kernelName)
{
    return Reprefixed(kernelName, kKernelPrefix, kUserPrefix);
}

std::vector<DeviceInterfaceInfo> DeviceInterfaces()
{
    std::vector<DeviceInterfaceInfo> interfaces = ScanRegistrations();
    for (DeviceInterfaceInfo& info : interfaces) {
        info.enabled = IsEnabled(info.symbolicLink);
    }
    return interfaces;
}

namespace user {

PDEVICE_OBJECT EnabledInterfaceDevice(std::u16string_view leaf)
{
    std::u16string kernelName = std::u16string(kKernelPrefix) + std::u16string(leaf);
    if (!IsEnabled(kernelName)) {
        return nullptr;
    }
    std::optional<DeviceInterfaceInfo> info = FindRegistration(kernelName);
    DevNode* node = info ? FindDevNode(info->instancePath) : nullptr;
    PDEVICE_OBJECT pdo = node ? DevNodePdo(node) : nullptr;
    if (pdo != nullptr) {
        ObfReferenceObject(pdo);
    }
    return pdo;
}

std::vector<std::u16string> InterfaceNames(const GUID& classGuid, std::u16string_view instance, bool enabledOnly)
{
    std::vector<std::u16string> names;
    for (const DeviceInterfaceInfo& info : DeviceInterfaces()) {
        if (!IsEqualGUID(info.classGuid, classGuid) || (enabledOnly && !info.enabled) ||
            (!instance.empty() && !reg::EqualNoCase(info.instancePath, instance))) {
            continue;
        }
        names.push_back(UserInterfaceName(info.symbolicLink));
    }
    return names;
}

}  // namespace user

}  // namespace host

using namespace host;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    if (user::Refused("IoRegisterDeviceInterface", caller, &status)) {
        return status;
    }
    if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a PnP manager's device node has interfaces; a reference string is one path component.
    DevNode* node = PhysicalDeviceObject != nullptr ? FindDevNodeByPdo(PhysicalDeviceObject) : nullptr;
    std::u16string_view reference = reg::View(ReferenceString);
    if (node == nullptr || reference.find(u'\\') != std::u16string_view::npos) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const std::u16string instance = DevNodeInstancePath(node);
    const std::u16string leaf = InterfaceLeaf(instance, *InterfaceClassGuid, reference);
    WriteRegistration(instance, *InterfaceClassGuid, reference, leaf);
    return reg::AllocateUnicodeString(SymbolicLinkName, std::u16string(kKernelPrefix) + leaf);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    const void* caller = __builtin_return_address(0);
    NTSTATUS status;
    if (user::Refused("IoSetDeviceInterfaceState", caller, &status)) {
        return status;
    }
    if (SymbolicLinkName == nullptr || SymbolicLinkName->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::optional<DeviceInterfaceInfo> info = FindRegistration(reg::View(SymbolicLinkName));
    if (!info) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    EnsureLeakReporter();
    EnabledTable& table = TheEnabled();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = std::find_if(table.entries.begin(), table.entries.end(),
                           [&](const Enabled& e) { return reg::EqualNoCase(e.kernelName, info->symbolicLink); });
    if (Enable) {
        if (it != table.entries.end()) {
            return StatusObjectNameExists;
        }
        table.entries.push_back(Enabled{info->symbolicLink, info->instancePath, caller});
        return STATUS_SUCCESS;
    }
    if (it == table.entries.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    table.entries.erase(it);
    return STATUS_SUCCESS;
}
