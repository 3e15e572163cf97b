// Work items. A queued item keeps its device object referenced until its
// routine has returned; the routine runs at PASSIVE_LEVEL on a worker thread.
// The item is no longer queued when its routine starts, so the routine may
// free it or queue it again. Freeing a queued item is a broken rule. Unload
// waits until no item is queued, running or still dropping its device
// reference, so that its leak check never sees that reference.
#include "host/sched/sched.h"

#include <set>

struct _IO_WORKITEM {
    LIST_ENTRY entry;
    PDEVICE_OBJECT device;
    PIO_WORKITEM_ROUTINE routine;
    PVOID context;
    bool queued;
    const void* allocatedBy;
};

namespace host {
namespace {

// Guarded by the dispatcher lock.
struct WorkQueue {
    WorkQueue()
    {
        InitializeListHead(&queue);
        KeInitializeEvent(&work, SynchronizationEvent, FALSE);
        KeInitializeEvent(&progress, NotificationEvent, FALSE);
    }
    LIST_ENTRY queue;
    KEVENT work;
    KEVENT progress;  // an item finished: its routine returned and its reference dropped
    std::set<PIO_WORKITEM> allocated;
    unsigned running = 0;   // routines running
    unsigned dropping = 0;  // routines returned whose device reference has not dropped yet
    std::function<void()> returnedHook;
};

WorkQueue& Queue()
{
    static auto* queue = new WorkQueue;
    return *queue;
}

void WorkerMain()
{
    WorkQueue& q = Queue();
    DispatcherLock lock;
    for (;;) {
        if (IsListEmpty(&q.queue)) {
            WaitLocked(lock, &q.work.Header, kNoDeadline, nullptr, "a work item to run (idle)");
            continue;
        }
        auto* item = CONTAINING_RECORD(RemoveHeadList(&q.queue), _IO_WORKITEM, entry);
        item->queued = false;
        const PDEVICE_OBJECT device = item->device;
        const PIO_WORKITEM_ROUTINE routine = item->routine;
        PVOID context = item->context;
        q.running++;
        const std::function<void()> returnedHook = q.returnedHook;
        lock.Unlock();
        routine(device, context);  // may free the item
        CheckRoutineReturn("work item routine", reinterpret_cast<const void*>(routine), PASSIVE_LEVEL);
        lock.Relock();
        q.running--;
        q.dropping++;
        // Outside the dispatcher lock: the last reference may free the device.
        lock.Unlock();
        if (returnedHook) {
            returnedHook();
        }
        ObfDereferenceObject(device);
        lock.Relock();
        q.dropping--;
        q.progress.Header.SignalState = 1;
        SignalObjectLocked(&q.progress.Header);
    }
}

std::string ReportWorkItems()
{
    DispatcherLock lock;
    std::string out;
    char text[96];
    for (PIO_WORKITEM item : Queue().allocated) {
        snprintf(text, sizeof text, "\n  work item %p%s, allocated in ", (void*)item, item->queued ? " (queued)" : "");
        out += text + SymbolName(item->allocatedBy);
    }
    if (Queue().running != 0) {
        snprintf(text, sizeof text, "\n  %u work item routines running", Queue().running);
        out += text;
    }
    return out;
}

// Under the dispatcher lock: whether the item is one IoAllocateWorkItem gave out.
bool RequireAllocatedLocked(PIO_WORKITEM item, const char* service, const void* caller)
{
    if (Queue().allocated.count(item)) {
        return true;
    }
    return CheckOrCapture("unknown work item", caller, "%s on %p, which is no allocated work item (freed?)", service,
                          (void*)item);
}

}  // namespace

bool WaitForWorkItems()
{
    const void* caller = __builtin_return_address(0);
    WorkQueue& q = Queue();
    DispatcherLock lock;
    bool waited = false;
    while (!IsListEmpty(&q.queue) || q.running != 0 || q.dropping != 0) {
        waited = true;
        q.progress.Header.SignalState = 0;
        WaitLocked(lock, &q.progress.Header, kNoDeadline, caller, "work items to finish");
    }
    return waited;
}

void SetWorkItemReturnedHook(std::function<void()> hook)
{
    DispatcherLock lock;
    Queue().returnedHook = std::move(hook);
}

void StartWorkerThreads(unsigned count)
{
    StartServiceThreads(ThreadKind::Worker, "worker", count, WorkerMain);
}

void RegisterWorkItemLeakReporter()
{
    RegisterLeakReporter("work items", ReportWorkItems);
}

}  // namespace host

using namespace host;

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    const void* caller = __builtin_return_address(0);
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem", caller);
    if (!IsRegisteredObject(DeviceObject, ObjectType::Device)) {
        Violation("not a device object", caller, "IoAllocateWorkItem for %p, which is no device object",
                  (void*)DeviceObject);
    }
    if (ShouldFail("IoAllocateWorkItem")) {
        return nullptr;
    }
    auto* item = new _IO_WORKITEM{{nullptr, nullptr}, DeviceObject, nullptr, nullptr, false, caller};
    DispatcherLock lock;
    Queue().allocated.insert(item);
    return item;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    const void* caller = __builtin_return_address(0);
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem", caller);
    DispatcherLock lock;
    if (!RequireAllocatedLocked(IoWorkItem, "IoQueueWorkItem", caller)) {
        return;
    }
    if (IoWorkItem->queued) {
        Violation("work item queued twice", caller, "work item %p is queued again before its routine ran",
                  (void*)IoWorkItem);
    }
    ObfReferenceObject(IoWorkItem->device);
    IoWorkItem->routine = WorkerRoutine;
    IoWorkItem->context = Context;
    IoWorkItem->queued = true;
    WorkQueue& q = Queue();
    InsertTailList(&q.queue, &IoWorkItem->entry);
    q.work.Header.SignalState = 1;
    SignalObjectLocked(&q.work.Header);
    lock.Unlock();
    SwitchPoint();  // a worker may take it at once
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    const void* caller = __builtin_return_address(0);
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem", caller);
    {
        DispatcherLock lock;
        if (!RequireAllocatedLocked(IoWorkItem, "IoFreeWorkItem", caller)) {
            return;
        }
        if (IoWorkItem->queued) {
            CheckOrCapture("queued work item freed", caller, "IoFreeWorkItem on work item %p, which is still queued",
                           (void*)IoWorkItem);
            return;
        }
        Queue().allocated.erase(IoWorkItem);
    }
    delete IoWorkItem;
}
