// The common base of the port's read and write queues: the requests waiting
// for data or room, each with its TrackedRequest; one total-timeout timer
// armed for the earliest deadline among them; cancellation of each request
// from the moment it is queued. Finished requests go to the owner's
// completion list and are completed after the port lock is released.
//
// Locking: every operation on requests, mode, timersEnabled and the timers
// runs under the owner's port lock (a spin lock, taken at up to
// DISPATCH_LEVEL), except EnableTimers, DisableTimers and LockAndCancelAll,
// which take it themselves. The timer DPCs and CancelTracked take it too.
// Whether Finish or the cancel routine completes a request is decided by the
// atomic exchange of its cancel routine: whoever gets it completes it.
//
// The owner keeps the queue alive until no timer DPC can still run
// (KeFlushQueuedDpcs after the timers are cancelled), and runs
// CompleteDeferred after destroying it for the requests it cancelled. A
// cancel routine finds the owner through the request, and the queue only
// while the queue still holds the request: the queue clears that slot under
// the owner's lock when it lets go, so the queue may go before the routine
// has run.
#pragma once

#include "frame/pool_object.h"
#include "platform/wdk.h"
#include "serial/completion_list.h"
#include "serial/ring_buffer.h"
#include "serial/serial_settings.h"
#include "serial/tracked_request.h"

// What a timed queue needs of the port that owns it, beyond the settings
// record it is given (time-outs and baud rate read, statistics counted).
// Called with the port lock held, except PortLock itself.
class TimedQueueOwner {
public:
    virtual KSPIN_LOCK& PortLock() = 0;
    virtual CompletionList& Completions() = 0;
    // The device is away and the port pretends to send: a write's time-out
    // follows the baud rate, and an expired write counts as sent.
    virtual bool PretendsToSend() = 0;
    // After an expired request: signal txEmptyEvent if the transmit ring and
    // the link hold no byte.
    virtual void SignalTxEmptyIfDrained() = 0;

protected:
    ~TimedQueueOwner() = default;
};

enum TimedQueueKind : ULONG { kBareQueue = 0, kReadQueue = 1, kWriteQueue = 2 };

// A PoolObject for its class-level delete, though the port embeds its queues.
class TimedRequestQueue : public PoolObject {
public:
    // Submit's report that the read was satisfied at once: status and
    // Information are set, and the caller completes it after releasing the
    // port lock. Differs from every status the platform uses.
    static constexpr NTSTATUS kCompletedNow = static_cast<NTSTATUS>(0xE000CCCC);

    TimedRequestQueue(TimedQueueOwner& owner, SerialSettings& settings, RingBuffer& ring, TimedQueueKind kind);
    // Cancels the timer, then every request (onto the completion list).
    ~TimedRequestQueue() override;

    // What each queue supplies for itself: a request's length and total
    // time-out, and the stop of the interval timer only reads have.
    virtual ULONG RequestLength(PIRP request) = 0;
    virtual ULONG TotalTimeout(ULONG length) = 0;  // ms; 0 means none
    virtual void StopIntervalTimer();

    // STATUS_PENDING: queued, or found cancelled and put on the completion
    // list (marked pending first, so the dispatch routine must return
    // STATUS_PENDING). kCompletedNow: see above.
    // STATUS_INSUFFICIENT_RESOURCES: on the completion list, not pending.
    NTSTATUS Submit(PIRP request);
    // Ends a tracked request the caller has unlinked, and frees it.
    void Finish(TrackedRequest* tracked, NTSTATUS status);
    void ArmTotalTimer();
    void EnableTimers();
    void DisableTimers();
    void ExpireDue();
    // Every request ends with STATUS_CANCELLED and the bytes it had moved.
    void CancelAll();
    void LockAndCancelAll();

    TrackedRequest* Head();              // the oldest, or null
    TrackedRequest* Find(PIRP request);  // the request's tracking while queued, or null
    void Unlink(TrackedRequest* tracked);
    bool HasRequests() const { return !IsListEmpty(&requests); }
    bool TimersEnabled() const { return timersEnabled; }

    static DRIVER_CANCEL CancelTracked;

protected:
    // The read queue's immediate paths, tried by Submit before queuing:
    // true when the request is satisfied (its done bytes copied).
    virtual bool SatisfyAtOnce(TrackedRequest* tracked);

    TimedQueueOwner& owner;
    SerialSettings& settings;  // the port's, under its lock
    RingBuffer& ring;          // receive ring for reads, transmit ring for writes

private:
    static KDEFERRED_ROUTINE TotalTimerDpc;
    void OnTotalTimer();
    ULONG NextTicket();

    KTIMER totalTimer;    // fires at the earliest deadline
    KDPC totalTimerDpc;   // context: this queue
    bool timersEnabled;   // while false no timer of the queue is armed
    LIST_ENTRY requests;  // TrackedRequest.links, oldest first
    TimedQueueKind kind;
    ULONG lastTicket;
};
