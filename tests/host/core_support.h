// Small helpers of the host core's tests.
#pragma once

#include "host/host.h"

#include <gtest/gtest.h>

constexpr int64_t kHundredNsPerMs = 10000;

inline LARGE_INTEGER RelativeMs(double ms)
{
    LARGE_INTEGER time;
    time.QuadPart = -int64_t(ms * kHundredNsPerMs);
    return time;
}

inline LARGE_INTEGER ZeroTimeout()
{
    LARGE_INTEGER time;
    time.QuadPart = 0;
    return time;
}

inline void SleepMs(double ms)
{
    LARGE_INTEGER interval = RelativeMs(ms);
    ASSERT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
}

// When a wait of `duration` starting at `start` (on a tick boundary) ends.
inline int64_t ExpiryAt(int64_t start, int64_t duration)
{
    const int64_t tick = host::TickLength();
    return start + (duration + tick - 1) / tick * tick;
}

inline NTSTATUS WaitMs(PVOID object, double ms)
{
    LARGE_INTEGER timeout = RelativeMs(ms);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

inline NTSTATUS WaitForever(PVOID object)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

// Runs body at DISPATCH_LEVEL on the calling thread.
template <class Body>
void AtDispatch(Body body)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    body();
    KeLowerIrql(old);
}
