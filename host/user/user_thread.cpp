// Threads for applications. A thread that ends has the requests it issued
// cancelled, and its end waits for them to complete, as the I/O manager does
// at thread exit; only then is the thread object signalled.
#include "host/core/core.h"
#include "host/user/host_user.h"
#include "host/user/win32.h"

#include <atomic>
#include <string>

namespace host {

namespace {

struct UserThread : user::UserObject {
    PKTHREAD thread = nullptr;
    // Shared with the thread's body: the body must not hold the record, whose
    // destruction releases the thread object.
    std::shared_ptr<std::atomic<DWORD>> exitCode = std::make_shared<std::atomic<DWORD>>(STILL_ACTIVE);

    ~UserThread() override { ObfDereferenceObject(thread); }  // the handle's reference
    PVOID Waitable() override { return thread; }
};

std::atomic<DWORD> gNextThreadId{1};

}  // namespace

}  // namespace host

using namespace host::user;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize, LPTHREAD_START_ROUTINE lpStartAddress,
                    LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (lpStartAddress == nullptr) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwCreationFlags & CREATE_SUSPENDED) {
        FailWithError(ERROR_NOT_SUPPORTED);  // the host's threads cannot be suspended
        return nullptr;
    }
    const DWORD id = host::gNextThreadId.fetch_add(1);
    auto record = std::make_shared<host::UserThread>();
    record->thread = host::StartThread(host::ThreadKind::User, "user thread " + std::to_string(id),
                                       [exitCode = record->exitCode, lpStartAddress, lpParameter] {
                                           DWORD code = lpStartAddress(lpParameter);
                                           CancelThreadIo();
                                           exitCode->store(code);
                                       });
    if (lpThreadId != nullptr) {
        *lpThreadId = id;
    }
    return InsertHandle(std::move(record));
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    std::shared_ptr<host::UserThread> thread = LookUp<host::UserThread>(hThread);
    if (!thread) {
        return FailWithError(ERROR_INVALID_HANDLE);
    }
    *lpExitCode = thread->exitCode->load();
    return TRUE;
}
