#include "serial/serial_timeouts.h"

#include "serial/millisecond_clock.h"

namespace {

constexpr ULONG kAll = 0xFFFFFFFF;  // MAXULONG
// Time charged when the baud rate is 0 and no time per byte can be derived.
constexpr ULONG kZeroBaudTransmitMs = 20;
constexpr ULONGLONG kBitTimesPerByte = 10;
constexpr ULONGLONG kMsPerSecond = 1000;

ULONG Saturate(ULONGLONG milliseconds)
{
    return milliseconds > kLongestTimeoutMs ? kLongestTimeoutMs : static_cast<ULONG>(milliseconds);
}

}  // namespace

ReadTimeoutMode ReadTimeoutModeOf(const SERIAL_TIMEOUTS& timeouts)
{
    const ULONG ri = timeouts.ReadIntervalTimeout;
    const ULONG rm = timeouts.ReadTotalTimeoutMultiplier;
    const ULONG rc = timeouts.ReadTotalTimeoutConstant;
    if (ri == 0 && rm == 0 && rc == 0) {
        return kReadUntilFull;
    }
    if (ri == kAll && rm == kAll && rc != 0) {
        return kReadWaitForFirstBytes;
    }
    // Another multiplier, such as RM = 5 with RC = 0, falls through to the timed mode.
    if (ri == kAll && rc == 0 && (rm == 0 || rm == kAll)) {
        return kReadReturnAtOnce;
    }
    return kReadTimed;
}

ULONG ReadTotalTimeout(ReadTimeoutMode mode, const SERIAL_TIMEOUTS& timeouts, ULONG length)
{
    switch (mode) {
    case kReadTimed:
        return Saturate(ULONGLONG(timeouts.ReadTotalTimeoutMultiplier) * length + timeouts.ReadTotalTimeoutConstant);
    case kReadWaitForFirstBytes: return Saturate(timeouts.ReadTotalTimeoutConstant);
    default: return 0;
    }
}

ULONG WriteTotalTimeout(const SERIAL_TIMEOUTS& timeouts, ULONG length)
{
    return Saturate(ULONGLONG(timeouts.WriteTotalTimeoutMultiplier) * length + timeouts.WriteTotalTimeoutConstant);
}

ULONG SimulatedTransmitTime(ULONG baudRate, ULONG length)
{
    if (baudRate == 0) {
        return kZeroBaudTransmitMs;
    }
    // 9600 baud gives 960, so 100 bytes take 104 ms.
    const ULONGLONG bytesPerSecond = baudRate / kBitTimesPerByte;
    // Below 10 baud a tenth of the rate is 0: divide the bit times instead.
    const ULONGLONG milliseconds = bytesPerSecond != 0 ? length * kMsPerSecond / bytesPerSecond
                                                       : length * kMsPerSecond * kBitTimesPerByte / baudRate;
    const ULONG clamped = Saturate(milliseconds);
    // One byte at 115200 baud divides to 0 ms.
    return clamped == 0 ? 1 : clamped;
}
