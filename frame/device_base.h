// Root of every object that owns a device object. Each request type is one
// virtual operation, reached only through the dispatch routines, which hold
// the device's remove lock around the call.
#pragma once

#include "frame/device_extension.h"
#include "frame/pool_object.h"

class DeviceBase : public PoolObject {
public:
    ~DeviceBase() override;

    // Pnp and Power own the remove-lock reference taken for the request: they
    // release it once the request is completed or passed on.
    virtual NTSTATUS Pnp(DeviceExtensionHeader* header, PIRP request);
    virtual NTSTATUS Power(DeviceExtensionHeader* header, PIRP request);
    virtual NTSTATUS SystemControl(PIRP request);
    virtual NTSTATUS Create(PIRP request);
    virtual NTSTATUS Cleanup(PIRP request);
    virtual NTSTATUS Close(PIRP request);
    virtual NTSTATUS Read(PIRP request);
    virtual NTSTATUS Write(PIRP request);
    virtual NTSTATUS Flush(PIRP request);
    virtual NTSTATUS DeviceControl(PIRP request);
    virtual NTSTATUS InternalDeviceControl(PIRP request);
    // Every request type a class does not handle ends here.
    virtual NTSTATUS DefaultRequest(PIRP request);

    // An exclusive FILE_DEVICE_SERIAL_PORT device object owned by this object,
    // named or (name null) unnamed. The caller sets the device flags.
    NTSTATUS CreateDeviceObject(PUNICODE_STRING name);
    // Clears the owner, then deletes the device object; does not detach.
    void DeleteDeviceObject();

    PDEVICE_OBJECT mDeviceObject = nullptr;

protected:
    DeviceBase() = default;
};

// Completes a request this driver does not serve: STATUS_NOT_SUPPORTED,
// Information 0, no priority boost.
NTSTATUS CompleteNotSupported(PIRP request);
