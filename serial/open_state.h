// What one open of the port owns, from its Create to its Close: the serial
// settings with their statistics, the two rings, the read and write queues,
// the emulated line word and the DTR/RTS word. The open creates it and the
// close (or a failed open, or the removal that ends a dynamic port's
// handle) destroys it, so every open starts from the construction values
// with nothing reset or kept by hand. What outlives a handle is the port's:
// the flow-control limits, the wait mask and its events, the last modem
// status, the flush queue.
//
// Locking: the port lock guards everything here. The port creates and
// destroys the object under its openMutex and publishes it under the port
// lock; before destroying it, it stops the queues' timers and flushes the
// queued DPCs, and the queues' cancel routines no longer look at a queue
// once it has let go of their request.
#pragma once

#include "frame/pool_object.h"
#include "frame/pool_tag.h"
#include "serial/read_request_queue.h"
#include "serial/ring_buffer.h"
#include "serial/serial_settings.h"
#include "serial/write_request_queue.h"

class OpenState : public PoolObject {
public:
    static constexpr ULONG kPoolTag = PoolTag("POpn");
    static constexpr ULONG kInitialControlLines = 2;  // RTS on, DTR off

    // owner: the port, whose lock and completion list the queues use.
    // lineState: the configured line word an open starts with.
    OpenState(TimedQueueOwner& owner, ULONG lineState);
    // Cancels what the queues still hold onto the owner's completion list.
    ~OpenState() override;
    OpenState(const OpenState&) = delete;
    OpenState& operator=(const OpenState&) = delete;

    SerialSettings& Settings() { return settings; }
    RingBuffer& RxRing() { return rxRing; }
    RingBuffer& TxRing() { return txRing; }
    ReadRequestQueue& ReadQueue() { return readQueue; }
    WriteRequestQueue& WriteQueue() { return writeQueue; }

    // The transmit ring, then the receive ring, at the settings' queue
    // sizes; both are tried. Port lock held.
    bool AllocateRings();
    // Port lock taken here: the timers of both queues; the queued requests
    // cancelled, writes first.
    void EnableTimers();
    void DisableTimers();
    void CancelRequests();

    // The emulated modem lines (SERIAL_MSR_* positions): the configured word
    // while the device is started, 0 while it is away.
    ULONG LineState() const { return lineState; }
    void SetLineState(ULONG lines) { lineState = lines; }
    // The DTR/RTS word sent to the link: bit 0 DTR, bit 1 RTS.
    ULONG ControlLines() const { return controlLines; }
    void SetControlLines(ULONG lines) { controlLines = lines; }

private:
    TimedQueueOwner& owner;
    SerialSettings settings;
    RingBuffer rxRing;  // received bytes waiting for a read
    RingBuffer txRing;  // written bytes waiting for the link
    // After the rings and the settings they use, so they go first.
    ReadRequestQueue readQueue{owner, settings, rxRing};
    WriteRequestQueue writeQueue{owner, settings, txRing};
    ULONG lineState;
    ULONG controlLines = kInitialControlLines;
};
