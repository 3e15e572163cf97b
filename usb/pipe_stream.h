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
//
// States (running, closing, recovery queued, start wanted and the error
// count, changed only by Change, against the table at StreamEvent):
//   Constructed -> Configure -> Stopped;
//   Stopped -> StartStream -> Running;
//   Running -> a failed transfer -> Recovering -> (recovery run) Running,
//     or Stopped when the reset fails or the owner stopped the stream,
//     or Recovering again when an owner's start during the run failed;
//   Running -> device gone -> Stopped (until the owner starts it);
//   Running/Recovering -> StopStream -> Stopped;
//   any -> ShutdownStream -> Closed -> (owner clears closing) Configure.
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

// What changes a stream's state fields, and what each event requires; a
// change the table does not allow stops the system (frame/assertion.h).
// linkLock is held for every change; mMutex too where a field it guards
// changes.
//   event             requires                         changes
//   Configured        -                                recovery queued = false
//   StartBegun        not closing                      start wanted, error count = 0
//   Started           not closing                      running
//   OwnerStopped      -                                not start wanted, not running
//   Halted            -                                not running (a recovery's stop, device gone)
//   ShutDown          -                                closing
//   Reopened          not running                      not closing
//   RecoveryQueued    no recovery queued               recovery queued, not running
//   RecoveryEnded     recovery queued                  recovery not queued
//   TransferDone      -                                error count = 0
//   TransferFailed    -                                error count + 1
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

    bool IsClosing() const { return ReadAcquire(&mClosing) != 0; }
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

    // The one writer of the state fields, linkLock held (see StreamEvent).
    void Change(StreamEvent event);
    // linkLock held: queue the recovery run (stop, then StartStream(true)
    // while the owner wants the stream); false when one is queued already or
    // no work item could be had.
    bool QueueRecovery(bool argument);

    void TakeInFlight();
    void DropInFlight();  // sets mInFlightIdle at 0
    void TakePending();
    void DropPending();  // sets mPendingIdle at 0

    // linkLock guards these; Change writes them.
    bool mRunning;
    LONG mErrorCount;  // failed transfers since the last success or start
    LONG InFlight() const { return ReadAcquire(&mInFlight); }
    bool StartWanted() const { return mStartWanted; }  // linkLock or mMutex held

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

    LONG mClosing;            // mMutex and linkLock to change; StartStream refuses while set
    volatile LONG mInFlight;  // transfers handed to the bus and not through completion yet
    KEVENT mInFlightIdle;     // notification; set while mInFlight is 0
    volatile LONG mPending;   // transfers in flight, a queued DPC, a queued recovery
    KEVENT mPendingIdle;      // notification; set while mPending is 0
    // Serialises configure, start and stop, PASSIVE_LEVEL; held while
    // linkLock is taken, never waited for under a spin lock.
    KMUTEX mMutex;
    bool mStartWanted;  // mMutex and linkLock to change: the owner's last call was a start
    DeferredWork mRecoveryWork;
    bool mRecoveryQueued;    // linkLock
    bool mRecoveryArgument;  // linkLock; the argument of the last ScheduleRecovery
};
