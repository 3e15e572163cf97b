// The kernel's entry points for request packets: each finds the device's
// header, takes its remove lock with the request as tag and calls the owner's
// operation for the request type.
#pragma once

#include "platform/wdk.h"

DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchCleanup;
DRIVER_DISPATCH DispatchClose;
DRIVER_DISPATCH DispatchRead;
DRIVER_DISPATCH DispatchWrite;
DRIVER_DISPATCH DispatchFlushBuffers;
DRIVER_DISPATCH DispatchDeviceControl;
DRIVER_DISPATCH DispatchInternalDeviceControl;
DRIVER_DISPATCH DispatchSystemControl;
// The PnP and power handlers own the remove-lock reference once called.
DRIVER_DISPATCH DispatchPower;
DRIVER_DISPATCH DispatchPnp;

// Registers the routines above in the driver object's MajorFunction table.
void RegisterDispatchRoutines(PDRIVER_OBJECT driverObject);
