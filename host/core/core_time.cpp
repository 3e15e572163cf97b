// The platform's time queries, all on the host's one clock: interrupt time is
// host time, the tick count is host time in ticks, the system time starts at
// a fixed date.
#include "host/sched/sched.h"

VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount)
{
    CurrentCount->QuadPart = host::Now() / host::TickLength();
}

ULONG KeQueryTimeIncrement(void)
{
    return host::TickLength();
}

ULONGLONG KeQueryInterruptTime(void)
{
    return ULONGLONG(host::Now());
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = host::kStartSystemTime + host::Now();
}
