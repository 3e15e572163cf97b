// The receive direction: Read, the pump that moves the link's held bytes
// into the receive ring and from there into the oldest read, and the DPC the
// link's DataReceived report queues. Received bytes are never dropped: when
// the ring is full they stay in the link until a read makes room.
#include "frame/complete_request.h"
#include "serial/serial_port.h"

NTSTATUS SerialPort::Read(PIRP request)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    OpenState* state = Open();
    if (state == nullptr || (!IsStatic() && !LinkStarted())) {
        KeReleaseSpinLock(&portLock, irql);
        return CompleteRequest(request, state == nullptr ? STATUS_INVALID_DEVICE_STATE : STATUS_DELETE_PENDING, 0);
    }
    NTSTATUS status = state->ReadQueue().Submit(request);
    PumpReceive();
    KeReleaseSpinLock(&portLock, irql);
    if (status == TimedRequestQueue::kCompletedNow) {
        status = request->IoStatus.Status;
        IofCompleteRequest(request, IO_NO_INCREMENT);
    }
    completionList.CompleteDeferred();
    return status;
}

// Port lock held. Interleaves filling the ring with filling the oldest read,
// so a read larger than the ring's free space is served from a large burst
// in one pass. Without an open handle the bytes wait in the link.
void SerialPort::PumpReceive()
{
    TmcLink* active = Link();
    OpenState* state = Open();
    if (active == nullptr || state == nullptr) {
        return;
    }
    RingBuffer& rxRing = state->RxRing();
    ReadRequestQueue& readQueue = state->ReadQueue();
    for (;;) {
        ULONG offered = 0;
        const UCHAR* data = active->PeekReceived(&offered);
        if (data == nullptr) {
            (void)readQueue.FillHeadRead();
            return;
        }
        ULONG total = rxRing.Put(data, offered);
        while (total < offered && readQueue.FillHeadRead() != 0) {
            total += rxRing.Put(data + total, offered - total);
        }
        if (total == offered) {
            (void)readQueue.FillHeadRead();
        }
        const bool held = active->ConsumeReceived(total);
        if (total < offered) {
            return;  // the ring is full: the rest waits in the link
        }
        if (!held) {
            (void)readQueue.FillHeadRead();
            return;
        }
    }
}

void SerialPort::ReceiveDpc(PKDPC dpc, PVOID context, PVOID unused1, PVOID unused2)
{
    auto* port = static_cast<SerialPort*>(context);
    KeAcquireSpinLockAtDpcLevel(&port->portLock);
    port->events.RaiseEvents(static_cast<ULONG>(InterlockedExchange(&port->pendingRxEvents, 0)));
    port->NotePendingErrors();
    port->PumpReceive();
    KeReleaseSpinLockFromDpcLevel(&port->portLock);
    port->completionList.CompleteDeferred();
}
