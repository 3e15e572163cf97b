// Transmit staging: the port's transmit pump hands over one byte at a time
// until the termination rule or a full buffer completes a command; the
// worker then owns the buffer until it has sent it (txReady true).
#include "tmc/tmc_link.h"

#include "frame/complete_request.h"
#include "frame/trace.h"
#include "tmc/tx_termination.h"

bool TmcLink::CanTransmit()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    // Without a staging buffer (stopped) nothing can be accepted.
    const bool can = txBuffer != nullptr && ReadAcquire(&txReady) == 0;
    KeReleaseSpinLock(&linkLock, irql);
    return can;
}

PUCHAR TmcLink::GetTransmitBuffer(PULONG space)
{
    PUCHAR next = nullptr;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    if (txBuffer != nullptr && ReadAcquire(&txReady) == 0) {
        *space = 1;
        next = txBuffer + ReadAcquire(&txCount);
        txLoan = txBuffer;
    }
    KeReleaseSpinLock(&linkLock, irql);
    return next;
}

// Returns what CanTransmit would after the commit, judged under the same
// hold of linkLock, so that the pump need not take it again to ask.
bool TmcLink::CommitTransmit(ULONG count, bool moreFollows)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    PUCHAR lent = txLoan;
    txLoan = nullptr;
    // A commit is only valid for space granted: none while the worker owns
    // the buffer or when there is no buffer. A buffer a stop took away
    // during the loan goes with the loan.
    PUCHAR retired = lent != txBuffer ? lent : nullptr;
    if (count != 0 && lent != nullptr && lent == txBuffer && ReadAcquire(&txReady) == 0) {
        const ULONG old = static_cast<ULONG>(ReadAcquire(&txCount));
        const ULONG staged = old + count;
        WriteRelease(&txCount, static_cast<LONG>(staged));
        if (CommandComplete(parameters.txTerminationType, txBuffer, old, staged, parameters.writeBufferSize)) {
            // The staged bytes are published to the worker with txReady.
            WriteRelease(&txReady, 1);
            KeSetEvent(&wakeEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    const bool can = txBuffer != nullptr && ReadAcquire(&txReady) == 0;
    KeReleaseSpinLock(&linkLock, irql);
    ReleaseTxBuffer(retired);
    return can;
}

ULONG TmcLink::PendingTransmitCount()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    const ULONG count = static_cast<ULONG>(ReadAcquire(&txCount));
    KeReleaseSpinLock(&linkLock, irql);
    return count;
}

// The writer holds no data of its own, so a purge is done as soon as it is
// queued; staged bytes are not touched. The request is queued outside
// linkLock: a request already cancelled is completed by the queueing, and
// requests are never completed under the lock.
NTSTATUS TmcLink::PurgeTransmit(PIRP request)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    const bool shutDown = mDataOut.IsClosing();
    KeReleaseSpinLock(&linkLock, irql);
    if (shutDown) {
        return CompleteRequest(request, STATUS_SUCCESS, 0);
    }
    const NTSTATUS status = mDataOut.RestartQueue()->Insert(request, false);
    mDataOut.CompleteParkedRequests();
    return status;
}

// After Stop, when the device has gone: what was staged and not sent must
// not reach a device that returns, as the start of a command it never
// began. Returns the bytes dropped. The worker has ended, so the staging
// fields have no other writer.
ULONG TmcLink::DiscardStaged()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    const ULONG dropped = static_cast<ULONG>(ReadAcquire(&txCount));
    WriteRelease(&txCount, 0);
    WriteRelease(&txReady, 0);
    KeReleaseSpinLock(&linkLock, irql);
    return dropped;
}

void TmcLink::NotifyTransmitDone()
{
    if (listener != nullptr) {
        listener->TransmitDone();
    }
}

void TmcLink::ReportFault(ULONG serialError)
{
    ZORV_TRACE("link", "device fault 0x%x reported", static_cast<unsigned>(serialError));
    if (listener != nullptr) {
        listener->DeviceFault(serialError);
    }
}

void DataOutSink::NotifyWritable()
{
    link->NotifyTransmitDone();
}
