// The port's pending writes (IRP_MJ_WRITE) and immediate characters
// (IOCTL_SERIAL_IMMEDIATE_CHAR), oldest first: their total time-outs and the
// moving of the oldest one's bytes into the transmit ring. A write is done
// when its last byte is in the ring.
//
// Locking: as TimedRequestQueue; every operation here runs under the port lock.
#pragma once

#include "serial/timed_request_queue.h"

class WriteRequestQueue : public TimedRequestQueue {
public:
    WriteRequestQueue(TimedQueueOwner& owner, SerialSettings& settings, RingBuffer& transmitRing);

    ULONG RequestLength(PIRP request) override;
    ULONG TotalTimeout(ULONG length) override;

    // Puts the oldest write's remaining bytes into the transmit ring as far
    // as there is room, finishing it when all are in. A zero-length write at
    // the head finishes at once. Returns the bytes moved.
    ULONG FillRingFromHeadWrite();
};
