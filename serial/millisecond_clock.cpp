/*
 * Turns system ticks into wrapping milliseconds and compares deadlines by subtraction.
 */
#include "serial/millisecond_clock.h"

namespace {

constexpr LONGLONG kHundredNsPerMs = 10000;

}  // namespace

ULONG MillisecondNow()
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // Scaled before dividing, so a tick's fraction of a millisecond is not lost.
    const LONGLONG hundredNs = ticks.QuadPart * static_cast<LONGLONG>(KeQueryTimeIncrement());
    return static_cast<ULONG>(hundredNs / kHundredNsPerMs);
}

ULONG DeadlineAfter(ULONG now, ULONG timeoutMs)
{
    if (timeoutMs == 0) {
        return kNoDeadline;
    }
    const ULONG deadline = now + timeoutMs;
    return deadline == kNoDeadline ? 1 : deadline;
}

LONG MillisecondsUntil(ULONG deadline, ULONG now)
{
    return static_cast<LONG>(deadline - now);
}

bool IsDue(ULONG deadline, ULONG now)
{
    // Deadline 5 at now 0xFFFFFFFB gives -10, not yet due; kNoDeadline gets no special treatment,
    // so a caller has to exclude it first.
    return static_cast<LONG>(now - deadline) >= 0;
}
