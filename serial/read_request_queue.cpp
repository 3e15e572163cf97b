#include "serial/read_request_queue.h"

namespace {

constexpr LONGLONG kHundredNsPerMs = 10000;

}  // namespace

ReadRequestQueue::ReadRequestQueue(TimedQueueOwner& owner, SerialSettings& settings, RingBuffer& receiveRing)
    : TimedRequestQueue(owner, settings, receiveRing, kReadQueue), intervalFor(0)
{
    KeInitializeTimer(&intervalTimer);
    KeInitializeDpc(&intervalTimerDpc, IntervalTimerDpc, this);
}

// KeCancelTimer does not recall a DPC already queued; SerialPort's destructor flushes those before
// its members go.
ReadRequestQueue::~ReadRequestQueue()
{
    (void)KeCancelTimer(&intervalTimer);
}

ULONG ReadRequestQueue::RequestLength(PIRP request)
{
    return IoGetCurrentIrpStackLocation(request)->Parameters.Read.Length;
}

ULONG ReadRequestQueue::TotalTimeout(ULONG length)
{
    return ReadTotalTimeout(ReadMode(), settings.Timeouts(), length);
}

void ReadRequestQueue::StopIntervalTimer()
{
    (void)KeCancelTimer(&intervalTimer);
    intervalFor = 0;
}

// Only a read that would be the oldest: one served past queued reads would
// take bytes that arrived before theirs.
bool ReadRequestQueue::SatisfyAtOnce(TrackedRequest* tracked)
{
    if (HasRequests()) {
        return false;
    }
    const ULONG buffered = ring.Count();
    // A zero-length read passes the first test even on an empty ring, and kReadReturnAtOnce may
    // end a read with 0 bytes.
    const bool atOnce = tracked->length <= buffered || ReadMode() == kReadReturnAtOnce ||
                        (ReadMode() == kReadWaitForFirstBytes && buffered != 0);
    if (atOnce) {
        tracked->done = ring.Get(tracked->cursor, tracked->length);
    }
    return atOnce;
}

ULONG ReadRequestQueue::FillHeadRead()
{
    ULONG total = 0;
    while (TrackedRequest* head = Head()) {
        const ULONG moved = ring.Get(head->cursor, head->length - head->done);
        head->done += moved;
        head->cursor += moved;
        total += moved;
        if (!(head->done == head->length || ReadMode() == kReadReturnAtOnce ||
              (ReadMode() == kReadWaitForFirstBytes && moved != 0))) {
            // A timed read of 10 bytes that finds 4 stays the head with done at 4, and the wait
            // for its fifth byte starts here.
            ArmIntervalTimer(head, moved);
            break;
        }
        Unlink(head);
        // Must come before the next pass, which may arm the timer for the new head.
        StopIntervalTimer();
        Finish(head, STATUS_SUCCESS);
        // The next read finishes now only with bytes, or in the mode that
        // finishes a read with none.
        if (ring.Count() == 0 && ReadMode() != kReadReturnAtOnce) {
            break;
        }
    }
    return total;
}

void ReadRequestQueue::ArmIntervalTimer(TrackedRequest* head, ULONG moved)
{
    const ULONG interval = settings.ReadIntervalTimeout;
    if (head->done != 0 && moved != 0 && ReadMode() == kReadTimed && interval != 0 && TimersEnabled()) {
        LARGE_INTEGER dueTime;
        dueTime.QuadPart = -kHundredNsPerMs * static_cast<LONGLONG>(interval);
        (void)KeSetTimer(&intervalTimer, dueTime, &intervalTimerDpc);
        intervalFor = head->ticket;
    }
}

void ReadRequestQueue::IntervalTimerDpc(PKDPC dpc, PVOID context, PVOID unused1, PVOID unused2)
{
    static_cast<ReadRequestQueue*>(context)->OnIntervalTimer();
}

void ReadRequestQueue::OnIntervalTimer()
{
    KeAcquireSpinLockAtDpcLevel(&owner.PortLock());
    TrackedRequest* head = Head();
    // The head may have changed while this DPC waited for the lock; the ticket tells.
    if (head != nullptr && intervalFor != 0 && head->ticket == intervalFor) {
        Unlink(head);
        intervalFor = 0;
        Finish(head, STATUS_TIMEOUT);  // with the bytes it holds
    }
    KeReleaseSpinLockFromDpcLevel(&owner.PortLock());
    owner.Completions().CompleteDeferred();
}
