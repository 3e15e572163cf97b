// DPCs, in two contexts. On the queuing thread's own processor: a DPC
// queued by a host thread runs on that thread as soon as its IRQL drops below
// DISPATCH_LEVEL (before KeInsertQueueDpc returns when queued at PASSIVE or
// APC level, at the release of the spin lock or KeLowerIrql, at the end of
// the DPC that queued it), each thread keeping its own list. On another
// processor: one queue served in order by two or more DPC threads; timer DPCs
// go there (the clock interrupt's processor), and so does a seeded share of
// the others (ZORV_DPC=local or other fixes the choice), so that both
// contexts stay tested. A queued DPC has DpcData set; it is cleared before
// its routine runs, so the routine may queue it again and the other context
// may run that second call while the first is still running, as on a
// multiprocessor. KeFlushQueuedDpcs waits until every DPC queued before the
// call has run or been removed.
#include "host/sched/sched.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

namespace host {
namespace {

constexpr UCHAR kDpcObject = 0x13;
constexpr UCHAR kMediumImportance = 1;

// Guarded by the dispatcher lock.
struct DpcQueue {
    DpcQueue()
    {
        KeInitializeEvent(&work, SynchronizationEvent, FALSE);
        KeInitializeEvent(&progress, NotificationEvent, FALSE);
    }
    DpcList queue;    // for the DPC threads
    KEVENT work;      // a DPC was queued
    KEVENT progress;  // a DPC ran or was removed
    uint64_t inserted = 0;
    FlatMap<PKDPC, uint64_t> sequenceOf;  // queued DPCs
    // Sequence numbers of the DPCs running now: a few (one per thread at
    // most, and the DPCs a running one interrupts), so a flat list whose
    // room stays.
    std::vector<uint64_t> running;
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

DpcPlacement PlacementFromEnvironment()
{
    const char* text = getenv("ZORV_DPC");
    if (text != nullptr && strcmp(text, "local") == 0) {
        return DpcPlacement::Local;
    }
    if (text != nullptr && strcmp(text, "other") == 0) {
        return DpcPlacement::Other;
    }
    return DpcPlacement::Seeded;
}

std::atomic<DpcPlacement>& Placement()
{
    static std::atomic<DpcPlacement> placement{PlacementFromEnvironment()};
    return placement;
}

// Whether a DPC queued by a known thread runs on that thread's processor.
bool RunsLocally()
{
    switch (Placement().load(std::memory_order_relaxed)) {
    case DpcPlacement::Local: return true;
    case DpcPlacement::Other: return false;
    case DpcPlacement::Seeded: break;
    }
    return Random() % 4 != 0;  // one in four on the other processor
}

bool FlushedLocked(uint64_t target)
{
    DpcQueue& q = Queue();
    for (const auto& [dpc, sequence] : q.sequenceOf) {  // queued anywhere
        if (sequence <= target) {
            return false;
        }
    }
    return std::all_of(q.running.begin(), q.running.end(), [&](uint64_t sequence) { return sequence > target; });
}

bool QueueDpcLocked(PKDPC dpc, PVOID argument1, PVOID argument2, DpcList* list)
{
    if (dpc->DpcData != nullptr) {
        return false;
    }
    DpcQueue& q = Queue();
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = list;
    InsertTailList(&list->head, &dpc->DpcListEntry);
    list->count.fetch_add(1, std::memory_order_relaxed);
    q.sequenceOf.Put(dpc, ++q.inserted);
    NoteDpcQueuedLocked(dpc);
    return true;
}

// Takes the head of the list and runs its routine at DISPATCH_LEVEL on the
// calling thread, the dispatcher lock released around the call.
void RunHeadLocked(DispatcherLock& lock, HostThread* thread, DpcList* list)
{
    DpcQueue& q = Queue();
    auto* dpc = CONTAINING_RECORD(RemoveHeadList(&list->head), KDPC, DpcListEntry);
    list->count.fetch_sub(1, std::memory_order_relaxed);
    dpc->DpcData = nullptr;
    const auto queued = q.sequenceOf.find(dpc);
    const uint64_t sequence = queued->second;
    q.sequenceOf.Drop(queued);
    q.running.push_back(sequence);
    const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    const size_t held = thread->held.size();
    const DpcWatchdogRun watchdog(dpc, reinterpret_cast<const void*>(routine));
    lock.Unlock();
    routine(dpc, context, argument1, argument2);  // the DPC may be gone now
    CheckRoutineReturn("DPC routine", reinterpret_cast<const void*>(routine), DISPATCH_LEVEL, held);
    lock.Relock();
    auto running = std::find(q.running.begin(), q.running.end(), sequence);  // sequences are unique
    *running = q.running.back();
    q.running.pop_back();
    ProgressLocked();
}

// Runs what the thread queued for itself, and what those DPCs queue, until
// its list is empty.
void RunLocalLocked(DispatcherLock& lock, HostThread* thread)
{
    while (!IsListEmpty(&thread->localDpcs.head)) {
        RunHeadLocked(lock, thread, &thread->localDpcs);
    }
}

void DpcThreadMain()
{
    HostThread* thread = CurrentThread();
    DpcQueue& q = Queue();
    DispatcherLock lock;
    for (;;) {
        if (IsListEmpty(&q.queue.head)) {
            thread->SetIrql(PASSIVE_LEVEL);
            WaitLocked(lock, &q.work.Header, kNoDeadline, nullptr, "a DPC to run (idle)");
            thread->SetIrql(DISPATCH_LEVEL);
            continue;
        }
        RunHeadLocked(lock, thread, &q.queue);
        RunLocalLocked(lock, thread);  // at the end of the running DPC, on this processor
    }
}

std::string ReportDpcs()
{
    DispatcherLock lock;
    std::string out;
    char text[64];
    DpcQueue& q = Queue();
    std::set<std::pair<uint64_t, PKDPC>> queued;  // in queuing order, on any thread's list
    for (const auto& [dpc, sequence] : q.sequenceOf) {
        queued.insert({sequence, dpc});
    }
    for (const auto& [sequence, dpc] : queued) {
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
    DpcQueue& q = Queue();
    if (!QueueDpcLocked(dpc, argument1, argument2, &q.queue)) {
        return false;
    }
    q.work.Header.SignalState = 1;
    SignalObjectLocked(&q.work.Header);
    return true;
}

void RunLocalDpcs(HostThread* thread)
{
    if (thread->runningLocalDpcs) {
        return;  // a DPC of this list lowers its IRQL: the running loop takes the rest
    }
    thread->runningLocalDpcs = true;
    const KIRQL irql = thread->irql;
    thread->SetIrql(DISPATCH_LEVEL);
    {
        DispatcherLock lock;
        RunLocalLocked(lock, thread);
    }
    thread->SetIrql(irql);
    thread->runningLocalDpcs = false;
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

void SetDpcPlacement(DpcPlacement placement)
{
    Placement().store(placement);
}

DpcPlacement GetDpcPlacement()
{
    return Placement().load();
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
    HostThread* thread = CurrentThread();
    if (thread == nullptr || thread->kind == ThreadKind::Clock || !RunsLocally()) {
        bool inserted;
        {
            DispatcherLock lock;
            inserted = InsertDpcLocked(Dpc, SystemArgument1, SystemArgument2);
        }
        SwitchPoint();  // the other processor may take it at once
        return inserted;
    }
    {
        DispatcherLock lock;
        if (!QueueDpcLocked(Dpc, SystemArgument1, SystemArgument2, &thread->localDpcs)) {
            return FALSE;
        }
    }
    SwitchPoint();
    if (thread->irql < DISPATCH_LEVEL) {
        RunLocalDpcs(thread);
    }
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    DispatcherLock lock;
    if (Dpc->DpcData == nullptr) {
        return FALSE;
    }
    static_cast<DpcList*>(Dpc->DpcData)->count.fetch_sub(1, std::memory_order_relaxed);
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = nullptr;
    Queue().sequenceOf.Drop(Dpc);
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
