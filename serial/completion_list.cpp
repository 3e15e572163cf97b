/*
 * Append links a finished request under the list's own lock; CompleteDeferred moves the whole list
 * to a local one and completes from there, with the lock released.
 */
#include "serial/completion_list.h"

CompletionList::CompletionList()
{
    KeInitializeSpinLock(&lock);
    InitializeListHead(&entries);
}

void CompletionList::Append(PIRP irp)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    InsertTailList(&entries, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&lock, irql);
}

void CompletionList::CompleteDeferred()
{
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    while (!IsListEmpty(&entries)) {
        InsertTailList(&finished, RemoveHeadList(&entries));
    }
    KeReleaseSpinLock(&lock, irql);
    while (!IsListEmpty(&finished)) {
        // Unlinked first, since the IRP may be gone once it completes.
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&finished), IRP, Tail.Overlay.ListEntry);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
}
