#include "frame/irp_queue.h"

namespace {

// A queued request's driver-context slot points at its queue.
IrpQueue*& QueueOf(PIRP irp)
{
    return reinterpret_cast<IrpQueue*&>(irp->Tail.Overlay.DriverContext[0]);
}

// The owner's stamp rides in the next slot.
void SetStamp(PIRP irp, ULONG stamp)
{
    irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(stamp));
}

ULONG StampOf(PIRP irp)
{
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]));
}

PLIST_ENTRY EntryOf(PIRP irp)
{
    return &irp->Tail.Overlay.ListEntry;
}

void CompleteCancelled(PIRP irp)
{
    QueueOf(irp) = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

}  // namespace

IrpQueue::IrpQueue() : count(0)
{
    KeInitializeSpinLock(&lock);
    InitializeListHead(&pending);
    InitializeListHead(&parked);
}

NTSTATUS IrpQueue::Insert(PIRP irp, bool atHead, ULONG stamp)
{
    IoMarkIrpPending(irp);
    QueueOf(irp) = this;
    SetStamp(irp, stamp);
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    IoSetCancelRoutine(irp, CancelQueued);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&lock, irql);
        CompleteCancelled(irp);
        return STATUS_PENDING;
    }
    // Cancelled with the routine already taken: it is running and waits for
    // the lock to unlink the request, so the request must be on a list.
    if (atHead) {
        InsertHeadList(&pending, EntryOf(irp));
    } else {
        InsertTailList(&pending, EntryOf(irp));
    }
    count++;
    KeReleaseSpinLock(&lock, irql);
    return STATUS_PENDING;
}

PIRP IrpQueue::Pop()
{
    return PopFirst(true, 0);
}

PIRP IrpQueue::PopStampedUpTo(ULONG stamp)
{
    return PopFirst(false, stamp);
}

// Requests stamped later stay where they are; one whose cancel routine is
// running is parked for it to unlink.
PIRP IrpQueue::PopFirst(bool anyStamp, ULONG stamp)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    for (PLIST_ENTRY entry = pending.Flink; entry != &pending;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        PLIST_ENTRY next = entry->Flink;
        if (!anyStamp && static_cast<LONG>(StampOf(irp) - stamp) > 0) {
            entry = next;
            continue;
        }
        RemoveEntryList(entry);
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            InitializeListHead(entry);
            QueueOf(irp) = nullptr;
            count--;
            KeReleaseSpinLock(&lock, irql);
            return irp;
        }
        InsertTailList(&parked, entry);
        entry = next;
    }
    KeReleaseSpinLock(&lock, irql);
    return nullptr;
}

ULONG IrpQueue::Count()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    const ULONG queued = count;
    KeReleaseSpinLock(&lock, irql);
    return queued;
}

void IrpQueue::CancelQueued(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    IrpQueue* queue = QueueOf(irp);
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&queue->lock);
    RemoveEntryList(EntryOf(irp));
    InitializeListHead(EntryOf(irp));
    queue->count--;
    KeReleaseSpinLock(&queue->lock, irql);
    CompleteCancelled(irp);
}
