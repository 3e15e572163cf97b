// The driver's list of every port object, and the references that keep a
// port alive: the function device's, an open handle's, and one for each
// LockDevice holder. The last reference unlinks and deletes the port under
// the list lock, so FindStaticPort never hands out a port being deleted.
#pragma once

#include "platform/wdk.h"

class SerialPort;
class TmcDriver;

// Appends a new port at the tail. Up to DISPATCH_LEVEL.
void InsertPort(TmcDriver* driver, SerialPort* port);
// The static port identified by a driver key name, with a reference taken;
// null when none has it.
SerialPort* FindStaticPort(TmcDriver* driver, PCWSTR driverKeyName);
void ReferencePort(SerialPort* port);
// Drops a reference; true when it was the last: the port is then out of the
// list and the caller deletes it.
bool DropReference(TmcDriver* driver, SerialPort* port);
// Drops a reference; the last one unlinks the port and deletes it.
// PASSIVE_LEVEL: deletion waits for the port's remove lock.
void ReleasePort(TmcDriver* driver, SerialPort* port);
