// Device nodes and their keys. What the platform keeps in an instance's Enum
// key (hardware and compatible IDs, description, manufacturer, location,
// driver key, class) is kept there as registry values, so the tree shows a
// node as the platform's would; what it keeps elsewhere (the PDO, a failure,
// the address, the PDO's name) is kept in the node.
#include "host/core/core.h"
#include "host/pnp/devnode.h"
#include "host/reg/host_reg.h"
#include "host/reg/registry.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace host {

struct DevNode {
    std::u16string instancePath;
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS failure = STATUS_SUCCESS;
    ULONG address = 0;
    std::map<DEVICE_REGISTRY_PROPERTY, reg::Value> properties;  // those not kept in the Enum key
};

namespace {

using reg::Key;
using reg::KeyPtr;

// Guarded by the registry lock.
std::vector<std::unique_ptr<DevNode>>& Nodes()
{
    static std::vector<std::unique_ptr<DevNode>> nodes;
    return nodes;
}

std::u16string InstanceKeyPath(std::u16string_view instancePath)
{
    return std::u16string(reg::EnumPath) + u"\\" + std::u16string(instancePath);
}

std::vector<uint8_t> StringBytes(std::u16string_view text)
{
    std::u16string data(text);
    data += u'\0';
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    return {bytes, bytes + data.size() * sizeof(char16_t)};
}

std::vector<uint8_t> MultiStringBytes(const std::vector<std::u16string>& strings)
{
    std::u16string data;
    for (const std::u16string& s : strings) {
        data += s;
        data += u'\0';
    }
    data += u'\0';
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    return {bytes, bytes + data.size() * sizeof(char16_t)};
}

void SetLocked(Key& key, std::u16string_view name, ULONG type, const std::vector<uint8_t>& data)
{
    reg::SetValueLocked(key, name, type, data.data(), data.size(), false);
}

void SetTextLocked(Key& key, std::u16string_view name, std::u16string_view text)
{
    if (text.empty()) {
        reg::DeleteValueLocked(key, name);
    } else {
        SetLocked(key, name, REG_SZ, StringBytes(text));
    }
}

void SetListLocked(Key& key, std::u16string_view name, const std::vector<std::u16string>& strings)
{
    if (strings.empty()) {
        reg::DeleteValueLocked(key, name);
    } else {
        SetLocked(key, name, REG_MULTI_SZ, MultiStringBytes(strings));
    }
}

DevNode* FindLocked(std::u16string_view instancePath)
{
    for (const auto& node : Nodes()) {
        if (reg::EqualNoCase(node->instancePath, instancePath)) {
            return node.get();
        }
    }
    return nullptr;
}

std::vector<std::u16string> ListLocked(const DevNode* node, std::u16string_view name)
{
    std::vector<std::u16string> strings;
    KeyPtr key = reg::KeyAtLocked(InstanceKeyPath(node->instancePath), false);
    const reg::Value* value = key ? reg::FindValueLocked(*key, name) : nullptr;
    if (value == nullptr) {
        return strings;
    }
    std::u16string_view chars(reinterpret_cast<const char16_t*>(value->data.data()),
                              value->data.size() / sizeof(char16_t));
    while (!chars.empty() && chars.front() != u'\0') {
        size_t end = chars.find(u'\0');
        strings.emplace_back(chars.substr(0, end));
        chars.remove_prefix(end == std::u16string_view::npos ? chars.size() : end + 1);
    }
    return strings;
}

std::u16string GuidText(const GUID& guid, bool upper)
{
    char text[40];
    std::snprintf(text, sizeof text,
                  upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                        : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    std::u16string out;
    for (const char* c = text; *c != 0; c++) {
        out += static_cast<char16_t>(*c);
    }
    return out;
}

// Four decimal digits, as the class installer numbers a class's driver keys.
constexpr ULONG DriverKeyNumbers = 10000;

}  // namespace

namespace reg {

void ResetDevNodes()
{
    std::vector<std::unique_ptr<DevNode>> old;
    {
        std::lock_guard<std::mutex> guard(Lock());
        old.swap(Nodes());
    }
    // The I/O manager's PDO records point at their nodes.
    for (const auto& node : old) {
        if (node->pdo != nullptr) {
            Violation("registry reset with a device present", __builtin_return_address(0), "%s still has its PDO %p",
                      Utf8(node->instancePath).c_str(), static_cast<void*>(node->pdo));
        }
    }
}

// The Enum value behind a property, or null for those kept in the node.
const char16_t* EnumValueName(DEVICE_REGISTRY_PROPERTY property)
{
    switch (property) {
    case DevicePropertyDeviceDescription: return u"DeviceDesc";
    case DevicePropertyHardwareID: return u"HardwareID";
    case DevicePropertyCompatibleIDs: return u"CompatibleIDs";
    case DevicePropertyClassName: return u"Class";
    case DevicePropertyClassGuid: return u"ClassGUID";
    case DevicePropertyDriverKeyName: return u"Driver";
    case DevicePropertyManufacturer: return u"Mfg";
    case DevicePropertyFriendlyName: return u"FriendlyName";
    case DevicePropertyLocationInformation: return u"LocationInformation";
    default: return nullptr;
    }
}

bool DevNodePropertyLocked(const DevNode* node, DEVICE_REGISTRY_PROPERTY property, Value* value)
{
    if (const char16_t* name = EnumValueName(property)) {
        KeyPtr key = KeyAtLocked(InstanceKeyPath(node->instancePath), false);
        const Value* stored = key ? FindValueLocked(*key, name) : nullptr;
        if (stored == nullptr) {
            return false;
        }
        *value = *stored;
        return true;
    }
    if (property == DevicePropertyEnumeratorName) {
        std::u16string_view path = node->instancePath;
        *value = Value{u"", REG_SZ, StringBytes(path.substr(0, path.find(u'\\'))), false};
        return true;
    }
    if (property == DevicePropertyAddress) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&node->address);
        *value = Value{u"", REG_DWORD, {bytes, bytes + sizeof node->address}, false};
        return true;
    }
    auto it = node->properties.find(property);
    if (it == node->properties.end()) {
        return false;
    }
    *value = it->second;
    return true;
}

}  // namespace reg

DevNode* FindOrCreateDevNode(const DevNodeDescription& description, bool* created)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    DevNode* node = FindLocked(description.instancePath);
    if (created != nullptr) {
        *created = node == nullptr;
    }
    if (node == nullptr) {
        Nodes().push_back(std::make_unique<DevNode>());
        node = Nodes().back().get();
        node->instancePath = description.instancePath;
    }
    node->address = description.address;
    KeyPtr key = reg::KeyAtLocked(InstanceKeyPath(node->instancePath), true);
    SetListLocked(*key, u"HardwareID", description.hardwareIds);
    SetListLocked(*key, u"CompatibleIDs", description.compatibleIds);
    SetTextLocked(*key, u"DeviceDesc", description.deviceDescription);
    SetTextLocked(*key, u"Mfg", description.manufacturer);
    SetTextLocked(*key, u"LocationInformation", description.locationInformation);
    reg::WalkLocked(key, {u"Device Parameters"}, true);  // made at install, before any driver opens it
    return node;
}

DevNode* FindDevNode(std::u16string_view instancePath)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    return FindLocked(instancePath);
}

DevNode* FindDevNodeByPdo(PDEVICE_OBJECT pdo)
{
    if (pdo == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(reg::Lock());
    for (const auto& node : Nodes()) {
        if (node->pdo == pdo) {
            return node.get();
        }
    }
    return nullptr;
}

std::vector<DevNode*> AllDevNodes()
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    std::vector<DevNode*> all;
    for (const auto& node : Nodes()) {
        all.push_back(node.get());
    }
    return all;
}

void SetDevNodePdo(DevNode* node, PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    node->pdo = pdo;
}

PDEVICE_OBJECT DevNodePdo(const DevNode* node)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    return node->pdo;
}

std::u16string DevNodeInstancePath(const DevNode* node)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    return node->instancePath;
}

std::vector<std::u16string> DevNodeHardwareIds(const DevNode* node)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    return ListLocked(node, u"HardwareID");
}

std::vector<std::u16string> DevNodeCompatibleIds(const DevNode* node)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    return ListLocked(node, u"CompatibleIDs");
}

void MarkDevNodeFailed(DevNode* node, NTSTATUS status)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    node->failure = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

void ClearDevNodeFailure(DevNode* node)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    node->failure = STATUS_SUCCESS;
}

NTSTATUS DevNodeFailure(const DevNode* node)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    return node->failure;
}

void SetDevNodeProperty(DevNode* node, DEVICE_REGISTRY_PROPERTY property, ULONG type, const void* data, size_t size)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> copy(bytes, bytes + (bytes == nullptr ? 0 : size));
    std::lock_guard<std::mutex> guard(reg::Lock());
    if (const char16_t* name = reg::EnumValueName(property)) {
        SetLocked(*reg::KeyAtLocked(InstanceKeyPath(node->instancePath), true), name, type, copy);
    } else if (property == DevicePropertyAddress && type == REG_DWORD && copy.size() == sizeof(ULONG)) {
        std::memcpy(&node->address, copy.data(), sizeof(ULONG));
    } else {
        node->properties[property] = reg::Value{u"", type, std::move(copy), false};
    }
}

void SetDevNodeStringProperty(DevNode* node, DEVICE_REGISTRY_PROPERTY property, std::u16string_view text)
{
    std::vector<uint8_t> bytes = StringBytes(text);
    SetDevNodeProperty(node, property, REG_SZ, bytes.data(), bytes.size());
}

std::u16string HardwareKeyPath(std::u16string_view instancePath)
{
    return InstanceKeyPath(instancePath) + u"\\Device Parameters";
}

std::u16string DevNodeHardwareKeyPath(const DevNode* node)
{
    return HardwareKeyPath(DevNodeInstancePath(node));
}

void PresetHardwareValue(std::u16string_view instancePath, std::u16string_view name, ULONG type, const void* data,
                         size_t size)
{
    std::u16string path = HardwareKeyPath(instancePath);
    std::lock_guard<std::mutex> guard(reg::Lock());
    reg::SetValueLocked(*reg::KeyAtLocked(path, true), name, type, data, size, false);
}

std::u16string AssignDevNodeDriverKey(DevNode* node, const GUID& classGuid, std::u16string_view className)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    KeyPtr instance = reg::KeyAtLocked(InstanceKeyPath(node->instancePath), true);
    if (const reg::Value* assigned = reg::FindValueLocked(*instance, u"Driver")) {
        return reg::TextOf(assigned->data);
    }
    KeyPtr classKey = reg::KeyAtLocked(std::u16string(reg::ClassPath) + u"\\" + GuidText(classGuid, true), true);
    SetTextLocked(*classKey, u"Class", className);
    for (ULONG number = 0; number < DriverKeyNumbers; number++) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04u", number);
        std::u16string instanceNumber(digits, digits + 4);
        if (reg::FindSubkeyLocked(classKey, instanceNumber)) {
            continue;
        }
        reg::WalkLocked(classKey, {instanceNumber}, true);
        std::u16string name = GuidText(classGuid, false) + u"\\" + instanceNumber;
        SetTextLocked(*instance, u"Driver", name);
        SetTextLocked(*instance, u"ClassGUID", GuidText(classGuid, false));
        SetTextLocked(*instance, u"Class", className);
        return name;
    }
    return {};  // ten thousand devices of one class
}

std::u16string DevNodeDriverKeyName(const DevNode* node)
{
    std::lock_guard<std::mutex> guard(reg::Lock());
    reg::Value value;
    if (!reg::DevNodePropertyLocked(node, DevicePropertyDriverKeyName, &value)) {
        return {};
    }
    return reg::TextOf(value.data);
}

std::u16string DriverKeyPath(std::u16string_view driverKeyName)
{
    return std::u16string(reg::ClassPath) + u"\\" + std::u16string(driverKeyName);
}

}  // namespace host
