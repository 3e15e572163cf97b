// The wait-mask events that received data raises, worked out where the link
// reports it (in the link's context, without the port lock): RXCHAR for any
// data, RXFLAG when it holds one of the nonzero flag characters, RX80FULL
// when the receive ring is past 80 %. The ring's size and count are the
// values read at that moment (atomically, RingBuffer::Size and Count); the
// data reported is not in the ring yet. A pure function; any IRQL.
#pragma once

#include "platform/wdk.h"

// Of chars only EventChar, ErrorChar and EofChar count, and only when nonzero.
ULONG ReceiveEvents(const UCHAR* data, ULONG length, const SERIAL_CHARS& chars, ULONG ringSize, ULONG ringCount);
