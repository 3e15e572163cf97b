// Key handles: opening and creating keys, values through a handle, and the
// leak reports for handles and device-map values left behind.
#include "host/core/core.h"
#include "host/reg/host_reg.h"
#include "host/reg/registry.h"

#include <set>

namespace host::reg {

namespace {

// Guarded by the registry lock.
std::set<KeyHandleRecord*>& OpenRecords()
{
    static std::set<KeyHandleRecord*> records;
    return records;
}

std::string OpenHandlesReport()
{
    std::vector<std::pair<std::u16string, const void*>> open;
    {
        std::lock_guard<std::mutex> guard(Lock());
        for (const KeyHandleRecord* record : OpenRecords()) {
            open.emplace_back(record->path, record->opener);
        }
    }
    std::string report;
    for (const auto& [path, opener] : open) {
        report += "key handle open on " + Utf8(path) + " (opened by " + SymbolName(opener) + ")\n";
    }
    return report;
}

void CollectDeviceMapLocked(const Key& key, const std::u16string& path, std::vector<std::string>* lines)
{
    for (const Value& value : key.values) {
        if (value.writtenByKernel) {
            lines->push_back("device-map value " + Utf8(path) + " \"" + Utf8(value.name) +
                             "\" = " + FormatValueData(value.type, value.data));
        }
    }
    for (const KeyPtr& sub : key.subkeys) {
        CollectDeviceMapLocked(*sub, path + u"\\" + sub->name, lines);
    }
}

std::string DeviceMapReport()
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (KeyPtr map = KeyAtLocked(DeviceMapPath, false)) {
            CollectDeviceMapLocked(*map, std::u16string(DeviceMapPath), &lines);
        }
    }
    std::string report;
    for (const std::string& line : lines) {
        report += line + "\n";
    }
    return report;
}

void ClearValuesLocked(Key& key)
{
    key.values.clear();
    for (const KeyPtr& sub : key.subkeys) {
        ClearValuesLocked(*sub);
    }
}

void ForgetDeviceMap()
{
    std::lock_guard<std::mutex> guard(Lock());
    if (KeyPtr map = KeyAtLocked(DeviceMapPath, false)) {
        ClearValuesLocked(*map);
    }
}

}  // namespace

void EnsureLeakReporters()
{
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterLeakReporter("registry key handles", OpenHandlesReport);
        RegisterLeakReporter("device map", DeviceMapReport, ForgetDeviceMap);
    });
}

NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK needed, KeyPtr* key)
{
    auto* record = static_cast<KeyHandleRecord*>(HandleObject(handle, HandleKind::Key));
    if (record == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if ((record->access & needed) != needed) {
        return STATUS_ACCESS_DENIED;
    }
    *key = record->key;
    return STATUS_SUCCESS;
}

NTSTATUS LookupKey(const KeyPtr& base, std::u16string_view path, OpenMode mode, KeyPtr* key)
{
    key->reset();
    std::vector<std::u16string_view> parts;
    if ((!base && (path.empty() || path.front() != u'\\')) || !SplitPath(path, &parts)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (!base) {
        if (parts.empty() || !EqualNoCase(parts.front(), u"Registry")) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        parts.erase(parts.begin());
    }
    std::lock_guard<std::mutex> guard(Lock());
    KeyPtr found = base ? base : RootLocked();
    if (mode == OpenMode::CreateLast && !parts.empty()) {
        std::vector<std::u16string_view> parents(parts.begin(), parts.end() - 1);
        found = WalkLocked(found, parents, false);
        if (found) {
            found = WalkLocked(found, {parts.back()}, true);
        }
    } else {
        found = WalkLocked(found, parts, mode == OpenMode::CreateAll);
    }
    if (!found) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *key = std::move(found);
    return STATUS_SUCCESS;
}

NTSTATUS OpenKey(HANDLE* handle, HANDLE root, std::u16string_view path, ACCESS_MASK access, OpenMode mode,
                 const void* opener)
{
    *handle = nullptr;
    KeyPtr base;
    if (root != nullptr) {
        NTSTATUS status = KeyFromHandle(root, 0, &base);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    KeyPtr key;
    NTSTATUS status = LookupKey(base, path, mode, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EnsureLeakReporters();
    auto* record = new KeyHandleRecord{key, access, {}, opener};
    {
        std::lock_guard<std::mutex> guard(Lock());
        record->path = PathOfLocked(*key);
        OpenRecords().insert(record);
    }
    *handle = CreateHandle(HandleKind::Key, record, [record] {
        {
            std::lock_guard<std::mutex> guard(Lock());
            OpenRecords().erase(record);
        }
        delete record;
    });
    return STATUS_SUCCESS;
}

size_t OpenHandleCount()
{
    std::lock_guard<std::mutex> guard(Lock());
    return OpenRecords().size();
}

NTSTATUS QueryValue(HANDLE handle, std::u16string_view name, Value* value)
{
    KeyPtr key;
    NTSTATUS status = KeyFromHandle(handle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard<std::mutex> guard(Lock());
    const Value* found = FindValueLocked(*key, name);
    if (found == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    *value = *found;
    return STATUS_SUCCESS;
}

NTSTATUS EnumerateValue(HANDLE handle, ULONG index, Value* value)
{
    KeyPtr key;
    NTSTATUS status = KeyFromHandle(handle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard<std::mutex> guard(Lock());
    if (index >= key->values.size()) {
        return STATUS_NO_MORE_ENTRIES;
    }
    *value = key->values[index];
    return STATUS_SUCCESS;
}

NTSTATUS SetValue(HANDLE handle, std::u16string_view name, ULONG type, const void* data, size_t size)
{
    KeyPtr key;
    NTSTATUS status = KeyFromHandle(handle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EnsureLeakReporters();
    std::lock_guard<std::mutex> guard(Lock());
    SetValueLocked(*key, name, type, data, size, true);
    return STATUS_SUCCESS;
}

NTSTATUS DeleteValue(HANDLE handle, std::u16string_view name)
{
    KeyPtr key;
    NTSTATUS status = KeyFromHandle(handle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard<std::mutex> guard(Lock());
    return DeleteValueLocked(*key, name) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace host::reg
