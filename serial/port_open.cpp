// Open, cleanup and close of the one handle the port admits, what an open
// starts and a close takes down, and the two requests of the port's own
// that push the line coding and the DTR/RTS word to the link. PASSIVE_LEVEL;
// openMutex serialises them with one another and with PnP.
#include "frame/complete_request.h"
#include "frame/event_log.h"
#include "frame/relative_timeout.h"
#include "serial/millisecond_clock.h"
#include "serial/port_list.h"
#include "serial/serial_port.h"

namespace {

void SleepMs(LONGLONG ms)
{
    LARGE_INTEGER interval = RelativeTimeout(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

IO_COMPLETION_ROUTINE InternalRequestDone;

// Keeps the port's own request with the port.
NTSTATUS InternalRequestDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS SerialPort::Create(PIRP request)
{
    LockPort();
    const NTSTATUS status = OpenHandle();
    CompleteRequest(request, status, 0);
    UnlockPort();
    return status;
}

NTSTATUS SerialPort::OpenHandle()
{
    if (!LinkStarted()) {
        return STATUS_DELETE_PENDING;
    }
    if (OpenCount() != 0) {
        return STATUS_UNSUCCESSFUL;  // one handle at a time
    }
    // The open's settings, lines and words start from their construction
    // values with the new state.
    if (!BeginOpenState()) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WriteRelease(&openCount, 1);

    NTSTATUS status = STATUS_SUCCESS;
    if (TmcLink* active = Link()) {
        status = active->Open();
        if (!NT_SUCCESS(status)) {
            WriteRelease(&openCount, 0);
            CloseDown();
            EndOpenState();
            return status;
        }
    }
    InterlockedExchange(&pendingRxEvents, 0);
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    const bool allocated = Open()->AllocateRings();
    KeReleaseSpinLock(&portLock, irql);
    if (!allocated) {
        WriteRelease(&openCount, 0);
        EndOpenState();
        return STATUS_UNSUCCESSFUL;
    }
    status = OpenStreams();
    if (!NT_SUCCESS(status)) {
        WriteRelease(&openCount, 0);
        CloseDown();
        EndOpenState();
        return status;
    }
    // The handle's hold on the port and on the device object it opened.
    ReferencePort(this);
    ObfReferenceObject(portDevice);
    return STATUS_SUCCESS;
}

NTSTATUS SerialPort::OpenStreams()
{
    Open()->EnableTimers();
    TmcLink* active = Link();
    if (active == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    const NTSTATUS status = active->StartStreams(true);
    if (!NT_SUCCESS(status)) {
        WriteEventLogEntry(portDevice, kOpenStreamsFailedText, status);
    }
    return status;
}

// openMutex held, with a handle's open state.
void SerialPort::CloseDown()
{
    OpenState* state = Open();
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    state->SetControlLines(0);
    KeReleaseSpinLock(&portLock, irql);
    if (ClearRtsDtrOnClose != 0) {
        (void)SendPcStatus();
    }
    state->DisableTimers();
    state->CancelRequests();
    if (TmcLink* active = Link()) {
        active->StopStreams();
    }
    events.CompleteWaiter(0);
    completionList.CompleteDeferred();
}

NTSTATUS SerialPort::Cleanup(PIRP request)
{
    if (WaitOnClose > 0) {
        WaitForTransmitDrain();
    }
    LockPort();
    if (OpenState* state = Open()) {
        state->CancelRequests();
    }
    CompleteFlushes(STATUS_CANCELLED);
    events.CompleteWaiter(0);
    completionList.CompleteDeferred();
    CompleteRequest(request, STATUS_SUCCESS, 0);
    UnlockPort();
    return STATUS_SUCCESS;
}

// Polls with openMutex released between polls, so that PnP and the
// transmit path go on meanwhile.
void SerialPort::WaitForTransmitDrain()
{
    const ULONG deadline = DeadlineAfter(MillisecondNow(), WaitOnClose);
    for (;;) {
        LockPort();
        TmcLink* active = Link();
        const ULONG pending = active != nullptr ? active->PendingTransmitCount() : 0;
        OpenState* state = Open();
        const ULONG ringed = state != nullptr ? state->TxRing().Count() : 0;
        UnlockPort();
        if (active == nullptr || pending + ringed == 0) {
            return;
        }
        SleepMs(kCleanupPollMs);
        if (IsDue(deadline, MillisecondNow())) {
            return;
        }
    }
}

NTSTATUS SerialPort::Close(PIRP request)
{
    if (OpenCount() == 0) {
        return CompleteRequest(request, STATUS_SUCCESS, 0);
    }
    // Without openMutex: a removal may end the handle meanwhile, so the
    // open state is looked at only under the port lock.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    OpenState* state = Open();
    ULONG waitMs = state != nullptr ? state->Settings().WriteTotalTimeoutConstant : 0;
    KeReleaseSpinLock(&portLock, irql);
    if (waitMs > kCloseDrainCapMs) {
        waitMs = kCloseDrainCapMs;
    }
    LARGE_INTEGER timeout = RelativeTimeout(waitMs);
    (void)KeWaitForSingleObject(&txEmptyEvent, Executive, KernelMode, FALSE, &timeout);
    LockPort();
    if (OpenCount() == 0) {
        // A removal ended the handle while this close waited.
        CompleteRequest(request, STATUS_SUCCESS, 0);
        UnlockPort();
        return STATUS_SUCCESS;
    }
    EndHandle();
    CompleteRequest(request, STATUS_SUCCESS, 0);
    UnlockPort();
    // The handle's holds go last: the request is done and the mutex free.
    ObfDereferenceObject(portDevice);
    ReleaseAfterClose();
    return STATUS_SUCCESS;
}

// What a close takes down of the handle's use; its holds on the port and
// the device object are the caller's to drop. openMutex held.
void SerialPort::EndHandle()
{
    CloseDown();
    WriteRelease(&openCount, 0);
    if (TmcLink* active = Link()) {
        active->DiscardReceived();
    }
    EndOpenState();
}

// A last reference dropped here (a static port whose device has gone) must
// not delete the port inside its own close: the deletion drains the remove
// lock that this very request holds. A work item deletes it instead.
void SerialPort::ReleaseAfterClose()
{
    if (!DropReference(driver, this)) {
        return;
    }
    if (closeWorkItem != nullptr) {
        IoQueueWorkItem(closeWorkItem, DeleteAfterClose, DelayedWorkQueue, this);
    } else {
        delete this;  // no device object of its own, so nothing to drain
    }
}

void SerialPort::DeleteAfterClose(PDEVICE_OBJECT deviceObject, PVOID context)
{
    auto* port = static_cast<SerialPort*>(context);
    IoFreeWorkItem(port->closeWorkItem);
    port->closeWorkItem = nullptr;
    delete port;
}

void SerialPort::CompleteFlushes(NTSTATUS status)
{
    while (PIRP flush = flushQueue.Pop()) {
        CompleteRequest(flush, status, 0);
    }
}

void SerialPort::CompleteFlushesUpTo(ULONG stamp)
{
    while (PIRP flush = flushQueue.PopStampedUpTo(stamp)) {
        CompleteRequest(flush, STATUS_SUCCESS, 0);
    }
}

NTSTATUS SerialPort::SendLineCoding()
{
    return SendToLink(true);
}

NTSTATUS SerialPort::SendPcStatus()
{
    return SendToLink(false);
}

// A request of the port's own, one location deeper than the stack below,
// handed to the link and waited for.
NTSTATUS SerialPort::SendToLink(bool lineCoding)
{
    // openMutex held by every caller: the open state stays meanwhile.
    OpenState* state = Open();
    TmcLink* active = Link();
    LowerDeviceLink* lower = lowerLink;
    if (active == nullptr || lower == nullptr || state == nullptr) {
        return STATUS_SUCCESS;
    }
    PIRP request = IoAllocateIrp(static_cast<CHAR>(lower->nextLowerDevice->StackSize + 1), FALSE);
    if (request == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(request, InternalRequestDone, &done, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(request);

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    const SerialSettings& settings = state->Settings();
    const ULONG baud = settings.baudRate;
    const UCHAR stopBits = settings.stopBits;
    const UCHAR parity = settings.parity;
    const UCHAR wordLength = settings.wordLength;
    const ULONG lines = state->ControlLines();
    KeReleaseSpinLock(&portLock, irql);
    if (lineCoding) {
        (void)active->SetLineCoding(request, baud, stopBits, parity, wordLength);
    } else {
        (void)active->SetControlLines(request, lines);
    }

    LARGE_INTEGER timeout = RelativeTimeout(kInternalRequestTimeoutMs);
    NTSTATUS status;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        IoCancelIrp(request);
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = STATUS_IO_TIMEOUT;
    } else {
        status = request->IoStatus.Status;
    }
    IoFreeIrp(request);
    return status;
}
