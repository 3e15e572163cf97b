// A cancel-safe FIFO of pending requests: the port's waiting wait-on-mask
// and flush requests, the OUT writer's restart queue. A queued request is
// cancellable from the moment it is queued and completed exactly once:
// Pop and the cancel routine agree on who owns it through the atomic
// exchange of its cancel routine. A request may carry a stamp of its
// owner's (a sequence number), so that the owner can take only the requests
// queued up to some point.
#pragma once

#include "platform/wdk.h"

class IrpQueue {
public:
    IrpQueue();

    // Always STATUS_PENDING: the request is queued, or was already cancelled
    // and has been completed with STATUS_CANCELLED. Up to DISPATCH_LEVEL.
    NTSTATUS Insert(PIRP irp, bool atHead, ULONG stamp = 0);
    // The oldest request that is not being cancelled, or null; the caller
    // completes it. Up to DISPATCH_LEVEL.
    PIRP Pop();
    // The same among the requests stamped at or before stamp (a sequence
    // that may wrap: compared by signed difference).
    PIRP PopStampedUpTo(ULONG stamp);
    ULONG Count();

    static DRIVER_CANCEL CancelQueued;

private:
    PIRP PopFirst(bool anyStamp, ULONG stamp);

    // Guards pending, parked and count; held only for list work, never
    // around a completion; a leaf lock, up to DISPATCH_LEVEL.
    KSPIN_LOCK lock;
    LIST_ENTRY pending;  // oldest first, through Tail.Overlay.ListEntry
    LIST_ENTRY parked;   // taken off pending while their cancel routine runs; it unlinks them
    ULONG count;         // requests in pending or parked
};
