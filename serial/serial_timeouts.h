// The serial time-out arithmetic of reads and writes, as pure functions.
// Products are computed in 64 bits: a result that fits in 32 bits is what
// the 32-bit formula gives, a larger one saturates instead of wrapping to a
// short time-out. Every result is at most kLongestTimeoutMs; 0 means no
// total time-out.
#pragma once

#include "platform/wdk.h"

// How a read ends, from the read fields of SERIAL_TIMEOUTS (RI, RM, RC).
enum ReadTimeoutMode : ULONG {
    kReadUntilFull = 0,          // RI = RM = RC = 0: only when full, or cancelled
    kReadWaitForFirstBytes = 1,  // RI = RM = MAXULONG, RC > 0: what is there, else the first bytes within RC
    kReadReturnAtOnce = 2,       // RI = MAXULONG, RC = 0, RM 0 or MAXULONG: whatever is buffered, even nothing
    kReadTimed = 3,              // anything else: total RM x length + RC, interval RI between bytes
};

ReadTimeoutMode ReadTimeoutModeOf(const SERIAL_TIMEOUTS& timeouts);

// The total time-out of a read of length bytes in that mode.
ULONG ReadTotalTimeout(ReadTimeoutMode mode, const SERIAL_TIMEOUTS& timeouts, ULONG length);

// WriteTotalTimeoutMultiplier x length + WriteTotalTimeoutConstant.
ULONG WriteTotalTimeout(const SERIAL_TIMEOUTS& timeouts, ULONG length);

// How long sending length bytes at baudRate takes, 10 bit times a byte:
// the time a write is held while the device is away in the mode that
// pretends to send. Never 0, so such a write always ends.
ULONG SimulatedTransmitTime(ULONG baudRate, ULONG length);
