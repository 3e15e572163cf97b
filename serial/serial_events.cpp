#include "serial/serial_events.h"

SerialEvents::SerialEvents(Owner& owner, DpcCompletionQueue& dpcCompletion, CompletionList& completions)
    : owner(owner), dpcCompletion(dpcCompletion), completions(completions), mask(0), pendingEvents(0)
{}

void SerialEvents::CompleteWaiter(ULONG events)
{
    PIRP request = waiters.Pop();
    if (request == nullptr) {
        return;
    }
    // Asked at completion: ShutDownPort raises its stop events before clearing linkStarted, so a
    // wait they end still succeeds.
    request->IoStatus.Status = owner.ServesRequests() ? STATUS_SUCCESS : STATUS_DELETE_PENDING;
    *static_cast<ULONG*>(request->AssociatedIrp.SystemBuffer) = events;
    request->IoStatus.Information = sizeof(ULONG);
    dpcCompletion.Complete(request);
}

NTSTATUS SerialEvents::WaitOnMask(PIRP request)
{
    if (mask == 0) {
        request->IoStatus.Status = STATUS_INVALID_PARAMETER;
        request->IoStatus.Information = 0;
        completions.Append(request);
        return STATUS_INVALID_PARAMETER;
    }
    (void)waiters.Insert(request, true);
    // Events raised earlier may end this wait at once; the result stays STATUS_PENDING because the
    // request was queued.
    CompleteIfRaised();
    return STATUS_PENDING;
}

void SerialEvents::RaiseEvents(ULONG events)
{
    pendingEvents |= events;
    CompleteIfRaised();
}

void SerialEvents::SetMask(ULONG newMask)
{
    mask = newMask;
    pendingEvents = 0;
    CompleteWaiter(0);
}

// With 0x5 pending and mask 0x1, a waiter gets 0x1 and 0x4 is lost; without a waiter both stay.
void SerialEvents::CompleteIfRaised()
{
    const ULONG events = pendingEvents & mask;
    if (events != 0 && waiters.Count() != 0) {
        // Everything raised goes, in the mask or not: the next wait starts afresh.
        pendingEvents = 0;
        CompleteWaiter(events);
    }
}
