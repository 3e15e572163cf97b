// The port's pending reads (IRP_MJ_READ): the read time-out modes, the
// immediate paths tried before a read is queued, the filling of the oldest
// read from the receive ring, and the interval timer between bytes.
//
// Locking: as TimedRequestQueue; every operation here runs under the port
// lock, and the interval DPC takes it.
#pragma once

#include "serial/serial_timeouts.h"
#include "serial/timed_request_queue.h"

class ReadRequestQueue : public TimedRequestQueue {
public:
    ReadRequestQueue(TimedQueueOwner& owner, SerialSettings& settings, RingBuffer& receiveRing);
    ~ReadRequestQueue() override;

    ULONG RequestLength(PIRP request) override;
    ULONG TotalTimeout(ULONG length) override;
    void StopIntervalTimer() override;

    // Moves buffered bytes into the oldest read, finishing it when its mode
    // says it is done, else restarting the interval time-out; a finished
    // read's turn passes to the next one at once, so bytes left in the ring
    // never wait behind a read that could take them. Returns the bytes moved.
    ULONG FillHeadRead();

protected:
    bool SatisfyAtOnce(TrackedRequest* tracked) override;

private:
    static KDEFERRED_ROUTINE IntervalTimerDpc;
    void OnIntervalTimer();
    // The head read, still queued after moved more bytes: mode 3 restarts
    // the gap allowed before the next byte.
    void ArmIntervalTimer(TrackedRequest* head, ULONG moved);
    // From the settings' time-outs each time: nothing to keep in step.
    ReadTimeoutMode ReadMode() const { return ReadTimeoutModeOf(settings.Timeouts()); }

    KTIMER intervalTimer;   // the interval time-out between received bytes
    KDPC intervalTimerDpc;  // context: this queue
    // The ticket of the read the interval timer is armed for, 0 for none. A
    // DPC already queued when that read ended must not end the next one.
    ULONG intervalFor;
};
