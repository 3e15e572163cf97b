// Events and mutexes (checked and changed under the dispatcher lock). Their state is the DISPATCHER_HEADER's, changed under
// the dispatcher lock; setting an event satisfies its waiters in arrival
// order (a notification event all of them, a synchronization event one).
// A mutex is owned by one thread, recursively; releasing the last level
// hands it to its first waiter.
#include "host/sched/sched.h"

namespace host {
namespace {

void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state, UCHAR sizeInLongs)
{
    header->Type = type;
    header->Signalling = 0;
    header->Size = sizeInLongs;
    header->Reserved1 = 0;
    header->SignalState = state;
    InitializeListHead(&header->WaitListHead);
}

void RequireInitialised(const DISPATCHER_HEADER* header, UCHAR typeA, UCHAR typeB, const char* service,
                        const void* caller)
{
    if (header->WaitListHead.Flink == nullptr || (header->Type != typeA && header->Type != typeB)) {
        Violation("object not initialised", caller, "%s on %p, which was not initialised as a %s", service,
                  (const void*)header, DispatcherTypeName(typeA));
    }
}

void RequireEvent(PRKEVENT event, const char* service, const void* caller)
{
    RequireInitialised(&event->Header, kEventNotificationObject, kEventSynchronizationObject, service, caller);
}

}  // namespace
}  // namespace host

using namespace host;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    InitializeHeader(&Event->Header, Type == NotificationEvent ? kEventNotificationObject : kEventSynchronizationObject,
                     State ? 1 : 0, sizeof(KEVENT) / sizeof(LONG));
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    const void* caller = __builtin_return_address(0);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent", caller);
    SwitchPoint(Event);  // the caller may be preempted before the signal, too
    LONG previous;
    {
        DispatcherLock lock;
        RequireEvent(Event, "KeSetEvent", caller);
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
        SignalObjectLocked(&Event->Header);
    }
    SwitchPoint();  // a woken waiter may run at once
    return previous;
}

VOID KeClearEvent(PRKEVENT Event)
{
    DispatcherLock lock;
    RequireEvent(Event, "KeClearEvent", __builtin_return_address(0));
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event)
{
    const void* caller = __builtin_return_address(0);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent", caller);
    DispatcherLock lock;
    RequireEvent(Event, "KeResetEvent", caller);
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    DispatcherLock lock;
    RequireEvent(Event, "KeReadStateEvent", __builtin_return_address(0));
    return Event->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    ForgetLocksIn(Mutex, sizeof(*Mutex));
    InitializeHeader(&Mutex->Header, kMutantObject, 1, sizeof(KMUTANT) / sizeof(LONG));
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    const void* caller = __builtin_return_address(0);
    HostThread* thread = RequireThread(caller);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex", caller);
    DispatcherLock lock;
    RequireInitialised(&Mutex->Header, kMutantObject, kMutantObject, "KeReleaseMutex", caller);
    const LONG previous = Mutex->Header.SignalState;
    if (Mutex->OwnerThread != thread) {
        const PKTHREAD owner = Mutex->OwnerThread;
        CheckOrCapture("mutex released by a non-owner", caller, "KeReleaseMutex on mutex %p owned by %s", (void*)Mutex,
                       owner != nullptr ? ("'" + FromKthread(owner)->name + "'").c_str() : "nobody");
        return previous;
    }
    if (++Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        PopHeldLock(thread, Mutex);
        SignalObjectLocked(&Mutex->Header);
    }
    lock.Unlock();
    SwitchPoint();  // the new owner may run at once
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    DispatcherLock lock;
    RequireInitialised(&Mutex->Header, kMutantObject, kMutantObject, "KeReadStateMutex", __builtin_return_address(0));
    return Mutex->Header.SignalState;
}
