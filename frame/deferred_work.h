// One deferred call at a time on a system worker thread, with a way to wait
// until no call is queued or running.
//
// States: idle (mOutstanding 0, mIdle set) -> queued (work item held, count 1)
// -> running (work item freed, routine called) -> idle. A Queue while a run is
// queued replaces the pending routine and arguments; a Queue while a run is
// executing allocates a new work item and raises the count to 2.
#pragma once

#include "platform/wdk.h"

typedef VOID DEFERRED_WORK_ROUTINE(PDEVICE_OBJECT deviceObject, PVOID arg1, PVOID arg2);
typedef DEFERRED_WORK_ROUTINE* PDEFERRED_WORK_ROUTINE;

class DeferredWork {
public:
    void Initialize();
    // Callable up to DISPATCH_LEVEL. False when no work item can be allocated;
    // nothing is then pending.
    bool Queue(PDEVICE_OBJECT deviceObject, PDEFERRED_WORK_ROUTINE routine, PVOID arg1, PVOID arg2);
    // A run already queued calls nothing; returns once no run is queued or
    // running. The owner calls it before the record goes away. PASSIVE_LEVEL.
    void CancelAndWait();

    // Guards every field below except mIdle's own state; a leaf lock, taken at
    // up to DISPATCH_LEVEL. mOutstanding changes and mIdle's set and clear
    // happen under it, so the event always tells the count's truth.
    KSPIN_LOCK mLock;
    PIO_WORKITEM mWorkItem;  // while a run is queued and has not yet started
    PDEVICE_OBJECT mWorkDevice;
    PDEFERRED_WORK_ROUTINE mRoutine;
    PVOID mArg1;
    PVOID mArg2;
    volatile LONG mOutstanding;  // runs queued or running
    KEVENT mIdle;                // notification; signalled while mOutstanding is 0

private:
    static IO_WORKITEM_ROUTINE Run;
    bool IsIdle();
};
