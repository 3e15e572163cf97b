// The receive path: the sinks of the two IN readers and the port's access
// to held answer payload. A held transfer goes back to the reader only when
// all its bytes are consumed, which is the only flow control towards the
// instrument. The sinks run under linkLock at DISPATCH_LEVEL.
#include "tmc/tmc_link.h"

void ControlInSink::DeliverRead(TransferNode* node)
{
    link->DeliverNotification(node);
}

void DataInSink::DeliverRead(TransferNode* node)
{
    link->DeliverAnswer(node);
}

void TmcLink::DeliverNotification(TransferNode* node)
{
    if (IsServiceRequest(node->buffer, node->transferred)) {
        WriteRelease(&serviceRequested, 1);
        KeSetEvent(&wakeEvent, IO_NO_INCREMENT, FALSE);
    }
    TransferPool::ReturnNode(node);
}

// Rejected transfers carry no payload but still end the abort's waits, and
// the port learns that answer data was lost. A zero-length transfer is no
// message at all (the zero-length packet after a transfer that filled the
// reader's buffer exactly) and loses nothing.
void TmcLink::DeliverAnswer(TransferNode* node)
{
    TmcAnswerPart part;
    if (!NT_SUCCESS(ParseDevDepMsgIn(node->buffer, node->transferred, &part))) {
        const bool lost = node->transferred != 0;
        TransferPool::ReturnNode(node);
        KeSetEvent(&answerEvent, IO_NO_INCREMENT, FALSE);
        if (lost) {
            ReportFault(SERIAL_ERROR_FRAMING);
        }
        return;
    }
    if (part.endOfMessage) {
        InterlockedIncrement(&answersEnded);
        ChangeWorkerState(WorkerEvent::AnswerEnded);
        KeSetEvent(&answerEvent, IO_NO_INCREMENT, FALSE);
    } else {
        WriteRelease(&moreAnswerWanted, 1);
        KeSetEvent(&wakeEvent, IO_NO_INCREMENT, FALSE);
    }
    // The payload moves to the buffer's front, so the port reads it in place.
    RtlMoveMemory(node->buffer, node->buffer + TmcHeaderSize, part.payloadLength);
    node->transferred = part.payloadLength;
    KeAcquireSpinLockAtDpcLevel(&rxListLock);
    InsertTailList(&rxList, &node->link);
    rxHeldCount++;
    KeReleaseSpinLockFromDpcLevel(&rxListLock);
    if (listener != nullptr) {
        listener->DataReceived(node->buffer, part.payloadLength);
    }
}

void TmcLink::DeliverBulkIn(TransferNode* node)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    dataInSink.link = this;
    dataInSink.DeliverRead(node);
    KeReleaseSpinLock(&linkLock, irql);
}

const UCHAR* TmcLink::PeekReceived(PULONG length)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    KeAcquireSpinLockAtDpcLevel(&rxListLock);
    if (IsListEmpty(&rxList)) {
        rxCursor = nullptr;
    } else {
        if (rxCursor == nullptr) {
            TransferNode* oldest = CONTAINING_RECORD(rxList.Flink, TransferNode, link);
            rxCursor = oldest->buffer;
            rxRemaining = oldest->transferred;
        }
        *length = rxRemaining;
    }
    const UCHAR* cursor = rxCursor;
    KeReleaseSpinLockFromDpcLevel(&rxListLock);
    KeReleaseSpinLock(&linkLock, irql);
    return cursor;
}

// Returns whether bytes are still held: what the next PeekReceived would
// find, judged under the same hold of the locks.
bool TmcLink::ConsumeReceived(ULONG count)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    KeAcquireSpinLockAtDpcLevel(&rxListLock);
    if (IsListEmpty(&rxList)) {
        rxCursor = nullptr;
    } else if (rxCursor != nullptr) {
        const ULONG n = count < rxRemaining ? count : rxRemaining;
        rxRemaining -= n;
        rxCursor += n;
        if (rxRemaining == 0) {
            TransferNode* oldest = CONTAINING_RECORD(RemoveHeadList(&rxList), TransferNode, link);
            TransferPool::ReturnNode(oldest);
            rxHeldCount--;
            rxCursor = nullptr;
        }
    }
    const bool held = !IsListEmpty(&rxList);
    KeReleaseSpinLockFromDpcLevel(&rxListLock);
    mDataIn.Refill();
    KeReleaseSpinLock(&linkLock, irql);
    return held;
}

// Every held node back to the reader's pool, the cursor with them.
void TmcLink::DropHeldNodes(bool refill)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    KeAcquireSpinLockAtDpcLevel(&rxListLock);
    while (!IsListEmpty(&rxList)) {
        TransferPool::ReturnNode(CONTAINING_RECORD(RemoveHeadList(&rxList), TransferNode, link));
        rxHeldCount--;
    }
    rxCursor = nullptr;
    rxRemaining = 0;
    KeReleaseSpinLockFromDpcLevel(&rxListLock);
    if (refill) {
        mDataIn.Refill();
    }
    KeReleaseSpinLock(&linkLock, irql);
}

void TmcLink::PurgeReceive()
{
    DropHeldNodes(true);
}

// Called after the streams were stopped, so nothing is refilled. The cursor
// goes with the list, under linkLock too, so the next open never reads
// through a stale one.
void TmcLink::DiscardReceived()
{
    DropHeldNodes(false);
}

ULONG TmcLink::ReceivedCount()
{
    ULONG total = 0;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    KeAcquireSpinLockAtDpcLevel(&rxListLock);
    for (PLIST_ENTRY entry = rxList.Flink; entry != &rxList; entry = entry->Flink) {
        total += CONTAINING_RECORD(entry, TransferNode, link)->transferred;
    }
    KeReleaseSpinLockFromDpcLevel(&rxListLock);
    KeReleaseSpinLock(&linkLock, irql);
    return total;
}
