#include "serial/timed_request_queue.h"

#include "serial/millisecond_clock.h"

namespace {

constexpr LONGLONG kHundredNsPerMs = 10000;

// A request held by a queue has its driver-context slots pointing at the
// queue and at the queue's owner. The owner outlives every request; the
// queue may not (it goes with its open handle), so the queue's slot is
// cleared, under the owner's lock, as soon as the queue lets go of the
// request, and the cancel routine reaches the queue only through it.
TimedRequestQueue*& QueueOf(PIRP request)
{
    return reinterpret_cast<TimedRequestQueue*&>(request->Tail.Overlay.DriverContext[0]);
}

TimedQueueOwner*& OwnerOf(PIRP request)
{
    return reinterpret_cast<TimedQueueOwner*&>(request->Tail.Overlay.DriverContext[1]);
}

TrackedRequest* TrackedOf(PLIST_ENTRY entry)
{
    return CONTAINING_RECORD(entry, TrackedRequest, links);
}

void SetStatus(PIRP request, NTSTATUS status, ULONG_PTR information)
{
    request->IoStatus.Status = status;
    request->IoStatus.Information = information;
}

// The bytes a finished request reports. A buffered device control (the
// immediate character) has Information bytes copied back into the caller's
// output buffer, so it never reports more than that buffer holds.
ULONG_PTR ReportedBytes(PIRP request, ULONG done)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(request);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && done > stack->Parameters.DeviceIoControl.OutputBufferLength) {
        return stack->Parameters.DeviceIoControl.OutputBufferLength;
    }
    return done;
}

bool IsRead(PIRP request)
{
    return IoGetCurrentIrpStackLocation(request)->MajorFunction == IRP_MJ_READ;
}

}  // namespace

TimedRequestQueue::TimedRequestQueue(TimedQueueOwner& owner, SerialSettings& settings, RingBuffer& ring,
                                     TimedQueueKind kind)
    : owner(owner), settings(settings), ring(ring), timersEnabled(false), kind(kind), lastTicket(0)
{
    KeInitializeTimer(&totalTimer);
    KeInitializeDpc(&totalTimerDpc, TotalTimerDpc, this);
    InitializeListHead(&requests);
}

TimedRequestQueue::~TimedRequestQueue()
{
    (void)KeCancelTimer(&totalTimer);
    LockAndCancelAll();
}

void TimedRequestQueue::StopIntervalTimer()
{
    // Only the read queue has an interval timer.
}

bool TimedRequestQueue::SatisfyAtOnce(TrackedRequest* tracked)
{
    return false;
}

ULONG TimedRequestQueue::NextTicket()
{
    if (++lastTicket == 0) {
        lastTicket = 1;  // 0 names no request
    }
    return lastTicket;
}

NTSTATUS TimedRequestQueue::Submit(PIRP request)
{
    TrackedRequest* tracked = TrackedRequest::Allocate();
    if (tracked == nullptr) {
        SetStatus(request, STATUS_INSUFFICIENT_RESOURCES, 0);
        owner.Completions().Append(request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    tracked->request = request;
    tracked->length = RequestLength(request);
    tracked->cursor = static_cast<PUCHAR>(request->AssociatedIrp.SystemBuffer);
    tracked->deadline = DeadlineAfter(MillisecondNow(), TotalTimeout(tracked->length));
    tracked->ticket = NextTicket();

    if (SatisfyAtOnce(tracked)) {
        SetStatus(request, STATUS_SUCCESS, ReportedBytes(request, tracked->done));
        TrackedRequest::Free(tracked);
        return kCompletedNow;
    }

    // The slots before the routine: the routine finds the queue through them.
    QueueOf(request) = this;
    OwnerOf(request) = &owner;
    request->IoStatus.Information = 0;  // where a Finish that loses to the cancel routine leaves the bytes
    IoMarkIrpPending(request);
    (void)IoSetCancelRoutine(request, CancelTracked);
    if (request->Cancel && IoSetCancelRoutine(request, nullptr) != nullptr) {
        QueueOf(request) = nullptr;
        TrackedRequest::Free(tracked);
        SetStatus(request, STATUS_CANCELLED, 0);
        owner.Completions().Append(request);
        // Marked pending above, so pending is what the dispatch returns.
        return STATUS_PENDING;
    }
    // Cancelled with the routine already taken: it waits for the port lock
    // and must find the request queued.
    InsertTailList(&requests, &tracked->links);
    ArmTotalTimer();
    return STATUS_PENDING;
}

void TimedRequestQueue::Finish(TrackedRequest* tracked, NTSTATUS status)
{
    PIRP request = tracked->request;
    const bool read = IsRead(request);
    if (IoSetCancelRoutine(request, nullptr) != nullptr) {
        QueueOf(request) = nullptr;
        if (read) {
            settings.ReceivedCount += tracked->done;
        } else {
            settings.TransmittedCount += tracked->done;
        }
        SetStatus(request, status, ReportedBytes(request, tracked->done));
        owner.Completions().Append(request);
    } else {
        // The cancel routine is running and waits for the port lock, which is
        // held here: it completes the request, finding a read's bytes here
        // and no queue to look in.
        QueueOf(request) = nullptr;
        if (read) {
            settings.ReceivedCount += tracked->done;
            request->IoStatus.Information = tracked->done;
        }
    }
    TrackedRequest::Free(tracked);
}

TrackedRequest* TimedRequestQueue::Head()
{
    return IsListEmpty(&requests) ? nullptr : TrackedOf(requests.Flink);
}

TrackedRequest* TimedRequestQueue::Find(PIRP request)
{
    for (PLIST_ENTRY entry = requests.Flink; entry != &requests; entry = entry->Flink) {
        if (TrackedOf(entry)->request == request) {
            return TrackedOf(entry);
        }
    }
    return nullptr;
}

void TimedRequestQueue::Unlink(TrackedRequest* tracked)
{
    RemoveEntryList(&tracked->links);
    InitializeListHead(&tracked->links);
}

void TimedRequestQueue::ArmTotalTimer()
{
    if (!timersEnabled || IsListEmpty(&requests)) {
        return;
    }
    const ULONG now = MillisecondNow();
    LONG least = static_cast<LONG>(kLongestTimeoutMs);
    for (PLIST_ENTRY entry = requests.Flink; entry != &requests; entry = entry->Flink) {
        const ULONG deadline = TrackedOf(entry)->deadline;
        if (deadline != kNoDeadline) {
            const LONG remaining = MillisecondsUntil(deadline, now);
            if (remaining < least) {
                least = remaining;
            }
        }
    }
    if (least <= 0) {
        least = 1;  // already due: as soon as the timer can fire
    }
    if (least == static_cast<LONG>(kLongestTimeoutMs)) {
        return;  // no deadline
    }
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = -kHundredNsPerMs * least;
    (void)KeSetTimer(&totalTimer, dueTime, &totalTimerDpc);
}

void TimedRequestQueue::TotalTimerDpc(PKDPC dpc, PVOID context, PVOID unused1, PVOID unused2)
{
    static_cast<TimedRequestQueue*>(context)->OnTotalTimer();
}

void TimedRequestQueue::OnTotalTimer()
{
    KeAcquireSpinLockAtDpcLevel(&owner.PortLock());
    // A run queued before DisableTimers cancelled the timer expires nothing.
    if (timersEnabled) {
        ExpireDue();
        ArmTotalTimer();
    }
    KeReleaseSpinLockFromDpcLevel(&owner.PortLock());
    owner.Completions().CompleteDeferred();
}

void TimedRequestQueue::ExpireDue()
{
    const ULONG now = MillisecondNow();
    LIST_ENTRY due;
    InitializeListHead(&due);
    for (PLIST_ENTRY entry = requests.Flink; entry != &requests;) {
        PLIST_ENTRY next = entry->Flink;
        const ULONG deadline = TrackedOf(entry)->deadline;
        if (deadline != kNoDeadline && IsDue(deadline, now)) {
            RemoveEntryList(entry);
            InsertTailList(&due, entry);
        }
        entry = next;
    }
    if (!IsListEmpty(&due)) {
        StopIntervalTimer();
    }
    while (!IsListEmpty(&due)) {
        TrackedRequest* tracked = TrackedOf(RemoveHeadList(&due));
        NTSTATUS status = STATUS_TIMEOUT;
        if (kind == kWriteQueue && owner.PretendsToSend()) {
            // Counted as sent though its remaining bytes are dropped: the
            // device is away and the port pretends to transmit.
            tracked->done = tracked->length;
            status = STATUS_SUCCESS;
        }
        Finish(tracked, status);
        owner.SignalTxEmptyIfDrained();
    }
}

void TimedRequestQueue::EnableTimers()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&owner.PortLock());
    timersEnabled = true;
    ArmTotalTimer();
    KeReleaseSpinLock(&owner.PortLock(), irql);
}

void TimedRequestQueue::DisableTimers()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&owner.PortLock());
    timersEnabled = false;
    (void)KeCancelTimer(&totalTimer);
    StopIntervalTimer();
    KeReleaseSpinLock(&owner.PortLock(), irql);
}

void TimedRequestQueue::CancelAll()
{
    StopIntervalTimer();
    while (TrackedRequest* tracked = Head()) {
        Unlink(tracked);
        Finish(tracked, STATUS_CANCELLED);
    }
}

void TimedRequestQueue::LockAndCancelAll()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&owner.PortLock());
    CancelAll();
    KeReleaseSpinLock(&owner.PortLock(), irql);
}

void TimedRequestQueue::CancelTracked(PDEVICE_OBJECT device, PIRP request)
{
    IoReleaseCancelSpinLock(request->CancelIrql);
    KSPIN_LOCK& portLock = OwnerOf(request)->PortLock();
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    TimedRequestQueue* queue = QueueOf(request);
    // A read gives the bytes already taken from the ring into it: they are
    // nowhere else any more. It completes with success then, since the I/O
    // manager copies a buffered read's bytes to the caller only for a status
    // that is no error (as for a read ended by its time-out with bytes). When
    // Finish ended it first, Finish left them in Information. A write
    // reports none.
    const bool read = IsRead(request);
    ULONG_PTR reported = read ? request->IoStatus.Information : 0;
    if (TrackedRequest* tracked = queue != nullptr ? queue->Find(request) : nullptr) {
        queue->Unlink(tracked);
        if (read) {
            queue->settings.ReceivedCount += tracked->done;
            reported = tracked->done;
        }
        TrackedRequest::Free(tracked);
    }
    QueueOf(request) = nullptr;
    OwnerOf(request) = nullptr;
    (void)IoSetCancelRoutine(request, nullptr);
    KeReleaseSpinLock(&portLock, irql);
    SetStatus(request, reported != 0 ? STATUS_SUCCESS : STATUS_CANCELLED, reported);
    IofCompleteRequest(request, IO_NO_INCREMENT);
}
