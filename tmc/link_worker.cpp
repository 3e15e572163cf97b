// LinkWorker: the one place USBTMC traffic starts. It sends each staged
// command, asks for answers (after a query, for the rest of an answer, on a
// service request) and aborts an outstanding answer when a new command is
// staged first. PASSIVE_LEVEL; every USB request is synchronous.
#include "frame/assertion.h"
#include "frame/relative_timeout.h"
#include "frame/trace.h"
#include "tmc/tmc_link.h"
#include "tmc/tx_termination.h"
#include "usb/control_request.h"
#include "usb/usb_pipe.h"

void TmcLink::LinkWorker(PVOID context)
{
    static_cast<TmcLink*>(context)->RunWorker();
}

void TmcLink::RunWorker()
{
    for (;;) {
        const bool waitedOut = WaitForWork();
        if (StopRequested()) {
            return;
        }
        if (ReadAcquire(&workerState) == WorkerIdle) {
            ActIdle();
        } else {
            ActAwaitingAnswer(waitedOut);
        }
    }
}

// The one writer of workerState; the allowed changes are listed at
// WorkerEvent. The exchange publishes the new state to the other side.
void TmcLink::ChangeWorkerState(WorkerEvent event)
{
    const LONG next = event == WorkerEvent::AnswerRequested ? WorkerAwaitingAnswer : WorkerIdle;
    const LONG previous = InterlockedExchange(&workerState, next);
    ZORV_ASSERT(event != WorkerEvent::AnswerRequested || previous == WorkerIdle, previous);
    if (previous != next) {
        ZORV_TRACE("link", "worker: %s", next == WorkerIdle ? "idle" : "awaiting an answer");
    }
}

// Only wakeEvent makes the worker act, and some hand-overs set nothing that
// wakes it (an answer's end behind which a command or a service request
// waits; a failed abort). While such work is pending it looks again after a
// while instead of waiting for good. True when that while passed unwoken.
bool TmcLink::WaitForWork()
{
    if (ReadAcquire(&txReady) != 0 || ReadAcquire(&serviceRequested) != 0) {
        LARGE_INTEGER timeout = RelativeTimeout(kPendingWorkRecheckMs);
        return KeWaitForSingleObject(&wakeEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT;
    }
    (void)KeWaitForSingleObject(&wakeEvent, Executive, KernelMode, FALSE, nullptr);
    return false;
}

// A service request goes before a staged command.
void TmcLink::ActIdle()
{
    if (InterlockedExchange(&serviceRequested, 0) != 0) {
        RequestAnswerAndAwait();
        return;
    }
    if (ReadAcquire(&txReady) != 0) {
        SendStagedCommand();
    }
}

// An abort that runs to its end leaves nothing of the old answer to ask
// for; what waits (the staged command, the service request's own answer
// request) goes at the next wake-up, which the abort signals. A staged
// command aborts at once; a service request only once a bounded wait has
// passed without a sign of the answer, so an answer still arriving ends
// first.
void TmcLink::ActAwaitingAnswer(bool waitedOut)
{
    if (ReadAcquire(&txReady) != 0) {
        (void)AbortAnswer();
        return;
    }
    if (InterlockedExchange(&moreAnswerWanted, 0) != 0) {
        (void)RequestAnswer();
        return;
    }
    if (waitedOut && ReadAcquire(&serviceRequested) != 0) {
        ZORV_TRACE("link", "worker: service request behind an answer that does not end");
        (void)AbortAnswer();
    }
}

void TmcLink::SendStagedCommand()
{
    const bool query = HoldsQuery(txBuffer, static_cast<ULONG>(ReadAcquire(&txCount)));
    const NTSTATUS status = SendMessages();
    // txCount first: the port must not see the buffer free with bytes in it.
    WriteRelease(&txCount, 0);
    WriteRelease(&txReady, 0);
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    if (!NT_SUCCESS(status)) {
        ReportFault(SERIAL_ERROR_OVERRUN);  // the command, or what was left of it, is gone
    }
    NotifyTransmitDone();
    KeReleaseSpinLock(&linkLock, irql);
    if (!NT_SUCCESS(status) || StopRequested()) {
        return;
    }
    if (query || parameters.alwaysRequestAnswer) {
        RequestAnswerAndAwait();
    }
}

// AwaitingAnswer is set only after the request has returned: a failed
// request must leave nothing awaited. A quick answer often ends while the
// request is still returning (its completion runs as the request
// completes); the sink then has counted one more ended answer, and the
// worker stays Idle instead of awaiting an answer that has come, which would
// send the next command through a needless abort. The count is compared
// under linkLock, where the sink advances it, so no end slips between the
// comparison and the state change.
void TmcLink::RequestAnswerAndAwait()
{
    const LONG endedBefore = ReadAcquire(&answersEnded);
    const NTSTATUS status = RequestAnswer();
    if (!NT_SUCCESS(status) || StopRequested()) {
        return;
    }
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&linkLock);
    if (ReadAcquire(&answersEnded) == endedBefore) {
        ChangeWorkerState(WorkerEvent::AnswerRequested);
    } else {
        ZORV_TRACE("link", "worker: the answer ended before its request returned");
    }
    KeReleaseSpinLock(&linkLock, irql);
}

// A halted endpoint (an instrument may stall a message it refuses) passes
// nothing until it is cleared, so the worker clears it at once: the next
// command goes through. The failure itself ends the command as any other.
NTSTATUS TmcLink::WriteBulkOutSync(PVOID buffer, ULONG length, PULONG moved)
{
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    const NTSTATUS status = TransferSync(mDataOut.Pipe(), 0, buffer, length, moved, &urbStatus);
    if (!NT_SUCCESS(status) && PipeHalted(urbStatus)) {
        const NTSTATUS reset = ResetPipe(mDataOut.Pipe());
        ZORV_TRACE("link", "worker: bulk OUT halted, pipe reset: status 0x%08x", static_cast<unsigned>(reset));
    }
    return status;
}

NTSTATUS TmcLink::RequestAnswer()
{
    TmcBulkOutHeader request;
    const ULONG length =
        BuildRequestDevDepMsgIn(request, AdvanceTag(lastTag), parameters.readBufferSize - TmcHeaderSize);
    ULONG moved = 0;
    return WriteBulkOutSync(&request, length, &moved);
}

// txCount falls by each message's payload as it leaves; the first failed
// transfer ends the command (the rest is discarded by the caller).
NTSTATUS TmcLink::SendMessages()
{
    TmcOutMessage message;
    ULONG sent = 0;
    ULONG remaining = static_cast<ULONG>(ReadAcquire(&txCount));
    NTSTATUS status = STATUS_SUCCESS;
    while (remaining > 0) {
        ULONG payload = 0;
        const ULONG length = BuildDevDepMsgOut(message, AdvanceTag(lastTag), txBuffer + sent, remaining, &payload);
        ULONG moved = 0;
        status = WriteBulkOutSync(&message, length, &moved);
        if (!NT_SUCCESS(status)) {
            break;
        }
        sent += payload;
        remaining -= payload;
        WriteRelease(&txCount, static_cast<LONG>(remaining));
    }
    return status;
}

namespace {

// Byte 0 of a class request's answer; an answer without it is a failure.
NTSTATUS ReadUsbtmcStatus(NTSTATUS status, ULONG length, const UCHAR* answer, PUCHAR usbtmcStatus)
{
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (length < 1) {
        return STATUS_INVALID_BLOCK_LENGTH;
    }
    *usbtmcStatus = answer[0];
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS TmcLink::InitiateAbort(PUCHAR usbtmcStatus)
{
    TmcInitiateAbortBulkInAnswer answer = {};
    ULONG length = 0;
    const NTSTATUS status = SendClassRequest(InitiateAbortBulkInRequest(lastTag, bulkInEndpoint), &answer, &length);
    return ReadUsbtmcStatus(status, length, &answer.USBTMC_status, usbtmcStatus);
}

NTSTATUS TmcLink::CheckAbortStatus(PUCHAR usbtmcStatus)
{
    TmcCheckAbortBulkInStatusAnswer answer = {};
    ULONG length = 0;
    const NTSTATUS status = SendClassRequest(CheckAbortBulkInStatusRequest(bulkInEndpoint), &answer, &length);
    return ReadUsbtmcStatus(status, length, &answer.USBTMC_status, usbtmcStatus);
}

void TmcLink::WaitForAnswer()
{
    LARGE_INTEGER timeout = RelativeTimeout(kAnswerWaitMs);
    (void)KeWaitForSingleObject(&answerEvent, Executive, KernelMode, FALSE, &timeout);
}

// Returns false when it ended early: the answer stays outstanding and the
// command staged, and the abort is tried again at the next look (after a
// failed INITIATE_ABORT_BULK_IN at most kAbortRetries times, then the reader
// is restarted and the command sent all the same).
bool TmcLink::AbortAnswer()
{
    WriteRelease(&moreAnswerWanted, 0);
    KeClearEvent(&answerEvent);
    UCHAR usbtmcStatus = 0;
    const NTSTATUS status = InitiateAbort(&usbtmcStatus);
    if (StopRequested()) {
        return false;
    }
    if (!NT_SUCCESS(status) && ++abortFailures <= kAbortRetries) {
        return false;
    }
    abortFailures = 0;
    if (NT_SUCCESS(status) && usbtmcStatus == USBTMC_STATUS_SUCCESS) {
        WaitForAnswer();
        UCHAR checked = 0;
        if (NT_SUCCESS(CheckAbortStatus(&checked)) && checked == USBTMC_STATUS_PENDING) {
            WaitForAnswer();
            (void)CheckAbortStatus(&checked);
        }
    }
    // Only while the reader's owner wants it running: a reader the port
    // stopped meanwhile stays stopped.
    (void)mDataIn.RestartStream();
    WriteRelease(&moreAnswerWanted, 0);
    ChangeWorkerState(WorkerEvent::AnswerAborted);
    ZORV_TRACE("link", "worker: outstanding answer aborted");
    KeSetEvent(&wakeEvent, IO_NO_INCREMENT, FALSE);
    return true;
}
