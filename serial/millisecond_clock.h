// The port's millisecond clock and the deadlines on it. The clock is a u32
// that wraps (about every 49.7 days); deadlines are compared by the signed
// difference, so a wrap between submission and expiry changes nothing as
// long as a time-out stays below 2^31 ms. Callable at any IRQL.
#pragma once

#include "platform/wdk.h"

// A deadline of 0 is "never".
constexpr ULONG kNoDeadline = 0;
// The longest time-out the signed comparison can express.
constexpr ULONG kLongestTimeoutMs = 0x7FFFFFFF;

// The system tick count in milliseconds, truncated to 32 bits.
ULONG MillisecondNow();

// The deadline timeoutMs after now; kNoDeadline when timeoutMs is 0. A sum
// that wraps onto 0 becomes 1, one millisecond later, so that it does not
// read as "never".
ULONG DeadlineAfter(ULONG now, ULONG timeoutMs);

// deadline - now as a signed value: 0 or below when the deadline is due.
LONG MillisecondsUntil(ULONG deadline, ULONG now);
bool IsDue(ULONG deadline, ULONG now);
