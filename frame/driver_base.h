// Driver-wide events as virtual operations; DriverEntry, the unload routine
// and DispatchAddDevice call them on the one driver object.
#pragma once

#include "frame/pool_object.h"

class DriverBase : public PoolObject {
public:
    ~DriverBase() override;
    // Before the entry points are registered; a failure fails DriverEntry.
    virtual NTSTATUS OnDriverEntry(PUNICODE_STRING registryPath);
    // After the entry points are registered.
    virtual void OnDriverReady(PUNICODE_STRING registryPath);
    virtual void OnDriverUnload(PDRIVER_OBJECT driverObject);
    virtual NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);

    PDRIVER_OBJECT mDriverObject = nullptr;
};
