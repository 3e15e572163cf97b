// The transmit direction: Write, the pump that moves written bytes into the
// transmit ring and from there into the link's staging, the drain check
// that signals an empty transmit side, and Flush with its five-second limit.
// A write completes as soon as its last byte is in the ring.
#include "frame/complete_request.h"
#include "frame/relative_timeout.h"
#include "serial/modem_lines.h"
#include "serial/serial_port.h"

NTSTATUS SerialPort::Write(PIRP request)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    OpenState* state = Open();
    if (state == nullptr || (!IsStatic() && !LinkStarted())) {
        KeReleaseSpinLock(&portLock, irql);
        return CompleteRequest(request, state == nullptr ? STATUS_INVALID_DEVICE_STATE : STATUS_DELETE_PENDING, 0);
    }
    if (IoGetCurrentIrpStackLocation(request)->Parameters.Write.Length != 0) {
        KeClearEvent(&txEmptyEvent);
    }
    const NTSTATUS status = state->WriteQueue().Submit(request);
    PumpTransmit();
    KeReleaseSpinLock(&portLock, irql);
    completionList.CompleteDeferred();
    return status;
}

// Port lock held. Fills the staging buffer as far as it goes before each
// commit, and tells the link whether more is ready.
void SerialPort::PumpTransmit()
{
    TmcLink* active = Link();
    OpenState* state = Open();
    if (active == nullptr || state == nullptr) {
        return;
    }
    RingBuffer& txRing = state->TxRing();
    WriteRequestQueue& writeQueue = state->WriteQueue();
    bool canTransmit = active->CanTransmit();
    while (canTransmit) {
        if (UseCtsDsrFlowControl != 0 && TransmitHeld(state->Settings().ControlHandShake, state->LineState())) {
            return;
        }
        (void)writeQueue.FillRingFromHeadWrite();
        if (!writeQueue.HasRequests() && txRing.Count() == 0) {
            return;
        }
        ULONG space = 0;
        PUCHAR staging = active->GetTransmitBuffer(&space);
        if (staging == nullptr) {
            return;
        }
        ULONG staged = txRing.Get(staging, space);
        bool drained;
        for (;;) {
            if (writeQueue.FillRingFromHeadWrite() == 0) {
                drained = txRing.Count() == 0;
                break;
            }
            if (staged == space) {
                drained = false;
                break;
            }
            staged += txRing.Get(staging + staged, space - staged);
        }
        canTransmit = active->CommitTransmit(staged, !drained);
        if (drained) {
            return;
        }
    }
}

// The timer is cancelled under the lock, so that only the flushes this
// check ends lose it: one that arms it afterwards keeps its five seconds.
void SerialPort::CheckTransmitDrained()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    ULONG drainedUpTo;
    const bool drained = NoteTransmitDrained(&drainedUpTo);
    KeReleaseSpinLock(&portLock, irql);
    if (drained) {
        CompleteFlushesUpTo(drainedUpTo);
    }
}

// Port lock held. When nothing is left to send: the drain's event and
// notice, and the stamp of the flushes it ends (to be completed once the
// lock is released).
bool SerialPort::NoteTransmitDrained(PULONG drainedUpTo)
{
    if (!TransmitSideEmpty()) {
        return false;
    }
    KeSetEvent(&txEmptyEvent, IO_NO_INCREMENT, FALSE);
    events.RaiseEvents(SERIAL_EV_TXEMPTY);
    *drainedUpTo = flushesIssued;
    (void)KeCancelTimer(&flushTimer);
    return true;
}

// Whether the device is started does not matter: a flush waits for what
// was accepted, or for its limit. It is stamped before it is queued and
// arms the timer only once queued, so that neither a drain check nor an
// expiry can miss it.
NTSTATUS SerialPort::Flush(PIRP request)
{
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    const ULONG stamp = ++flushesIssued;
    KeReleaseSpinLock(&portLock, irql);
    (void)flushQueue.Insert(request, false, stamp);
    irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    (void)KeSetTimer(&flushTimer, RelativeTimeout(kFlushTimeoutMs), &flushTimerDpc);
    if (static_cast<LONG>(stamp - flushesArmed) > 0) {
        flushesArmed = stamp;
    }
    KeReleaseSpinLock(&portLock, irql);
    CheckTransmitDrained();
    completionList.CompleteDeferred();
    return STATUS_PENDING;
}

void SerialPort::TransmitDoneDpc(PKDPC dpc, PVOID context, PVOID unused1, PVOID unused2)
{
    auto* port = static_cast<SerialPort*>(context);
    KeAcquireSpinLockAtDpcLevel(&port->portLock);
    port->NotePendingErrors();
    port->PumpTransmit();
    ULONG drainedUpTo;
    const bool drained = port->NoteTransmitDrained(&drainedUpTo);
    KeReleaseSpinLockFromDpcLevel(&port->portLock);
    if (drained) {
        port->CompleteFlushesUpTo(drainedUpTo);
    }
    port->completionList.CompleteDeferred();
}

// A flush that armed the timer again after the expiry that queued this
// run has its own five seconds: the timer is then no longer signalled.
void SerialPort::FlushTimerDpc(PKDPC dpc, PVOID context, PVOID unused1, PVOID unused2)
{
    auto* port = static_cast<SerialPort*>(context);
    KeAcquireSpinLockAtDpcLevel(&port->portLock);
    const bool due = KeReadStateTimer(&port->flushTimer) != FALSE;
    const ULONG expiredUpTo = port->flushesArmed;
    KeReleaseSpinLockFromDpcLevel(&port->portLock);
    if (due) {
        port->CompleteFlushesUpTo(expiredUpTo);
    }
}
