// DPCs. One queue, served in order by two or more DPC threads at
// DISPATCH_LEVEL. A queued DPC has DpcData set; it is cleared before its
// routine runs, so the routine may queue it again and the other DPC thread
// may run that second call while the first is still running, as on a
// multiprocessor. KeFlushQueuedDpcs waits until every DPC queued before the
// call has run or been removed.
#include "host/sched.h"

#include <set>
#include <unordered_map>

namespace host {
namespace {

constexpr UCHAR kDpcObject = 0x13;
constexpr UCHAR kMediumImportance = 1;

// Guarded by the dispatcher lock.
struct DpcQueue {
    DpcQueue()
    {
        InitializeListHead(&queue);
        KeInitializeEvent(&work, SynchronizationEvent, FALSE);
        KeInitializeEvent(&progress, NotificationEvent, FALSE);
    }
    LIST_ENTRY queue;
    KEVENT work;      // a DPC was queued
    KEVENT progress;  // a DPC ran or was removed
    uint64_t inserted = 0;
    std::unordered_map<PKDPC, uint64_t> sequenceOf;  // queued DPCs
    std::multiset<uint64_t> running;                 // sequence numbers of DPCs running now
};

DpcQueue& Queue()
{
    static auto* queue = new DpcQueue;
    return *queue;
}

void ProgressLocked()
{
    Queue().progress.Header.SignalState = 1;
    SignalObjectLocked(&Queue().progress.Header);
}

bool FlushedLocked(uint64_t target)
{
    DpcQueue& q = Queue();
    if (!IsListEmpty(&q.queue)) {
        auto* head = CONTAINING_RECORD(q.queue.Flink, KDPC, DpcListEntry);
        if (q.sequenceOf.at(head) <= target) {
            return false;
        }
    }
    return q.running.empty() || *q.running.begin() > target;
}

void DpcThreadMain()
{
    HostThread* thread = CurrentThread();
    DpcQueue& q = Queue();
    DispatcherLock lock;
    for (;;) {
        if (IsListEmpty(&q.queue)) {
            thread->irql = PASSIVE_LEVEL;
            WaitLocked(lock, &q.work.Header, kNoDeadline, nullptr, "a DPC to run (idle)");
            thread->irql = DISPATCH_LEVEL;
            continue;
        }
        auto* dpc = CONTAINING_RECORD(RemoveHeadList(&q.queue), KDPC, DpcListEntry);
        dpc->DpcData = nullptr;
        const uint64_t sequence = q.sequenceOf.at(dpc);
        q.sequenceOf.erase(dpc);
        auto running = q.running.insert(sequence);
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        const DpcWatchdogRun watchdog(dpc, reinterpret_cast<const void*>(routine));
        lock.Unlock();
        routine(dpc, context, argument1, argument2);  // the DPC may be gone now
        CheckRoutineReturn("DPC routine", reinterpret_cast<const void*>(routine), DISPATCH_LEVEL);
        lock.Relock();
        q.running.erase(running);
        ProgressLocked();
    }
}

std::string ReportDpcs()
{
    DispatcherLock lock;
    std::string out;
    char text[64];
    DpcQueue& q = Queue();
    for (LIST_ENTRY* entry = q.queue.Flink; entry != &q.queue; entry = entry->Flink) {
        auto* dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
        snprintf(text, sizeof text, "\n  DPC %p queued, routine ", (void*)dpc);
        out += text + SymbolName(reinterpret_cast<const void*>(dpc->DeferredRoutine));
    }
    if (!q.running.empty()) {
        snprintf(text, sizeof text, "\n  %zu DPCs running", q.running.size());
        out += text;
    }
    return out;
}

}  // namespace

bool InsertDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2)
{
    if (dpc->DpcData != nullptr) {
        return false;
    }
    DpcQueue& q = Queue();
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = &q;
    InsertTailList(&q.queue, &dpc->DpcListEntry);
    q.sequenceOf[dpc] = ++q.inserted;
    NoteDpcQueuedLocked(dpc);
    q.work.Header.SignalState = 1;
    SignalObjectLocked(&q.work.Header);
    return true;
}

const void* QueuedDpcInLocked(const void* begin, size_t length)
{
    for (const auto& [dpc, sequence] : Queue().sequenceOf) {
        auto* at = reinterpret_cast<const char*>(dpc);
        if (at >= static_cast<const char*>(begin) && at < static_cast<const char*>(begin) + length) {
            return dpc;
        }
    }
    return nullptr;
}

void CheckNothingQueuedIn(const void* begin, size_t length, const void* caller)
{
    DispatcherLock lock;
    if (const void* timer = QueuedTimerInLocked(begin, length)) {
        Violation("queued timer freed", caller, "pool block %p is freed with timer %p still queued in it", begin,
                  timer);
    }
    if (const void* dpc = QueuedDpcInLocked(begin, length)) {
        Violation("queued DPC freed", caller, "pool block %p is freed with DPC %p still queued in it", begin, dpc);
    }
}

void StartDpcThreads(unsigned count)
{
    StartServiceThreads(ThreadKind::Dpc, "DPC", count, DpcThreadMain);
}

void RegisterDpcLeakReporter()
{
    RegisterLeakReporter("DPCs", ReportDpcs);
}

}  // namespace host

using namespace host;

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = kDpcObject;
    Dpc->Importance = kMediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    const void* caller = __builtin_return_address(0);
    if (Dpc->Type != kDpcObject || Dpc->DeferredRoutine == nullptr) {
        Violation("object not initialised", caller, "KeInsertQueueDpc on %p, which is no initialised DPC", (void*)Dpc);
    }
    DispatcherLock lock;
    return InsertDpcLocked(Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    DispatcherLock lock;
    if (Dpc->DpcData == nullptr) {
        return FALSE;
    }
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = nullptr;
    Queue().sequenceOf.erase(Dpc);
    NoteDpcRemovedLocked(Dpc);
    ProgressLocked();
    return TRUE;
}

VOID KeFlushQueuedDpcs(void)
{
    const void* caller = __builtin_return_address(0);
    RequireThread(caller);
    CheckIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs", caller);
    DispatcherLock lock;
    const uint64_t target = Queue().inserted;
    while (!FlushedLocked(target)) {
        Queue().progress.Header.SignalState = 0;
        WaitLocked(lock, &Queue().progress.Header, kNoDeadline, caller, "queued DPCs to run (KeFlushQueuedDpcs)");
    }
}
