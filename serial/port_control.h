// What the serial control handlers share: the result a handler gives the
// common path (SerialPort::DecodeControl, in port_control.cpp) and the table
// entry that decodes a code. The tables are in
// port_control.cpp (IRP_MJ_DEVICE_CONTROL) and control_internal.cpp
// (IRP_MJ_INTERNAL_DEVICE_CONTROL); the handlers in port_control.cpp and
// control_*.cpp, each run under the port lock.
#pragma once

#include "serial/serial_port.h"

// What a handler did with the request: completed by the common path with
// status and information, or handed on (the receiver completes it, status
// is what it returned).
struct SerialPort::ControlResult {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    bool handedOn = false;
};

// What a code missing from the table gets: refused as invalid, or first held
// to the device gate as the table's gated codes are.
enum class SerialPort::UnknownControl { Invalid, Gated };

struct SerialPort::ControlEntry {
    ULONG code;
    ULONG inMin;
    ULONG outMin;
    bool gated;  // refused while a dynamic port's device is away
    ControlResult (SerialPort::*handler)(PIRP request, PVOID buffer);
};
