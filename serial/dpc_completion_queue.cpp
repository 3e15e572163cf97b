#include "serial/dpc_completion_queue.h"

DpcCompletionQueue::DpcCompletionQueue()
{
    KeInitializeDpc(&dpc, CompletionDpc, this);
    KeInitializeSpinLock(&insertLock);
}

void DpcCompletionQueue::Complete(PIRP irp)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&insertLock);
    IoMarkIrpPending(irp);
    (void)queue.Insert(irp, false);
    (void)KeInsertQueueDpc(&dpc, nullptr, nullptr);
    KeReleaseSpinLock(&insertLock, irql);
}

void DpcCompletionQueue::CompletionDpc(PKDPC unused, PVOID context, PVOID unused1, PVOID unused2)
{
    static_cast<DpcCompletionQueue*>(context)->CompleteQueued();
}

void DpcCompletionQueue::CompleteQueued()
{
    // Queueing a DPC that is already queued does nothing, so one run may have to serve several
    // requests.
    for (;;) {
        KeAcquireSpinLockAtDpcLevel(&insertLock);
        PIRP irp = queue.Pop();
        KeReleaseSpinLockFromDpcLevel(&insertLock);
        if (irp == nullptr) {
            return;
        }
        // insertLock is free here, so a completion routine may call Complete again.
        IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
}
