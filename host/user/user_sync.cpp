// Events, waits, sleeping and the tick count for applications. Every wait is
// a dispatcher wait, so the virtual clock counts a waiting application as
// blocked; time is the host's clock.
#include "host/user/host_user.h"
#include "host/user/win32.h"

namespace host {

namespace {

constexpr LONGLONG kHundredNanosecondsPerMillisecond = 10000;

struct UserEvent : user::UserObject {
    KEVENT event;
    PVOID Waitable() override { return &event; }
};

LARGE_INTEGER RelativeMilliseconds(DWORD milliseconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * kHundredNanosecondsPerMillisecond;
    return interval;
}

}  // namespace

namespace user {

std::shared_ptr<UserObject> LookUpEvent(HANDLE handle)
{
    return LookUp<UserEvent>(handle);
}

}  // namespace user

}  // namespace host

using namespace host::user;

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    if (lpName != nullptr) {
        FailWithError(ERROR_NOT_SUPPORTED);  // named events are not part of the host
        return nullptr;
    }
    auto event = std::make_shared<host::UserEvent>();
    KeInitializeEvent(&event->event, bManualReset ? NotificationEvent : SynchronizationEvent,
                      bInitialState ? TRUE : FALSE);
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::move(event));
}

BOOL SetEvent(HANDLE hEvent)
{
    std::shared_ptr<host::UserEvent> event = LookUp<host::UserEvent>(hEvent);
    if (!event) {
        return FailWithError(ERROR_INVALID_HANDLE);
    }
    KeSetEvent(&event->event, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent)
{
    std::shared_ptr<host::UserEvent> event = LookUp<host::UserEvent>(hEvent);
    if (!event) {
        return FailWithError(ERROR_INVALID_HANDLE);
    }
    KeClearEvent(&event->event);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    // The object stays referenced for the wait, even when its handle closes meanwhile.
    std::shared_ptr<UserObject> object = LookUpHandle(hHandle);
    PVOID waitable = object ? object->Waitable() : nullptr;
    if (waitable == nullptr) {
        FailWithError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    LARGE_INTEGER timeout = host::RelativeMilliseconds(dwMilliseconds);
    NTSTATUS status =
        KeWaitForSingleObject(waitable, UserRequest, UserMode, FALSE, dwMilliseconds == INFINITE ? nullptr : &timeout);
    switch (status) {
    case STATUS_SUCCESS: return WAIT_OBJECT_0;
    case STATUS_TIMEOUT: return WAIT_TIMEOUT;
    default: FailWithStatus(status); return WAIT_FAILED;
    }
}

void Sleep(DWORD dwMilliseconds)
{
    LARGE_INTEGER interval = host::RelativeMilliseconds(dwMilliseconds);
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

DWORD GetTickCount(void)
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    const auto hundredNanoseconds = static_cast<ULONGLONG>(ticks.QuadPart) * KeQueryTimeIncrement();
    return static_cast<DWORD>(hundredNanoseconds / host::kHundredNanosecondsPerMillisecond);
}
