// One handle table for every kernel handle (thread handles, registry key
// handles). Handles look like the platform's kernel handles (the high bit
// set, multiples of four); ZwClose closes any of them through its onClose.
#include "host/sched/sched.h"

#include <map>

namespace host {
namespace {

constexpr uint64_t kKernelHandleBase = 0xFFFFFFFF80000000ull;
constexpr uint64_t kHandleStride = 4;

struct HandleRecord {
    HandleKind kind;
    void* object;
    std::function<void()> onClose;
};

struct HandleTable {
    std::mutex mutex;
    std::map<HANDLE, HandleRecord> handles;
    uint64_t next = 1;
};

HandleTable& Table()
{
    static auto* table = new HandleTable;
    return *table;
}

}  // namespace

HANDLE CreateHandle(HandleKind kind, void* object, std::function<void()> onClose)
{
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto handle = reinterpret_cast<HANDLE>(kKernelHandleBase + kHandleStride * table.next++);
    table.handles.emplace(handle, HandleRecord{kind, object, std::move(onClose)});
    return handle;
}

void* HandleObject(HANDLE handle, HandleKind kind)
{
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.handles.find(handle);
    return it != table.handles.end() && it->second.kind == kind ? it->second.object : nullptr;
}

bool CloseHandle(HANDLE handle)
{
    std::function<void()> onClose;
    {
        auto& table = Table();
        std::lock_guard<std::mutex> guard(table.mutex);
        auto it = table.handles.find(handle);
        if (it == table.handles.end()) {
            return false;
        }
        onClose = std::move(it->second.onClose);
        table.handles.erase(it);
    }
    if (onClose) {
        onClose();
    }
    return true;
}

void* ReferenceHandleObject(HANDLE handle, HandleKind kind, NTSTATUS* status)
{
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    auto it = table.handles.find(handle);
    if (it == table.handles.end()) {
        *status = STATUS_INVALID_HANDLE;
        return nullptr;
    }
    if (it->second.kind != kind) {
        *status = STATUS_OBJECT_TYPE_MISMATCH;
        return nullptr;
    }
    // Under the table lock, so that a concurrent close cannot free it first.
    ObfReferenceObject(it->second.object);
    *status = STATUS_SUCCESS;
    return it->second.object;
}

std::string DescribeOpenHandles(HandleKind kind)
{
    auto& table = Table();
    std::lock_guard<std::mutex> guard(table.mutex);
    std::string out;
    char text[64];
    for (const auto& [handle, record] : table.handles) {
        if (record.kind == kind) {
            snprintf(text, sizeof text, "%shandle %p", out.empty() ? "" : ", ", handle);
            out += text;
        }
    }
    return out;
}

}  // namespace host

NTSTATUS ZwClose(HANDLE Handle)
{
    host::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwClose", __builtin_return_address(0));
    return host::CloseHandle(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    host::CheckIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle", __builtin_return_address(0));
    NTSTATUS status = STATUS_INVALID_HANDLE;
    if (host::ShouldFail("ObReferenceObjectByHandle", &status)) {
        return status;
    }
    void* object = host::ReferenceHandleObject(Handle, host::HandleKind::Thread, &status);
    if (object != nullptr) {
        *Object = object;
    }
    return status;
}

NTSTATUS ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    const void* caller = __builtin_return_address(0);
    host::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwWaitForSingleObject", caller);
    NTSTATUS status;
    void* object = host::ReferenceHandleObject(Handle, host::HandleKind::Thread, &status);
    if (object == nullptr) {
        return status;
    }
    status = host::WaitForObject(object, Timeout, caller);
    ObfDereferenceObject(object);
    return status;
}
