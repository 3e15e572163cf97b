// The application's handle table: files, events, threads and registry keys,
// apart from the kernel's handle table. Values are multiples of four and are
// never reused, so a stale handle is refused rather than taken for another.
#include "host/core/lean_lock.h"
#include "host/user/host_user.h"
#include "host/user/win32.h"

#include <map>
#include <mutex>

namespace host {

namespace {

constexpr ULONG_PTR kFirstHandle = 0x1000;
constexpr ULONG_PTR kHandleStep = 4;

struct HandleTable {
    // Objects are closed and destroyed outside it; only the object registry's
    // lock is taken inside it (a file's reference, ReferenceFile).
    LeanLock mutex;
    std::map<HANDLE, std::shared_ptr<user::UserObject>> objects;
    ULONG_PTR next = kFirstHandle;
};

HandleTable& Table()
{
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

namespace user {

HANDLE InsertHandle(std::shared_ptr<UserObject> object)
{
    HandleTable& table = Table();
    std::lock_guard<LeanLock> guard(table.mutex);
    auto handle = reinterpret_cast<HANDLE>(table.next);
    table.next += kHandleStep;
    table.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<UserObject> LookUpHandle(HANDLE handle)
{
    HandleTable& table = Table();
    std::lock_guard<LeanLock> guard(table.mutex);
    auto it = table.objects.find(handle);
    return it == table.objects.end() ? nullptr : it->second;
}

std::shared_ptr<UserObject> TakeHandle(HANDLE handle)
{
    HandleTable& table = Table();
    std::lock_guard<LeanLock> guard(table.mutex);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) {
        return nullptr;
    }
    std::shared_ptr<UserObject> object = std::move(it->second);
    table.objects.erase(it);
    return object;
}

std::shared_ptr<UserFile> ReferenceFile(HANDLE handle)
{
    HandleTable& table = Table();
    std::lock_guard<LeanLock> guard(table.mutex);
    auto it = table.objects.find(handle);
    auto file = it == table.objects.end() ? nullptr : std::dynamic_pointer_cast<UserFile>(it->second);
    // Under the table's lock, so that a close cannot release the file object first.
    if (file) {
        ObfReferenceObject(file->file);
    }
    return file;
}

int FailWithStatus(NTSTATUS status)
{
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
}

int FailWithError(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

}  // namespace user

size_t OpenUserHandleCount()
{
    HandleTable& table = Table();
    std::lock_guard<LeanLock> guard(table.mutex);
    return table.objects.size();
}

}  // namespace host

BOOL CloseHandle(HANDLE hObject)
{
    std::shared_ptr<host::user::UserObject> object = host::user::TakeHandle(hObject);
    if (!object) {
        return host::user::FailWithError(ERROR_INVALID_HANDLE);
    }
    object->Close();
    return TRUE;
}
