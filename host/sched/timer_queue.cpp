// Kernel timers. The queue is kept in due-time order (absolute host time,
// KTIMER.DueTime); setting a timer that is queued replaces its due time and
// reports that it was queued; cancelling takes it out of the queue but leaves
// a DPC it already queued alone. At expiry the timer is signalled (a
// synchronization timer releases one waiter), its DPC is queued, and a
// periodic timer goes back into the queue one period later. A timer expires
// at the clock tick at or after its due time, as the clock interrupt finds
// it; a precise timer (SetPreciseTimer) at its due time itself, as a
// device's own interrupt would.
#include "host/sched/sched.h"

#include <cinttypes>
#include <unordered_set>

namespace host {
namespace {

constexpr int64_t kHundredNsPerMs = 10000;

// Guarded by the dispatcher lock.
LIST_ENTRY& Queue()
{
    static LIST_ENTRY* queue = [] {
        auto* head = new LIST_ENTRY;
        InitializeListHead(head);
        return head;
    }();
    return *queue;
}

// Queued timers that expire at their due time itself. Guarded by the dispatcher lock.
std::unordered_set<const KTIMER*>& Precise()
{
    static auto* precise = new std::unordered_set<const KTIMER*>;
    return *precise;
}

bool IsQueued(const KTIMER* timer)
{
    return timer->TimerListEntry.Flink != nullptr;
}

// When the timer expires: its due time, or the tick at or after it.
int64_t ExpiryLocked(const KTIMER* timer)
{
    const int64_t due = timer->DueTime.QuadPart;
    return Precise().count(timer) != 0 ? due : RoundUpToTick(due);
}

void RemoveLocked(PKTIMER timer)
{
    RemoveEntryList(&timer->TimerListEntry);
    timer->TimerListEntry.Flink = timer->TimerListEntry.Blink = nullptr;
    Precise().erase(timer);
}

void InsertLocked(PKTIMER timer)
{
    LIST_ENTRY* head = &Queue();
    LIST_ENTRY* entry = head->Flink;
    while (entry != head &&
           CONTAINING_RECORD(entry, KTIMER, TimerListEntry)->DueTime.QuadPart <= timer->DueTime.QuadPart) {
        entry = entry->Flink;
    }
    InsertTailList(entry, &timer->TimerListEntry);  // before entry
    DeadlinesChangedLocked();
}

void ExpireLocked(PKTIMER timer, int64_t now)
{
    RemoveLocked(timer);
    const int64_t due = timer->DueTime.QuadPart;
    if (timer->Period > 0) {
        const int64_t period = int64_t(timer->Period) * kHundredNsPerMs;
        timer->DueTime.QuadPart = due + period > now ? due + period : now + period;
        InsertLocked(timer);
    }
    timer->Header.SignalState = 1;
    SignalObjectLocked(&timer->Header);
    if (timer->Dpc != nullptr) {
        // The platform passes the expiry's interrupt time, low and high parts.
        InsertDpcLocked(timer->Dpc, reinterpret_cast<PVOID>(ULONG_PTR(ULONG(now))),
                        reinterpret_cast<PVOID>(ULONG_PTR(ULONG(uint64_t(now) >> 32))));
    }
}

void RequireTimer(const KTIMER* timer, const char* service, const void* caller)
{
    if (timer->Header.WaitListHead.Flink == nullptr ||
        (timer->Header.Type != kTimerNotificationObject && timer->Header.Type != kTimerSynchronizationObject)) {
        Violation("object not initialised", caller, "%s on %p, which was not initialised as a timer", service,
                  (const void*)timer);
    }
}

std::string ReportTimers()
{
    DispatcherLock lock;
    std::string out;
    char text[160];
    LIST_ENTRY* head = &Queue();
    for (LIST_ENTRY* entry = head->Flink; entry != head; entry = entry->Flink) {
        auto* timer = CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
        snprintf(text, sizeof text, "\n  timer %p due at %.4f ms%s", (void*)timer, timer->DueTime.QuadPart / 1e4,
                 timer->Period > 0 ? " (periodic)" : "");
        out += text;
        if (timer->Dpc != nullptr) {
            out += ", DPC " + SymbolName(reinterpret_cast<const void*>(timer->Dpc->DeferredRoutine));
        }
    }
    return out;
}

}  // namespace

int64_t EarliestTimerLocked()
{
    // The queue is in due-time order and an expiry is never before its due
    // time: past the best expiry so far, nothing can be earlier.
    int64_t best = kNoDeadline;
    LIST_ENTRY* head = &Queue();
    for (LIST_ENTRY* entry = head->Flink; entry != head; entry = entry->Flink) {
        const auto* timer = CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
        if (timer->DueTime.QuadPart >= best) {
            break;
        }
        best = std::min(best, ExpiryLocked(timer));
    }
    return best;
}

void FireTimersLocked(int64_t now)
{
    LIST_ENTRY* head = &Queue();
    for (LIST_ENTRY* entry = head->Flink; entry != head;) {
        auto* timer = CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
        if (timer->DueTime.QuadPart > now) {
            break;
        }
        if (ExpiryLocked(timer) > now) {  // waits for its tick
            entry = entry->Flink;
            continue;
        }
        ExpireLocked(timer, now);  // may queue it again, later: look from the start
        entry = head->Flink;
    }
}

const void* QueuedTimerInLocked(const void* begin, size_t length)
{
    LIST_ENTRY* head = &Queue();
    for (LIST_ENTRY* entry = head->Flink; entry != head; entry = entry->Flink) {
        auto* timer = reinterpret_cast<const char*>(CONTAINING_RECORD(entry, KTIMER, TimerListEntry));
        if (timer >= static_cast<const char*>(begin) && timer < static_cast<const char*>(begin) + length) {
            return timer;
        }
    }
    return nullptr;
}

void RegisterTimerLeakReporter()
{
    RegisterLeakReporter("timers", ReportTimers);
}

}  // namespace host

using namespace host;

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    Timer->Header.Type = Type == NotificationTimer ? kTimerNotificationObject : kTimerSynchronizationObject;
    Timer->Header.Signalling = 0;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.Reserved1 = 0;
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
}

VOID KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

namespace {

BOOLEAN SetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc, const void* caller, bool precise = false)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetTimer", caller);
    if (Period < 0) {
        Violation("negative timer period", caller, "KeSetTimerEx with period %d ms", Period);
    }
    const int64_t due = DeadlineFromDueTime(DueTime.QuadPart);
    DispatcherLock lock;
    RequireTimer(Timer, "KeSetTimer", caller);
    const bool wasQueued = IsQueued(Timer);
    if (wasQueued) {
        RemoveLocked(Timer);
    }
    Timer->Header.SignalState = 0;
    Timer->DueTime.QuadPart = due;
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    InsertLocked(Timer);
    if (precise) {
        Precise().insert(Timer);
    }
    const int64_t now = Now();
    if (due <= now) {
        ExpireLocked(Timer, now);
    }
    lock.Unlock();
    SwitchPoint();  // a timer due now queued its DPC
    return wasQueued;
}

}  // namespace

namespace host {

BOOLEAN SetPreciseTimer(PKTIMER timer, int64_t dueTime, PKDPC dpc)
{
    LARGE_INTEGER due;
    due.QuadPart = dueTime + kStartSystemTime;  // absolute system time
    return SetTimer(timer, due, 0, dpc, __builtin_return_address(0), true);
}

}  // namespace host

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    return SetTimer(Timer, DueTime, Period, Dpc, __builtin_return_address(0));
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return SetTimer(Timer, DueTime, 0, Dpc, __builtin_return_address(0));
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    const void* caller = __builtin_return_address(0);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer", caller);
    DispatcherLock lock;
    RequireTimer(Timer, "KeCancelTimer", caller);
    const bool wasQueued = IsQueued(Timer);
    if (wasQueued) {
        RemoveLocked(Timer);
    }
    return wasQueued;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    DispatcherLock lock;
    RequireTimer(Timer, "KeReadStateTimer", __builtin_return_address(0));
    return Timer->Header.SignalState > 0;
}
