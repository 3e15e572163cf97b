// Requests that already carry their final status, completed by a DPC
// outside the caller's context (the port's wait-on-mask completions). A
// request cancelled while it waits for the DPC completes as cancelled
// instead of with the status it carried. Its owner flushes queued DPCs
// (KeFlushQueuedDpcs) before it destroys the queue.
#pragma once

#include "frame/irp_queue.h"
#include "platform/wdk.h"

class DpcCompletionQueue {
public:
    DpcCompletionQueue();

    // The request's IoStatus is set; it completes from the DPC. Up to
    // DISPATCH_LEVEL.
    void Complete(PIRP irp);

private:
    static KDEFERRED_ROUTINE CompletionDpc;
    void CompleteQueued();

    IrpQueue queue;
    KDPC dpc;  // context: this queue
    // Held while a request is inserted and the DPC queued, and around each
    // removal by the DPC; taken before the queue's own lock.
    KSPIN_LOCK insertLock;
};
