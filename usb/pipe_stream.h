// The common base of the link's pipe streams: one bound pipe, its transfer
// pool, the counts of transfers in flight and of outstanding deferred
// activity, a mutex serialising configure, start and stop, and recovery
// from transfer errors through deferred work (abort, reset, start again).
//
// Lock order of the driver (each lock is described where it is declared):
//   kernel mutexes, PASSIVE_LEVEL: the port's openMutex, then a stream's mMutex;
//   spin locks: the port lock, then the link's linkLock, then the link's
//   receive-list lock, then a transfer pool's lock. A stream's recovery work
//   lock and the request queues' locks are taken under linkLock and take
//   nothing themselves. No mutex is waited for while a spin lock is held.
// Its states and their changes: StreamState, StreamEvent.
#pragma once

#include "frame/deferred_work.h"
#include "frame/lower_device_link.h"
#include "frame/pool_object.h"
#include "platform/wdk.h"
#include "usb/transfer_pool.h"
#include "usb/usb_configuration.h"
#include "usb/usb_pipe.h"

// StopStream aborts the pipe again each time this passes with transfers out.
constexpr LONGLONG kAbortRepeatMs = 500;
// ShutdownStream waits for deferred activity this long at a time.
constexpr LONGLONG kShutdownWaitMs = 5000;

// The stream's state: where it is in its life, and whether a recovery run
// (deferred work, ended by RecoveryEnded) is queued for it.
//   Stopped   configured; the owner has not started it, or stopped it
//   Running   started: transfers go out and are submitted again
//   Halted    the owner wants it running, but it is not: a start under way
//             or failed, a recovery's stop, the device gone
//   Closed    shut down: no start until the owner reopens it
// and each of them with a recovery run queued (...RecoveryQueued).
enum class StreamState : LONG {
    Stopped,
    Running,
    Halted,
    Closed,
    StoppedRecoveryQueued,
    RunningRecoveryQueued,
    HaltedRecoveryQueued,
    ClosedRecoveryQueued,
};

// What changes the state, only through PipeStream::Change and its table
// (pipe_stream.cpp), linkLock held; mMutex too for the owner's events, which
// alone change whether the stream is wanted or closed (StartBegun,
// OwnerStopped, ShutDown, Reopened). A queued run stays queued unless the
// event says otherwise; a change the table does not allow stops the system
// (frame/assertion.h).
//   event           from                             to
//   Configured      any                              the same, no run queued
//   StartBegun      Stopped, Halted                  Halted     (error count = 0)
//                   Running                          Running    (error count = 0)
//   Started         Halted, Running                  Running
//   OwnerStopped    Stopped, Running, Halted         Stopped
//                   Closed                           Closed
//   Halted          Running                          Halted     (a recovery's stop, device gone)
//                   Stopped, Halted, Closed          the same
//   ShutDown        any                              Closed
//   Reopened        Stopped, Closed                  Stopped
//                   Halted                           Halted
//   RecoveryQueued  Running, Halted, no run queued   Halted, a run queued
//   RecoveryEnded   any with a run queued            the same, no run queued
//   TransferDone    any                              the same   (error count = 0)
//   TransferFailed  any                              the same   (error count + 1)
enum class StreamEvent : ULONG {
    Configured,
    StartBegun,
    Started,
    OwnerStopped,
    Halted,
    ShutDown,
    Reopened,
    RecoveryQueued,
    RecoveryEnded,
    TransferDone,
    TransferFailed,
};

class PipeStream : public PoolObject {
public:
    PipeStream();
    ~PipeStream() override;

    virtual NTSTATUS StartStream(bool resetPipe) = 0;

    // The owner's spin lock (the link's linkLock) under which completions
    // and sink calls run; set before Configure.
    void SetOwner(PKSPIN_LOCK linkLock) { mLinkLock = linkLock; }

    // Stop submitting, abort outstanding transfers, wait until none is in
    // flight. The owner no longer wants the stream running: a recovery that
    // races this stop does not bring the stream back.
    void StopStream();
    // StopStream for good, then wait for deferred activity to end.
    void ShutdownStream();
    // Stop and start again with a pipe reset, but only while the owner wants
    // the stream running; decided under mMutex, so an owner's StopStream
    // racing the restart wins. Used by recovery and by the link's abort.
    NTSTATUS RestartStream();
    // linkLock held. Only while running and no recovery is queued.
    bool ScheduleRecovery(bool argument);

    bool IsClosing() const;
    // By the owner only, before it configures the stream again.
    void ClearClosing();
    UsbPipe* Pipe() { return &mPipe; }
    TransferPool* Pool() { return &mPool; }

protected:
    void AcquireMutex();
    void ReleaseMutex();
    KIRQL AcquireLinkLock() { return KeAcquireSpinLockRaiseToDpc(mLinkLock); }
    void ReleaseLinkLock(KIRQL irql) { KeReleaseSpinLock(mLinkLock, irql); }

    // Under mMutex: store the sink and the binding's parameters, bind the
    // pipe and, when that succeeded (*bound), rebuild the pool. A binding
    // that fails keeps the old pool.
    template <typename Sink>
    NTSTATUS ConfigureStream(Sink** sinkSlot, Sink* sink, LowerDeviceLink* lowerDeviceLink,
                             const UsbConfiguration* configuration, UCHAR endpointAddress, PDEVICE_OBJECT workDevice,
                             ULONG count, ULONG bufferSize, bool* bound)
    {
        AcquireMutex();
        *sinkSlot = sink;
        const NTSTATUS status =
            ConfigureLocked(lowerDeviceLink, configuration, endpointAddress, workDevice, count, bufferSize, bound);
        ReleaseMutex();
        return status;
    }
    // mMutex held: the common start (closing refused, error count cleared,
    // optional pipe reset, running on success).
    NTSTATUS BeginStart(bool resetPipe);

    // The one writer of the state and the error count, linkLock held (see
    // StreamEvent).
    void Change(StreamEvent event);
    // linkLock held: queue the recovery run (stop, then StartStream(true)
    // while the owner wants the stream); false when one is queued already or
    // no work item could be had.
    bool QueueRecovery(bool argument);

    void TakeInFlight();
    void DropInFlight();  // sets mInFlightIdle at 0
    void TakePending();
    void DropPending();  // sets mPendingIdle at 0

    bool Running() const;                            // linkLock held
    bool StartWanted() const;                        // linkLock or mMutex held: the owner's last call was a start
    LONG ErrorCount() const { return mErrorCount; }  // linkLock held
    LONG InFlight() const { return ReadAcquire(&mInFlight); }

    PKSPIN_LOCK mLinkLock;  // the owner's
    UsbPipe mPipe;
    LowerDeviceLink* mLowerLink;  // transfers go to its nextLowerDevice
    PDEVICE_OBJECT mWorkDevice;   // deferred work is allocated for it
    TransferPool mPool;

private:
    static DEFERRED_WORK_ROUTINE RecoveryRoutine;
    void RunRecovery();
    void StopTransfers(bool ownerStop);
    // StartStream(true) through the virtual slot, only while the owner wants
    // the stream running and nobody has started it meanwhile.
    NTSTATUS StartIfWanted();
    void WaitForInFlight();
    void WaitForPending();
    bool IsRunning();
    NTSTATUS ConfigureLocked(LowerDeviceLink* lowerDeviceLink, const UsbConfiguration* configuration,
                             UCHAR endpointAddress, PDEVICE_OBJECT workDevice, ULONG count, ULONG bufferSize,
                             bool* bound);

    StreamState State() const { return static_cast<StreamState>(ReadAcquire(&mState)); }
    bool RecoveryQueued() const;  // linkLock held

    // Written by Change only, with a release so that IsClosing may read it
    // without a lock; StreamState.
    volatile LONG mState;
    LONG mErrorCount;         // linkLock; failed transfers since the last success or start
    volatile LONG mInFlight;  // transfers handed to the bus and not through completion yet
    KEVENT mInFlightIdle;     // notification; set while mInFlight is 0
    volatile LONG mPending;   // transfers in flight, a queued DPC, a queued recovery
    KEVENT mPendingIdle;      // notification; set while mPending is 0
    // Serialises configure, start and stop, PASSIVE_LEVEL; held while
    // linkLock is taken, never waited for under a spin lock.
    KMUTEX mMutex;
    DeferredWork mRecoveryWork;
    bool mRecoveryArgument;  // linkLock; the argument of the last ScheduleRecovery
};
