#include "usb/pipe_stream.h"

#include "frame/assertion.h"
#include "frame/relative_timeout.h"
#include "frame/trace.h"

PipeStream::PipeStream()
    : mRunning(false), mErrorCount(0), mLinkLock(nullptr), mLowerLink(nullptr), mWorkDevice(nullptr), mClosing(0),
      mInFlight(0), mPending(0), mStartWanted(false), mRecoveryQueued(false), mRecoveryArgument(false)
{
    KeInitializeEvent(&mInFlightIdle, NotificationEvent, TRUE);
    KeInitializeEvent(&mPendingIdle, NotificationEvent, TRUE);
    KeInitializeMutex(&mMutex, 0);
    mRecoveryWork.Initialize();
}

PipeStream::~PipeStream()
{
    mPipe.Forget();
    mPool.DestroyNodes();
    mLinkLock = nullptr;
    mLowerLink = nullptr;
    mWorkDevice = nullptr;
    mRecoveryWork.CancelAndWait();
}

void PipeStream::AcquireMutex()
{
    (void)KeWaitForSingleObject(&mMutex, Executive, KernelMode, FALSE, nullptr);
}

void PipeStream::ReleaseMutex()
{
    (void)KeReleaseMutex(&mMutex, FALSE);
}

void PipeStream::Change(StreamEvent event)
{
    const ULONG detail = static_cast<ULONG>(event);
    switch (event) {
    case StreamEvent::Configured: mRecoveryQueued = false; break;
    case StreamEvent::StartBegun:
        ZORV_ASSERT(!IsClosing(), detail);
        mStartWanted = true;
        mErrorCount = 0;
        break;
    case StreamEvent::Started:
        ZORV_ASSERT(!IsClosing(), detail);
        mRunning = true;
        break;
    case StreamEvent::OwnerStopped:
        mStartWanted = false;
        mRunning = false;
        break;
    case StreamEvent::Halted: mRunning = false; break;
    case StreamEvent::ShutDown: WriteRelease(&mClosing, 1); break;
    case StreamEvent::Reopened:
        ZORV_ASSERT(!mRunning, detail);
        WriteRelease(&mClosing, 0);
        break;
    case StreamEvent::RecoveryQueued:
        ZORV_ASSERT(!mRecoveryQueued, detail);
        mRecoveryQueued = true;
        mRunning = false;
        break;
    case StreamEvent::RecoveryEnded:
        ZORV_ASSERT(mRecoveryQueued, detail);
        mRecoveryQueued = false;
        break;
    case StreamEvent::TransferDone: mErrorCount = 0; break;
    case StreamEvent::TransferFailed: mErrorCount++; break;
    }
}

void PipeStream::ClearClosing()
{
    AcquireMutex();
    const KIRQL irql = AcquireLinkLock();
    Change(StreamEvent::Reopened);
    ReleaseLinkLock(irql);
    ReleaseMutex();
}

NTSTATUS PipeStream::ConfigureLocked(LowerDeviceLink* lowerDeviceLink, const UsbConfiguration* configuration,
                                     UCHAR endpointAddress, PDEVICE_OBJECT workDevice, ULONG count, ULONG bufferSize,
                                     bool* bound)
{
    mWorkDevice = workDevice;
    mLowerLink = lowerDeviceLink;
    KIRQL irql = AcquireLinkLock();
    Change(StreamEvent::Configured);
    ReleaseLinkLock(irql);

    NTSTATUS status = BindPipe(&mPipe, lowerDeviceLink, configuration, endpointAddress);
    *bound = NT_SUCCESS(status);
    if (!*bound) {
        return status;
    }
    mPool.DestroyNodes();
    return mPool.CreateNodes(count, bufferSize);
}

NTSTATUS PipeStream::BeginStart(bool resetPipe)
{
    if (IsClosing()) {
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL irql = AcquireLinkLock();
    Change(StreamEvent::StartBegun);
    ReleaseLinkLock(irql);

    NTSTATUS status = resetPipe ? ResetPipe(&mPipe) : STATUS_SUCCESS;
    if (NT_SUCCESS(status)) {
        irql = AcquireLinkLock();
        Change(StreamEvent::Started);
        ReleaseLinkLock(irql);
    }
    return status;
}

bool PipeStream::IsRunning()
{
    const KIRQL irql = AcquireLinkLock();
    const bool running = mRunning;
    ReleaseLinkLock(irql);
    return running;
}

void PipeStream::StopStream()
{
    StopTransfers(true);
}

void PipeStream::StopTransfers(bool ownerStop)
{
    AcquireMutex();
    const KIRQL irql = AcquireLinkLock();
    Change(ownerStop ? StreamEvent::OwnerStopped : StreamEvent::Halted);
    ReleaseLinkLock(irql);
    KeClearEvent(&mInFlightIdle);
    if (ReadAcquire(&mInFlight) > 0) {
        (void)AbortPipe(&mPipe);
        ReleaseMutex();
        WaitForInFlight();
        AcquireMutex();
    }
    ReleaseMutex();
}

// Nothing raises the count once running is false, so a wake with transfers
// still out can only be the period passing: abort again.
void PipeStream::WaitForInFlight()
{
    for (;;) {
        LARGE_INTEGER timeout = RelativeTimeout(kAbortRepeatMs);
        const NTSTATUS status = KeWaitForSingleObject(&mInFlightIdle, Executive, KernelMode, FALSE, &timeout);
        if (ReadAcquire(&mInFlight) == 0) {
            return;
        }
        if (status == STATUS_TIMEOUT) {
            (void)AbortPipe(&mPipe);
        } else {
            KeClearEvent(&mInFlightIdle);
        }
    }
}

void PipeStream::ShutdownStream()
{
    if (IsClosing()) {
        return;
    }
    AcquireMutex();
    KIRQL irql = AcquireLinkLock();
    Change(StreamEvent::ShutDown);
    ReleaseLinkLock(irql);
    ReleaseMutex();
    StopStream();
    WaitForPending();
    // Whoever brought a count to zero did so under linkLock; once we have
    // held it, no completion or DPC is still touching this stream.
    irql = AcquireLinkLock();
    ReleaseLinkLock(irql);
    mRecoveryWork.CancelAndWait();
}

void PipeStream::WaitForPending()
{
    KeClearEvent(&mPendingIdle);
    while (ReadAcquire(&mPending) > 0) {
        LARGE_INTEGER timeout = RelativeTimeout(kShutdownWaitMs);
        const NTSTATUS status = KeWaitForSingleObject(&mPendingIdle, Executive, KernelMode, FALSE, &timeout);
        if (status == STATUS_TIMEOUT && ReadAcquire(&mInFlight) == 0) {
            return;
        }
        KeClearEvent(&mPendingIdle);
    }
}

bool PipeStream::ScheduleRecovery(bool argument)
{
    if (!mRunning) {
        return false;
    }
    return QueueRecovery(argument);
}

bool PipeStream::QueueRecovery(bool argument)
{
    if (mRecoveryQueued) {
        return false;
    }
    Change(StreamEvent::RecoveryQueued);
    mRecoveryArgument = argument;
    TakePending();
    if (!mRecoveryWork.Queue(mWorkDevice, RecoveryRoutine, this, nullptr)) {
        // No work item: the stream stays stopped until its owner starts it,
        // and a later failure may schedule a recovery again.
        Change(StreamEvent::RecoveryEnded);
        DropPending();
        return false;
    }
    return true;
}

void PipeStream::RecoveryRoutine(PDEVICE_OBJECT deviceObject, PVOID stream, PVOID unused)
{
    static_cast<PipeStream*>(stream)->RunRecovery();
}

void PipeStream::RunRecovery()
{
    const bool closing = IsClosing();
    ZORV_TRACE("usb", "stream %p: recovery run%s", static_cast<void*>(this), closing ? ", closing: nothing to do" : "");
    if (!closing) {
        StopTransfers(false);
    }
    KIRQL irql = AcquireLinkLock();
    Change(StreamEvent::RecoveryEnded);
    // An owner's start while this run waited out its stop may have been
    // aborted by that wait; its failures found this run queued and were
    // refused, so the stream runs with nothing in flight: recover it again.
    const bool again = !closing && mRunning && mErrorCount > 0 && QueueRecovery(mRecoveryArgument);
    ReleaseLinkLock(irql);
    if (!closing && !again) {
        (void)StartIfWanted();
    }
    irql = AcquireLinkLock();
    DropPending();
    ReleaseLinkLock(irql);
}

NTSTATUS PipeStream::RestartStream()
{
    StopTransfers(false);
    return StartIfWanted();
}

NTSTATUS PipeStream::StartIfWanted()
{
    AcquireMutex();
    NTSTATUS status = STATUS_SUCCESS;
    // The owner may have stopped the stream, or started it itself, since the
    // stop released the mutex. KMUTEX is recursive: StartStream takes it again.
    if (!IsClosing() && mStartWanted && !IsRunning()) {
        status = StartStream(true);
    }
    ReleaseMutex();
    return status;
}

void PipeStream::TakeInFlight()
{
    InterlockedIncrement(&mInFlight);
}

void PipeStream::DropInFlight()
{
    if (InterlockedDecrement(&mInFlight) == 0) {
        KeSetEvent(&mInFlightIdle, IO_NO_INCREMENT, FALSE);
    }
}

void PipeStream::TakePending()
{
    InterlockedIncrement(&mPending);
}

void PipeStream::DropPending()
{
    if (InterlockedDecrement(&mPending) == 0) {
        KeSetEvent(&mPendingIdle, IO_NO_INCREMENT, FALSE);
    }
}
