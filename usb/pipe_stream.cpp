#include "usb/pipe_stream.h"

#include "frame/assertion.h"
#include "frame/relative_timeout.h"
#include "frame/trace.h"

namespace {

// The table of StreamEvent: the state each event leads to from each state.
constexpr StreamState kRefused = static_cast<StreamState>(-1);
constexpr StreamState St = StreamState::Stopped, Ru = StreamState::Running, Ha = StreamState::Halted,
                      Cl = StreamState::Closed, StQ = StreamState::StoppedRecoveryQueued,
                      RuQ = StreamState::RunningRecoveryQueued, HaQ = StreamState::HaltedRecoveryQueued,
                      ClQ = StreamState::ClosedRecoveryQueued, No = kRefused;
constexpr ULONG kStateCount = 8;

// clang-format off
constexpr StreamState kNext[][kStateCount] = {
    //                from: St   Ru   Ha   Cl   StQ  RuQ  HaQ  ClQ
    /* Configured     */  { St,  Ru,  Ha,  Cl,  St,  Ru,  Ha,  Cl  },
    /* StartBegun     */  { Ha,  Ru,  Ha,  No,  HaQ, RuQ, HaQ, No  },
    /* Started        */  { No,  Ru,  Ru,  No,  No,  RuQ, RuQ, No  },
    /* OwnerStopped   */  { St,  St,  St,  Cl,  StQ, StQ, StQ, ClQ },
    /* Halted         */  { St,  Ha,  Ha,  Cl,  StQ, HaQ, HaQ, ClQ },
    /* ShutDown       */  { Cl,  Cl,  Cl,  Cl,  ClQ, ClQ, ClQ, ClQ },
    /* Reopened       */  { St,  No,  Ha,  St,  StQ, No,  HaQ, StQ },
    /* RecoveryQueued */  { No,  HaQ, HaQ, No,  No,  No,  No,  No  },
    /* RecoveryEnded  */  { No,  No,  No,  No,  St,  Ru,  Ha,  Cl  },
    /* TransferDone   */  { St,  Ru,  Ha,  Cl,  StQ, RuQ, HaQ, ClQ },
    /* TransferFailed */  { St,  Ru,  Ha,  Cl,  StQ, RuQ, HaQ, ClQ },
};
// clang-format on
static_assert(sizeof kNext / sizeof kNext[0] == static_cast<ULONG>(StreamEvent::TransferFailed) + 1,
              "a row for every event");

bool IsOneOf(StreamState state, StreamState a, StreamState b)
{
    return state == a || state == b;
}

}  // namespace

PipeStream::PipeStream()
    : mLinkLock(nullptr), mLowerLink(nullptr), mWorkDevice(nullptr), mState(static_cast<LONG>(StreamState::Stopped)),
      mErrorCount(0), mInFlight(0), mPending(0), mRecoveryArgument(false)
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
    const ULONG row = static_cast<ULONG>(event);
    const StreamState from = State();
    const StreamState to = kNext[row][static_cast<ULONG>(from)];
    ZORV_ASSERT(to != kRefused, row << 8 | static_cast<ULONG>(from));
    WriteRelease(&mState, static_cast<LONG>(to));
    if (event == StreamEvent::StartBegun || event == StreamEvent::TransferDone) {
        mErrorCount = 0;
    } else if (event == StreamEvent::TransferFailed) {
        mErrorCount++;
    }
}

bool PipeStream::IsClosing() const
{
    return IsOneOf(State(), StreamState::Closed, StreamState::ClosedRecoveryQueued);
}

bool PipeStream::Running() const
{
    return IsOneOf(State(), StreamState::Running, StreamState::RunningRecoveryQueued);
}

bool PipeStream::StartWanted() const
{
    const StreamState state = State();
    return IsOneOf(state, StreamState::Running, StreamState::RunningRecoveryQueued) ||
           IsOneOf(state, StreamState::Halted, StreamState::HaltedRecoveryQueued);
}

bool PipeStream::RecoveryQueued() const
{
    const StreamState state = State();
    return IsOneOf(state, StreamState::StoppedRecoveryQueued, StreamState::RunningRecoveryQueued) ||
           IsOneOf(state, StreamState::HaltedRecoveryQueued, StreamState::ClosedRecoveryQueued);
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
    // Dependable because mMutex is held: ShutdownStream sets closing under it too, so closing
    // cannot appear before Started asserts its absence.
    if (IsClosing()) {
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL irql = AcquireLinkLock();
    Change(StreamEvent::StartBegun);
    ReleaseLinkLock(irql);

    // linkLock is released around the reset; mMutex, still held, keeps a stop or another start
    // from coming between StartBegun and Started.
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
    const bool running = Running();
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
    // Cleared before the count is read: a last transfer ending after the clear sets the event
    // again, and one ending earlier shows as 0. Clearing after the read could erase that wake and
    // cost a whole kAbortRepeatMs.
    KeClearEvent(&mInFlightIdle);
    if (ReadAcquire(&mInFlight) > 0) {
        (void)AbortPipe(&mPipe);
        // The wait runs without mMutex, so the owner can stop or start the stream meanwhile;
        // StartIfWanted therefore checks the state afresh.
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
        // The count decides, not the wait's result: a timeout that finds 0 is still a finished
        // stop.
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
    // Taking mMutex lets a start already past its closing check finish first; StopStream below
    // then stops whatever it started.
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
    if (!Running()) {
        return false;
    }
    return QueueRecovery(argument);
}

bool PipeStream::QueueRecovery(bool argument)
{
    if (RecoveryQueued()) {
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
    const bool again = !closing && Running() && mErrorCount > 0 && QueueRecovery(mRecoveryArgument);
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
    if (!IsClosing() && StartWanted() && !IsRunning()) {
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
    // Only the call that takes the count from 1 to 0 sets the event; the decrement's own result
    // shows which one that was.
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
