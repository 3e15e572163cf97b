// LinkWorker: the one place USBTMC traffic starts. It sends each staged
// command, asks for answers (after a query, for the rest of an answer, on a
// service request) and aborts an outstanding answer when a new command is
// staged first. PASSIVE_LEVEL; every USB request is synchronous.
#include "frame/trace.h"
#include "tmc/tmc_link.h"
#include "tmc/tx_termination.h"
#include "usb/control_request.h"
#include "usb/submit_urb_sync.h"

namespace {


LARGE_INTEGER RelativeMs(LONGLONG milliseconds)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -milliseconds * 10000;  // 100 ns units, negative = relative
    return timeout;
}

}  // namespace

void TmcLink::LinkWorker(PVOID context)
{
    static_cast<TmcLink*>(context)->RunWorker();
}

void TmcLink::RunWorker()
{
    for (;;) {
        WaitForWork();
        if (StopRequested()) {
            return;
        }
        if (ReadAcquire(&workerState) == WorkerIdle) {
            ActIdle();
        } else {
            ActAwaitingAnswer();
        }
    }
}

// Only wakeEvent makes the worker act, and some hand-overs set nothing that
// wakes it (an answer's end behind which a command or a service request
// waits; a failed abort). While such work is pending it looks again after a
// while instead of waiting for good.
void TmcLink::WaitForWork()
{
    if (ReadAcquire(&txReady) != 0 || ReadAcquire(&serviceRequested) != 0) {
        LARGE_INTEGER timeout = RelativeMs(kPendingWorkRecheckMs);
        (void)KeWaitForSingleObject(&wakeEvent, Executive, KernelMode, FALSE, &timeout);
    } else {
        (void)KeWaitForSingleObject(&wakeEvent, Executive, KernelMode, FALSE, nullptr);
    }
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

void TmcLink::ActAwaitingAnswer()
{
    if (ReadAcquire(&txReady) != 0) {
        // An abort that ran to its end leaves nothing of the old answer to ask
        // for; the staged command goes at the next wake-up, which it signalled.
        (void)AbortAnswer();
        return;
    }
    if (InterlockedExchange(&moreAnswerWanted, 0) != 0) {
        (void)RequestAnswer();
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
    NotifyTransmitDone();
    KeReleaseSpinLock(&linkLock, irql);
    if (!NT_SUCCESS(status) || StopRequested()) {
        return;
    }
    if (query || parameters.alwaysRequestAnswer) {
        RequestAnswerAndAwait();
    }
}

void TmcLink::RequestAnswerAndAwait()
{
    const NTSTATUS status = RequestAnswer();
    if (NT_SUCCESS(status) && !StopRequested()) {
        WriteRelease(&workerState, WorkerAwaitingAnswer);
        ZORV_TRACE("link", "worker: awaiting an answer");
    }
}

NTSTATUS TmcLink::WriteBulkOutSync(PVOID buffer, ULONG length, PULONG moved)
{
    UsbPipe* pipe = mDataOut.Pipe();
    if (pipe->lowerDeviceLink == nullptr) {
        return STATUS_INTERNAL_ERROR;
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    auto& transfer = urb.UrbBulkOrInterruptTransfer;
    transfer.Hdr.Length = sizeof(transfer);
    transfer.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    transfer.PipeHandle = pipe->pipeInformation.PipeHandle;
    transfer.TransferFlags = 0;  // host to device
    transfer.TransferBufferLength = length;
    transfer.TransferBuffer = buffer;
    const NTSTATUS status = SubmitUrbSync(pipe->lowerDeviceLink, &urb);
    if (status == STATUS_SUCCESS && moved != nullptr) {
        *moved = transfer.TransferBufferLength;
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
    const TmcClassRequest request = InitiateAbortBulkInRequest(lastTag, bulkInEndpoint);
    TmcInitiateAbortBulkInAnswer answer = {};
    ULONG length = 0;
    const NTSTATUS status = ControlRequest(lowerLink, request.urbFunction, request.request, request.value,
                                           request.index, request.transferFlags, &answer, request.length, &length);
    return ReadUsbtmcStatus(status, length, &answer.USBTMC_status, usbtmcStatus);
}

NTSTATUS TmcLink::CheckAbortStatus(PUCHAR usbtmcStatus)
{
    const TmcClassRequest request = CheckAbortBulkInStatusRequest(bulkInEndpoint);
    TmcCheckAbortBulkInStatusAnswer answer = {};
    ULONG length = 0;
    const NTSTATUS status = ControlRequest(lowerLink, request.urbFunction, request.request, request.value,
                                           request.index, request.transferFlags, &answer, request.length, &length);
    return ReadUsbtmcStatus(status, length, &answer.USBTMC_status, usbtmcStatus);
}

void TmcLink::WaitForAnswer()
{
    LARGE_INTEGER timeout = RelativeMs(kAnswerWaitMs);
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
    WriteRelease(&workerState, WorkerIdle);
    ZORV_TRACE("link", "worker: outstanding answer aborted, idle");
    KeSetEvent(&wakeEvent, IO_NO_INCREMENT, FALSE);
    return true;
}
