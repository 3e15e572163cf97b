#include "serial/receive_events.h"

namespace {

// RX80FULL when the free space is below this share of the ring.
constexpr ULONGLONG kFullPercent = 100;
constexpr ULONGLONG kFreeBelowPercent = 20;

bool HoldsFlagChar(const UCHAR* data, ULONG length, const SERIAL_CHARS& chars)
{
    const UCHAR flags[] = {chars.EventChar, chars.ErrorChar, chars.EofChar};
    for (ULONG i = 0; i < length; i++) {
        for (UCHAR flag : flags) {
            if (flag != 0 && data[i] == flag) {
                return true;
            }
        }
    }
    return false;
}

bool PastEightyPercent(ULONG ringSize, ULONG ringCount)
{
    // Size and count are read apart: a ring being reallocated may show a
    // count above its size for a moment; count that as no room.
    const ULONGLONG room = ringCount >= ringSize ? 0 : ringSize - ringCount;
    // In 64 bits, so a large ring does not wrap the products.
    return room * kFullPercent < ULONGLONG(ringSize) * kFreeBelowPercent;
}

}  // namespace

ULONG ReceiveEvents(const UCHAR* data, ULONG length, const SERIAL_CHARS& chars, ULONG ringSize, ULONG ringCount)
{
    ULONG events = 0;
    if (length != 0) {
        events |= SERIAL_EV_RXCHAR;
        if (HoldsFlagChar(data, length, chars)) {
            events |= SERIAL_EV_RXFLAG;
        }
    }
    if (PastEightyPercent(ringSize, ringCount)) {
        events |= SERIAL_EV_RX80FULL;
    }
    return events;
}
