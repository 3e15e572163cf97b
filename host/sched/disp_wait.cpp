// Waiting on dispatcher objects. A wait is satisfied at once when the object
// is signalled for the waiter; otherwise the waiter's wait block joins the
// object's wait list and the thread blocks until a signal satisfies it or its
// deadline passes.
#include "host/sched/sched.h"

#include <cinttypes>

namespace host {
namespace {

// Whether the object is signalled for this thread; consumes what a satisfied
// wait consumes (a synchronization event or timer resets, a mutex is owned).
bool TrySatisfyLocked(DISPATCHER_HEADER* object, HostThread* thread)
{
    switch (object->Type) {
    case kEventNotificationObject:
    case kTimerNotificationObject:
    case kThreadObject: return object->SignalState > 0;
    case kEventSynchronizationObject:
    case kTimerSynchronizationObject:
        if (object->SignalState > 0) {
            object->SignalState = 0;
            return true;
        }
        return false;
    case kMutantObject: {
        // SignalState 1: free; 0: owned once; below: owned recursively.
        auto* mutex = CONTAINING_RECORD(object, KMUTANT, Header);
        if (object->SignalState > 0) {
            object->SignalState = 0;
            mutex->OwnerThread = thread;
            thread->mutexAcquiredFirst = true;
            return true;
        }
        if (mutex->OwnerThread == thread) {
            object->SignalState--;
            return true;
        }
        return false;
    }
    }
    return false;
}

bool IsDispatcherType(UCHAR type)
{
    switch (type) {
    case kEventNotificationObject:
    case kEventSynchronizationObject:
    case kMutantObject:
    case kThreadObject:
    case kTimerNotificationObject:
    case kTimerSynchronizationObject: return true;
    }
    return false;
}

}  // namespace

const char* DispatcherTypeName(UCHAR type)
{
    switch (type) {
    case kEventNotificationObject: return "notification event";
    case kEventSynchronizationObject: return "synchronization event";
    case kMutantObject: return "mutex";
    case kThreadObject: return "thread";
    case kTimerNotificationObject: return "notification timer";
    case kTimerSynchronizationObject: return "synchronization timer";
    }
    return "unknown object";
}

void SignalObjectLocked(DISPATCHER_HEADER* object)
{
    LIST_ENTRY* head = &object->WaitListHead;
    for (LIST_ENTRY* entry = head->Flink; entry != head && object->SignalState > 0;) {
        LIST_ENTRY* next = entry->Flink;
        HostThread* waiter = CONTAINING_RECORD(entry, WaitBlock, entry)->thread;
        if (TrySatisfyLocked(object, waiter)) {
            WakeLocked(waiter, STATUS_SUCCESS);
        }
        entry = next;
    }
}

NTSTATUS WaitLocked(DispatcherLock& lock, DISPATCHER_HEADER* object, int64_t deadline, const void* caller,
                    const char* what, NTSTATUS expiryResult)
{
    HostThread* thread = CurrentThread();
    thread->mutexAcquiredFirst = false;
    if (object != nullptr && TrySatisfyLocked(object, thread)) {
        return STATUS_SUCCESS;
    }
    if (deadline <= Now()) {
        return expiryResult;
    }
    WaitBlock block{{nullptr, nullptr}, thread};
    if (object != nullptr) {
        InsertTailList(&object->WaitListHead, &block.entry);
        thread->waitBlock = &block;
    }
    thread->waitObject = object;
    thread->deadline = deadline;
    thread->waitCaller = caller;
    thread->waitWhat = what;
    thread->expiryResult = expiryResult;
    return BlockLocked(lock, thread);
}

std::string DescribeWaitLocked(const HostThread* thread)
{
    char text[256];
    const DISPATCHER_HEADER* object = thread->waitObject;
    if (thread->waitWhat != nullptr) {
        snprintf(text, sizeof text, "%s", thread->waitWhat);
    } else if (object == nullptr) {
        snprintf(text, sizeof text, "the end of a delay");
    } else if (object->Type == kMutantObject) {
        auto* owner = CONTAINING_RECORD(object, KMUTANT, Header)->OwnerThread;
        snprintf(text, sizeof text, "mutex %p owned by '%s'", (const void*)object,
                 owner != nullptr ? FromKthread(owner)->name.c_str() : "nobody");
    } else if (object->Type == kThreadObject) {
        snprintf(text, sizeof text, "the end of thread '%s'",
                 static_cast<const HostThread*>(reinterpret_cast<const _KTHREAD*>(object))->name.c_str());
    } else {
        snprintf(text, sizeof text, "%s %p", DispatcherTypeName(object->Type), (const void*)object);
    }
    std::string out = text;
    if (thread->waitCaller != nullptr) {
        out += " in " + SymbolName(thread->waitCaller);
    }
    if (thread->deadline == kNoDeadline) {
        out += ", no time-out";
    } else {
        snprintf(text, sizeof text, ", until %.4f ms (now %.4f ms)", thread->deadline / 1e4, Now() / 1e4);
        out += text;
    }
    return out;
}

NTSTATUS WaitForObject(PVOID object, PLARGE_INTEGER timeout, const void* caller)
{
    HostThread* thread = RequireThread(caller);
    auto* header = static_cast<DISPATCHER_HEADER*>(object);
    const KIRQL irql = thread->irql;
    SwitchPoint(object);
    const int64_t deadline = timeout == nullptr ? kNoDeadline : DeadlineFromDueTime(timeout->QuadPart);
    DispatcherLock lock;
    if (header == nullptr || !IsDispatcherType(header->Type) || header->WaitListHead.Flink == nullptr) {
        Violation("wait on a non-dispatcher object", caller,
                  "KeWaitForSingleObject on %p, which is no initialised event, mutex, timer or thread", object);
    }
    if (irql > DISPATCH_LEVEL) {
        Violation("wait above DISPATCH_LEVEL", caller, "KeWaitForSingleObject at IRQL %d", irql);
    }
    const bool isMutex = header->Type == kMutantObject;
    if (irql == DISPATCH_LEVEL && isMutex) {
        Violation("mutex at DISPATCH_LEVEL", caller, "KeWaitForSingleObject on mutex %p at DISPATCH_LEVEL", object);
    }
    if (irql == DISPATCH_LEVEL && (timeout == nullptr || timeout->QuadPart != 0)) {
        Violation("wait at DISPATCH_LEVEL", caller, "KeWaitForSingleObject on %s %p at DISPATCH_LEVEL with %s",
                  DispatcherTypeName(header->Type), object, timeout == nullptr ? "no time-out" : "a non-zero time-out");
    }
    const bool mayBlock = timeout == nullptr || timeout->QuadPart != 0;
    if (isMutex && mayBlock && CONTAINING_RECORD(header, KMUTANT, Header)->OwnerThread != thread) {
        CheckLockOrder(thread, object, "mutex", caller);
    }
    const NTSTATUS status = WaitLocked(lock, header, deadline, caller);
    if (status == STATUS_SUCCESS && isMutex && thread->mutexAcquiredFirst) {
        PushHeldLock(thread, object, "mutex", caller);
    }
    return status;
}

}  // namespace host

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    return host::WaitForObject(Object, Timeout, __builtin_return_address(0));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    const void* caller = __builtin_return_address(0);
    host::HostThread* thread = host::RequireThread(caller);
    if (Interval == nullptr) {
        host::Violation("delay without an interval", caller, "KeDelayExecutionThread with a null interval");
    }
    if (thread->irql > APC_LEVEL) {
        host::Violation("wait at DISPATCH_LEVEL", caller, "KeDelayExecutionThread at IRQL %d", thread->irql.load());
    }
    host::SwitchPoint();
    const int64_t deadline = host::DeadlineFromDueTime(Interval->QuadPart);
    host::DispatcherLock lock;
    return host::WaitLocked(lock, nullptr, deadline, caller, nullptr, STATUS_SUCCESS);
}
