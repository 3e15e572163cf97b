// How the link reports to its port. The reports are made at DISPATCH_LEVEL
// with the link's linkLock held: an implementation must not take linkLock or
// any lock held while the link is called (the port only records the event
// and queues a DPC).
#pragma once

#include "platform/wdk.h"

class LinkListener {
public:
    virtual ULONG InterfaceVersion() = 0;
    // Payload of an answer transfer is on the receive list.
    virtual void DataReceived(const UCHAR* data, ULONG length) = 0;
    // A USBTMC instrument has no modem lines: never called.
    virtual void LineStateChanged(ULONG lineState) = 0;
    // The staging buffer was emptied, or the OUT writer has room.
    virtual void TransmitDone() = 0;
    // Never called by this link.
    virtual PWCHAR QueryPortName(PWCHAR buffer, ULONG byteSize) = 0;
    // Something the device sent or refused was lost on the way, as a serial
    // line reports it: SERIAL_ERROR_FRAMING for an answer transfer rejected
    // as malformed, SERIAL_ERROR_OVERRUN for a command discarded after a
    // failed bulk-OUT transfer, reported just before that command's
    // TransmitDone. Added after the older slots.
    virtual void DeviceFault(ULONG serialError) = 0;

protected:
    ~LinkListener() = default;
};
