#include "serial/completion_list.h"

CompletionList::CompletionList()
{
    KeInitializeSpinLock(&lock);
    InitializeListHead(&entries);
    count = 0;
}

void CompletionList::Append(PIRP irp)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    InsertTailList(&entries, &irp->Tail.Overlay.ListEntry);
    InterlockedIncrement(&count);
    KeReleaseSpinLock(&lock, irql);
}

void CompletionList::CompleteDeferred()
{
    if (ReadAcquire(&count) == 0) {
        return;
    }
    LIST_ENTRY finished;
    InitializeListHead(&finished);
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    while (!IsListEmpty(&entries)) {
        InsertTailList(&finished, RemoveHeadList(&entries));
    }
    WriteRelease(&count, 0);
    KeReleaseSpinLock(&lock, irql);
    while (!IsListEmpty(&finished)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&finished), IRP, Tail.Overlay.ListEntry);
        IofCompleteRequest(irp, IO_NO_INCREMENT);
    }
}
