#include "frame/deferred_work.h"

#include "frame/relative_timeout.h"

namespace {

// Each wait is bounded so a stuck run shows up as repeated waits, not one
// silent one.
constexpr LONGLONG kIdleWaitTimeoutMs = 2000;

}  // namespace

void DeferredWork::Initialize()
{
    KeInitializeSpinLock(&mLock);
    mWorkItem = nullptr;
    mWorkDevice = nullptr;
    mRoutine = nullptr;
    mArg1 = nullptr;
    mArg2 = nullptr;
    mOutstanding = 0;
    KeInitializeEvent(&mIdle, NotificationEvent, TRUE);
}

bool DeferredWork::Queue(PDEVICE_OBJECT deviceObject, PDEFERRED_WORK_ROUTINE routine, PVOID arg1, PVOID arg2)
{
    bool queued = true;
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&mLock);
    mRoutine = routine;
    mArg1 = arg1;
    mArg2 = arg2;
    if (mWorkItem == nullptr) {
        PIO_WORKITEM workItem = IoAllocateWorkItem(deviceObject);
        if (workItem == nullptr) {
            mRoutine = nullptr;
            mArg1 = nullptr;
            mArg2 = nullptr;
            queued = false;
        } else {
            if (InterlockedIncrement(&mOutstanding) == 1) {
                KeClearEvent(&mIdle);
            }
            mWorkItem = workItem;
            mWorkDevice = deviceObject;
            IoQueueWorkItem(workItem, Run, DelayedWorkQueue, this);
        }
    }
    KeReleaseSpinLock(&mLock, oldIrql);
    return queued;
}

void DeferredWork::Run(PDEVICE_OBJECT deviceObject, PVOID context)
{
    auto* self = static_cast<DeferredWork*>(context);
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&self->mLock);
    PDEFERRED_WORK_ROUTINE routine = self->mRoutine;
    PVOID arg1 = self->mArg1;
    PVOID arg2 = self->mArg2;
    self->mRoutine = nullptr;
    if (self->mWorkItem != nullptr) {
        IoFreeWorkItem(self->mWorkItem);
        self->mWorkItem = nullptr;
        self->mWorkDevice = nullptr;
    }
    KeReleaseSpinLock(&self->mLock, oldIrql);

    if (routine != nullptr) {
        routine(deviceObject, arg1, arg2);
    }

    // Under the lock: a Queue in between cannot see a count of 0 and then
    // have its cleared event overtaken by this run's late set.
    oldIrql = KeAcquireSpinLockRaiseToDpc(&self->mLock);
    if (InterlockedDecrement(&self->mOutstanding) == 0) {
        KeSetEvent(&self->mIdle, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&self->mLock, oldIrql);
}

bool DeferredWork::IsIdle()
{
    // Taking the lock also waits out a run that has set mIdle but not yet
    // released the lock, after which it no longer touches this record.
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&mLock);
    bool idle = mOutstanding == 0;
    KeReleaseSpinLock(&mLock, oldIrql);
    return idle;
}

void DeferredWork::CancelAndWait()
{
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&mLock);
    mRoutine = nullptr;
    mArg1 = nullptr;
    mArg2 = nullptr;
    KeReleaseSpinLock(&mLock, oldIrql);

    LARGE_INTEGER timeout = RelativeTimeout(kIdleWaitTimeoutMs);
    for (;;) {
        if (KeWaitForSingleObject(&mIdle, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS && IsIdle()) {
            return;
        }
    }
}
