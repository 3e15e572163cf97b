// The host's registry core, internal to the host: a tree of keys with typed
// values, key handles in the host's handle table, and the ZwOpenKey /
// ZwCreateKey / ZwQueryValueKey / ZwEnumerateValueKey style helpers that the
// kernel services (reg_*.cpp, devnode_*.cpp) and the public API
// (host_reg.h) are built on.
//
// Paths are kernel paths: \Registry\Machine\... Names of keys and values
// compare case-insensitively and keep the case they were created with. Value
// data is kept as the bytes written, so a REG_SZ written without a terminator
// stays without one.
//
// Locking: one mutex (the registry lock) guards the tree, the device nodes
// and the open-handle list. It is a leaf: nothing is called while it is held
// (no handle-table, pool, fault-plan or violation call), so the handle
// table's close callback may take it.
#pragma once

#include "platform/wdk.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
struct DevNode;
}

namespace host::reg {

std::mutex& Lock();  // the registry lock

struct Value {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
    bool writtenByKernel = false;  // set through a kernel service; the device map's leak accounting
};

struct Key {
    std::u16string name;
    std::weak_ptr<Key> parent;                  // empty for the root; expired above a key dropped by ResetRegistry
    std::vector<std::shared_ptr<Key>> subkeys;  // creation order
    std::vector<Value> values;                  // creation order
};
using KeyPtr = std::shared_ptr<Key>;

// Well-known paths.
inline constexpr std::u16string_view MachinePath = u"\\Registry\\Machine";
inline constexpr std::u16string_view DeviceMapPath = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP";
inline constexpr std::u16string_view ServicesPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services";
inline constexpr std::u16string_view ControlPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control";
inline constexpr std::u16string_view ClassPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class";
inline constexpr std::u16string_view EnumPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum";

// ---------------------------------------------------------------- names
char16_t Upcase(char16_t c);  // the platform's upcase table for the ranges names use
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
std::u16string_view View(const UNICODE_STRING* s);  // empty for null or an empty string
// Splits a path into its components; false when a component is empty.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts);

// The characters of string data up to the first terminator, or all of them.
std::u16string TextOf(const std::vector<uint8_t>& data);

// ---------------------------------------------------------------- tree (registry lock held)
KeyPtr RootLocked();
KeyPtr FindSubkeyLocked(const KeyPtr& key, std::u16string_view name);
Value* FindValueLocked(Key& key, std::u16string_view name);
// Walks path components from a key; with create, missing keys are made.
KeyPtr WalkLocked(KeyPtr from, const std::vector<std::u16string_view>& parts, bool create);
std::u16string PathOfLocked(const Key& key);
// An absolute path's key; with create, every missing component is made. Null
// when missing or not a \Registry path.
KeyPtr KeyAtLocked(std::u16string_view path, bool create);
void SetValueLocked(Key& key, std::u16string_view name, ULONG type, const void* data, size_t size, bool byKernel);
bool DeleteValueLocked(Key& key, std::u16string_view name);

// ---------------------------------------------------------------- tree (takes the registry lock)
// Absolute paths only; null when missing or malformed.
KeyPtr FindKey(std::u16string_view path);
KeyPtr CreateKeyPath(std::u16string_view path);  // every missing component is created
void ResetTree();                                // the standard keys, nothing else
void ResetDevNodes();                            // forgets every device node

// ---------------------------------------------------------------- key handles
struct KeyHandleRecord {
    KeyPtr key;
    ACCESS_MASK access = 0;
    std::u16string path;           // as opened, for leak reports
    const void* opener = nullptr;  // return address of the kernel service that opened it
};

enum class OpenMode { OpenExisting, CreateLast, CreateAll };

// ZwOpenKey/ZwCreateKey: opens path below root (a key handle) or, with a null
// root, the absolute path. CreateLast makes only the final component, as
// ZwCreateKey does (a missing parent is STATUS_OBJECT_NAME_NOT_FOUND);
// CreateAll makes every missing one (the PnP manager's own keys).
NTSTATUS OpenKey(HANDLE* handle, HANDLE root, std::u16string_view path, ACCESS_MASK access, OpenMode mode,
                 const void* opener);
// The same without a handle: path below base, or absolute when base is null.
NTSTATUS LookupKey(const KeyPtr& base, std::u16string_view path, OpenMode mode, KeyPtr* key);
// A handle of the key that a handle names, with the access needed:
// STATUS_INVALID_HANDLE or STATUS_ACCESS_DENIED otherwise.
NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK needed, KeyPtr* key);
size_t OpenHandleCount();

// ZwQueryValueKey: a copy of the value; STATUS_OBJECT_NAME_NOT_FOUND when missing.
NTSTATUS QueryValue(HANDLE key, std::u16string_view name, Value* value);
// ZwEnumerateValueKey: the index-th value; STATUS_NO_MORE_ENTRIES past the last.
NTSTATUS EnumerateValue(HANDLE key, ULONG index, Value* value);
// ZwSetValueKey/ZwDeleteValueKey on a handle, without the fault plan.
NTSTATUS SetValue(HANDLE key, std::u16string_view name, ULONG type, const void* data, size_t size);
NTSTATUS DeleteValue(HANDLE key, std::u16string_view name);

// ---------------------------------------------------------------- relative paths
// The absolute path RtlQueryRegistryValues & co. mean by RelativeTo and Path
// (RTL_REGISTRY_HANDLE excluded). A Path starting with a backslash is absolute
// whatever RelativeTo says, as on the platform.
NTSTATUS ResolveRelative(ULONG relativeTo, PCWSTR path, std::u16string* absolute);

// ---------------------------------------------------------------- checks and strings
// The entry of every registry service: true when the call ends at once with
// *status: called above PASSIVE_LEVEL (a violation; when captured,
// STATUS_INVALID_DEVICE_STATE), or failed by the fault plan (the plan's
// status, or when it names none STATUS_INSUFFICIENT_RESOURCES).
bool Refused(const char* service, const void* caller, NTSTATUS* status);
// The key RelativeTo and Path name: a handle's key (with the access needed),
// or a path's, opened with mode.
NTSTATUS TargetKey(ULONG relativeTo, PCWSTR path, ACCESS_MASK needed, OpenMode mode, KeyPtr* key);
// A copy of text in a pool buffer the caller frees with RtlFreeUnicodeString.
NTSTATUS AllocateUnicodeString(PUNICODE_STRING string, std::u16string_view text);
size_t WideLength(PCWSTR text);  // characters before the terminator; 0 for null

// ---------------------------------------------------------------- device nodes (registry lock held)
// A node's property as IoGetDeviceProperty returns it; false when not set.
bool DevNodePropertyLocked(const DevNode* node, DEVICE_REGISTRY_PROPERTY property, Value* value);
// The instance key's value behind a property, or null for one kept in the node.
const char16_t* EnumValueName(DEVICE_REGISTRY_PROPERTY property);

void EnsureLeakReporters();  // registers the registry's reporters once

}  // namespace host::reg
