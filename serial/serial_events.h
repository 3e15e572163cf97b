// The port's wait-mask events: the mask set by IOCTL_SERIAL_SET_WAIT_MASK,
// the events raised since the last completion, and the waiting
// IOCTL_SERIAL_WAIT_ON_MASK request, completed from the port's DPC
// completion queue, never inside the port lock.
//
// Locking: mask and pendingEvents are guarded by the port lock (the owner's
// spin lock): SetMask, WaitOnMask and RaiseEvents run under it, at up to
// DISPATCH_LEVEL. CompleteWaiter needs only the locks of waiters and of the
// DPC completion queue, and is called with or without the port lock.
#pragma once

#include "frame/irp_queue.h"
#include "platform/wdk.h"
#include "serial/completion_list.h"
#include "serial/dpc_completion_queue.h"

class SerialEvents {
public:
    // What the events need of their port.
    class Owner {
    public:
        // linkStarted, or the port kept while its device is away
        // (StaticDeviceObject): a completed wait then succeeds, otherwise it
        // carries STATUS_DELETE_PENDING. Read without the port lock.
        virtual bool ServesRequests() = 0;

    protected:
        ~Owner() = default;
    };

    // completions: the port's list of requests finished under its lock.
    SerialEvents(Owner& owner, DpcCompletionQueue& dpcCompletion, CompletionList& completions);

    // Ends the waiting request, if any, with events as its u32 result.
    void CompleteWaiter(ULONG events);
    // IOCTL_SERIAL_WAIT_ON_MASK after the earlier wait was ended: pending,
    // or STATUS_INVALID_PARAMETER with no mask set (the request is then on
    // the completion list).
    NTSTATUS WaitOnMask(PIRP request);
    void RaiseEvents(ULONG events);

    // IOCTL_SERIAL_SET_WAIT_MASK: the new mask drops the events raised so
    // far and ends the waiting request with 0.
    void SetMask(ULONG newMask);
    ULONG Mask() const { return mask; }

private:
    void CompleteIfRaised();

    Owner& owner;
    DpcCompletionQueue& dpcCompletion;
    CompletionList& completions;
    IrpQueue waiters;     // normally at most one
    ULONG mask;           // SERIAL_EV_* bits, not validated; survives close and reopen
    ULONG pendingEvents;  // raised since the last completion, in the mask or not
};
