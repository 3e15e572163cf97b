// Kernel waits and timers take a due time in 100 ns units, negative for a
// time relative to now; the driver names its durations in milliseconds.
#pragma once

#include "platform/wdk.h"

constexpr LONGLONG k100nsPerMs = 10000;

inline LARGE_INTEGER RelativeTimeout(LONGLONG milliseconds)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -milliseconds * k100nsPerMs;
    return timeout;
}
