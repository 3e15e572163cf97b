// The tests' view of a port's inside: the open handle's state they watch,
// and the objects they preempt at or wait on. A header the port offers for
// tests; the driver itself never includes it.
#pragma once

#include "serial/serial_port.h"

class PortProbe {
public:
    static OpenState* Open(SerialPort* port) { return port->Open(); }
    static KSPIN_LOCK& PortLock(SerialPort* port) { return port->portLock; }
    static IrpQueue& FlushQueue(SerialPort* port) { return port->flushQueue; }
    static KTIMER& FlushTimer(SerialPort* port) { return port->flushTimer; }
    static KEVENT& TxEmptyEvent(SerialPort* port) { return port->txEmptyEvent; }
    static TmcLink& EmbeddedLink(SerialPort* port) { return port->tmcLink; }
    static const PoolWideString& StaticId(SerialPort* port) { return port->staticId; }
    // Port lock held: the flag characters of the settings as DataReceived sees them.
    static void PublishFlagChars(SerialPort* port) { port->PublishFlagChars(); }
};
