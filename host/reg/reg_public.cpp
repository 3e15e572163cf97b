// The registry as tests and tools use it: values written and read by path,
// without handles, as an installer or an administrator would.
#include "host/reg/host_reg.h"
#include "host/reg/registry.h"

namespace host {

using reg::KeyPtr;
using reg::Lock;

void ResetRegistry()
{
    reg::ResetDevNodes();
    reg::ResetTree();
}

bool RegistryKeyExists(std::u16string_view path)
{
    return reg::FindKey(path) != nullptr;
}

void CreateRegistryKey(std::u16string_view path)
{
    reg::CreateKeyPath(path);
}

void WriteRegistryValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data, size_t size)
{
    KeyPtr key = reg::CreateKeyPath(path);
    if (!key) {
        return;  // not a \Registry path
    }
    std::lock_guard<std::mutex> guard(Lock());
    reg::SetValueLocked(*key, name, type, data, size, false);
}

void WriteRegistryDword(std::u16string_view path, std::u16string_view name, ULONG value)
{
    WriteRegistryValue(path, name, REG_DWORD, &value, sizeof value);
}

void WriteRegistryString(std::u16string_view path, std::u16string_view name, std::u16string_view text, bool terminated,
                         ULONG type)
{
    std::u16string data(text);
    if (terminated) {
        data += u'\0';
    }
    WriteRegistryValue(path, name, type, data.data(), data.size() * sizeof(char16_t));
}

void WriteRegistryMultiString(std::u16string_view path, std::u16string_view name,
                              const std::vector<std::u16string>& strings)
{
    std::u16string data;
    for (const std::u16string& s : strings) {
        data += s;
        data += u'\0';
    }
    data += u'\0';
    WriteRegistryValue(path, name, REG_MULTI_SZ, data.data(), data.size() * sizeof(char16_t));
}

std::optional<RegistryValue> ReadRegistryValue(std::u16string_view path, std::u16string_view name)
{
    KeyPtr key = reg::FindKey(path);
    if (!key) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(Lock());
    const reg::Value* value = reg::FindValueLocked(*key, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return RegistryValue{value->name, value->type, value->data};
}

bool DeleteRegistryValue(std::u16string_view path, std::u16string_view name)
{
    KeyPtr key = reg::FindKey(path);
    if (!key) {
        return false;
    }
    std::lock_guard<std::mutex> guard(Lock());
    return reg::DeleteValueLocked(*key, name);
}

std::vector<RegistryValue> RegistryValues(std::u16string_view path)
{
    std::vector<RegistryValue> values;
    KeyPtr key = reg::FindKey(path);
    if (!key) {
        return values;
    }
    std::lock_guard<std::mutex> guard(Lock());
    for (const reg::Value& value : key->values) {
        values.push_back(RegistryValue{value.name, value.type, value.data});
    }
    return values;
}

std::vector<std::u16string> RegistrySubkeys(std::u16string_view path)
{
    std::vector<std::u16string> names;
    KeyPtr key = reg::FindKey(path);
    if (!key) {
        return names;
    }
    std::lock_guard<std::mutex> guard(Lock());
    for (const KeyPtr& sub : key->subkeys) {
        names.push_back(sub->name);
    }
    return names;
}

size_t OpenKeyHandleCount()
{
    return reg::OpenHandleCount();
}

void PresetHardwareDword(std::u16string_view instancePath, std::u16string_view name, ULONG value)
{
    PresetHardwareValue(instancePath, name, REG_DWORD, &value, sizeof value);
}

void PresetHardwareString(std::u16string_view instancePath, std::u16string_view name, std::u16string_view text)
{
    std::u16string data(text);
    data += u'\0';
    PresetHardwareValue(instancePath, name, REG_SZ, data.data(), data.size() * sizeof(char16_t));
}

std::optional<RegistryValue> ReadHardwareValue(std::u16string_view instancePath, std::u16string_view name)
{
    return ReadRegistryValue(HardwareKeyPath(instancePath), name);
}

}  // namespace host
