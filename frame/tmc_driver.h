// The driver singleton: driver-wide state shared by every device, namely
// the list of every serial port object that exists.
#pragma once

#include "frame/driver_base.h"
#include "frame/pool_tag.h"

class TmcDriver : public DriverBase {
public:
    static constexpr ULONG kPoolTag = PoolTag("gDrv");

    TmcDriver();
    ~TmcDriver() override;

    // Creates the function device of a USB device (tmc_function_device.cpp).
    NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) override;

    // Guards mPorts. A leaf lock: nothing else is acquired while it is held;
    // taken at up to DISPATCH_LEVEL.
    KSPIN_LOCK mPortListLock;
    // Every port object, linked through the port's own list entry; self-linked
    // when empty.
    LIST_ENTRY mPorts;
};

// The one driver object: set by DriverEntry, cleared by the unload routine;
// no request can arrive while it changes.
extern TmcDriver* gDriver;
