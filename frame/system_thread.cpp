/*
 * Runs one caller-supplied routine on a system thread that can be joined. Start creates the thread
 * behind a closed gate, takes a reference to it and only then lets Trampoline call the body; Join
 * waits through that reference and clears the fields for another Start. mThread must be null
 * before the first Start.
 */
#include "frame/system_thread.h"

NTSTATUS SystemThread::Start(PKSTART_ROUTINE routine, PVOID context)
{
    if (mThread != nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    mRoutine = routine;
    mContext = context;
    mRunBody = FALSE;
    KeInitializeEvent(&mStartGate, NotificationEvent, FALSE);

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, Trampoline, this);
    if (!NT_SUCCESS(status)) {
        mRoutine = nullptr;
        mContext = nullptr;
        return status;
    }
    PVOID thread = nullptr;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    if (!NT_SUCCESS(status)) {
        StopUnstarted(handle);
        return status;
    }
    mThread = static_cast<PETHREAD>(thread);
    // Pairs with ReadAcquire in Trampoline; if set after the gate opened, the thread could read
    // FALSE and skip the body.
    WriteRelease(&mRunBody, TRUE);
    KeSetEvent(&mStartGate, IO_NO_INCREMENT, FALSE);
    ZwClose(handle);
    return STATUS_SUCCESS;
}

// The thread exists but could not be referenced: let it return without the
// body and wait for it through the handle, so it neither runs on state that
// the caller may free nor stays unjoinable.
void SystemThread::StopUnstarted(HANDLE handle)
{
    // mRunBody is still FALSE from Start, so Trampoline passes the gate and ends.
    KeSetEvent(&mStartGate, IO_NO_INCREMENT, FALSE);
    ZwWaitForSingleObject(handle, FALSE, nullptr);
    ZwClose(handle);
    mRoutine = nullptr;
    mContext = nullptr;
}

void SystemThread::Trampoline(PVOID context)
{
    auto* self = static_cast<SystemThread*>(context);
    KeWaitForSingleObject(&self->mStartGate, Executive, KernelMode, FALSE, nullptr);
    if (ReadAcquire(&self->mRunBody)) {
        self->mRoutine(self->mContext);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void SystemThread::Join()
{
    if (mThread == nullptr) {
        return;
    }
    // Must not be reached from the thread itself, which would wait forever for its own end.
    NTSTATUS status = KeWaitForSingleObject(mThread, Executive, KernelMode, FALSE, nullptr);
    if (status != STATUS_SUCCESS) {
        return;
    }
    ObfDereferenceObject(mThread);
    mThread = nullptr;
    mRoutine = nullptr;
    mContext = nullptr;
}
