// One dedicated system thread: empty -> started (Start) -> empty after Join.
#pragma once

#include "platform/wdk.h"

class SystemThread {
public:
    // STATUS_UNSUCCESSFUL, creating nothing, while a thread is held. On any
    // failure no thread is left behind. PASSIVE_LEVEL.
    NTSTATUS Start(PKSTART_ROUTINE routine, PVOID context);
    // The owner first makes the body return by its own stop signal; Join then
    // waits for the thread to end and releases it. PASSIVE_LEVEL.
    void Join();

    PETHREAD mThread;  // referenced thread object, null when none
    PKSTART_ROUTINE mRoutine;
    PVOID mContext;

private:
    static KSTART_ROUTINE Trampoline;
    void StopUnstarted(HANDLE handle);

    // The new thread waits here until Start knows whether it holds a
    // reference to it; mRunBody, written before the gate opens, tells the
    // thread whether to run the body or return at once.
    KEVENT mStartGate;
    volatile LONG mRunBody;
};
