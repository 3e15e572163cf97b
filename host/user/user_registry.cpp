// The registry for applications: opening keys below the predefined roots,
// reading and enumerating their values, as Windows programs list the COM
// ports under HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM. Keys are the
// registry core's own, so what a driver writes is seen at once.
#include "host/reg/registry.h"
#include "host/user/host_user.h"
#include "host/user/win32.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace host {

namespace {

struct UserKey : user::UserObject {
    reg::KeyPtr key;
    REGSAM access = 0;
};

struct PredefinedKey {
    HKEY handle;
    std::u16string_view rootName;  // as .reg files name it
};

const PredefinedKey kPredefined[] = {
    {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE"},
    {HKEY_USERS, u"HKEY_USERS"},
    {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT"},
    {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG"},
};

bool IsPredefined(HKEY key)
{
    auto same = [&](const PredefinedKey& predefined) { return predefined.handle == key; };
    return key == HKEY_CURRENT_USER || std::any_of(std::begin(kPredefined), std::end(kPredefined), same);
}

// The key a handle names; a predefined root is looked up by its path.
LSTATUS KeyOf(HKEY handle, REGSAM needed, reg::KeyPtr* key)
{
    for (const PredefinedKey& predefined : kPredefined) {
        if (predefined.handle == handle) {
            *key = reg::FindKey(*KernelRegistryPath(predefined.rootName));
            return *key ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
        }
    }
    if (handle == HKEY_CURRENT_USER) {
        return ERROR_FILE_NOT_FOUND;  // the host has no user profile
    }
    std::shared_ptr<UserKey> open = user::LookUp<UserKey>(reinterpret_cast<HANDLE>(handle));
    if (!open) {
        return ERROR_INVALID_HANDLE;
    }
    if ((open->access & needed) != needed) {
        return ERROR_ACCESS_DENIED;
    }
    *key = open->key;
    return ERROR_SUCCESS;
}

// Copies data as the platform does: with no buffer only the size is told;
// a buffer too small gives ERROR_MORE_DATA and the size needed.
LSTATUS CopyData(const reg::Value& value, LPDWORD type, LPBYTE data, LPDWORD size)
{
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (type != nullptr) {
        *type = value.type;
    }
    if (size == nullptr) {
        return ERROR_SUCCESS;
    }
    const DWORD needed = static_cast<DWORD>(value.data.size());
    const DWORD room = *size;
    *size = needed;
    if (data == nullptr) {
        return ERROR_SUCCESS;
    }
    if (room < needed) {
        return ERROR_MORE_DATA;
    }
    if (needed != 0) {
        std::memcpy(data, value.data.data(), needed);
    }
    return ERROR_SUCCESS;
}

// A copy of the value pick chooses in an open key (under the registry lock),
// or missing when it chooses none.
LSTATUS ValueOf(HKEY handle, LSTATUS missing, reg::Value* value,
                const std::function<const reg::Value*(reg::Key&)>& pick)
{
    reg::KeyPtr key;
    LSTATUS result = KeyOf(handle, KEY_QUERY_VALUE, &key);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    std::lock_guard<std::mutex> guard(reg::Lock());
    const reg::Value* found = pick(*key);
    if (found == nullptr) {
        return missing;
    }
    *value = *found;
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace host

using namespace host;

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    reg::KeyPtr base;
    LSTATUS result = KeyOf(hKey, 0, &base);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    reg::KeyPtr key = base;
    if (lpSubKey != nullptr && lpSubKey[0] != 0) {
        NTSTATUS status = reg::LookupKey(base, lpSubKey, reg::OpenMode::OpenExisting, &key);
        if (!NT_SUCCESS(status)) {
            return static_cast<LSTATUS>(RtlNtStatusToDosError(status));
        }
    }
    auto open = std::make_shared<UserKey>();
    open->key = std::move(key);
    open->access = samDesired;
    *phkResult = reinterpret_cast<HKEY>(user::InsertHandle(std::move(open)));
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    reg::Value value;
    LSTATUS result = ValueOf(hKey, ERROR_NO_MORE_ITEMS, &value, [&](reg::Key& key) -> const reg::Value* {
        return dwIndex < key.values.size() ? &key.values[dwIndex] : nullptr;
    });
    if (result != ERROR_SUCCESS) {
        return result;
    }
    // The name's room counts its terminator; what is returned does not.
    if (value.name.size() + 1 > *lpcchValueName) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(lpValueName, value.name.c_str(), (value.name.size() + 1) * sizeof(WCHAR));
    *lpcchValueName = static_cast<DWORD>(value.name.size());
    return CopyData(value, lpType, lpData, lpcbData);
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    if (lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    reg::Value value;
    LSTATUS result = ValueOf(hKey, ERROR_FILE_NOT_FOUND, &value, [&](reg::Key& key) {
        return reg::FindValueLocked(key, lpValueName == nullptr ? u"" : lpValueName);
    });
    return result == ERROR_SUCCESS ? CopyData(value, lpType, lpData, lpcbData) : result;
}

LSTATUS RegCloseKey(HKEY hKey)
{
    if (IsPredefined(hKey)) {
        return ERROR_SUCCESS;
    }
    if (!user::LookUp<UserKey>(reinterpret_cast<HANDLE>(hKey))) {
        return ERROR_INVALID_HANDLE;
    }
    user::TakeHandle(reinterpret_cast<HANDLE>(hKey));
    return ERROR_SUCCESS;
}
