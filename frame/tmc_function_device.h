// The function device of one USBTMC device: attached above the USB bus
// driver's PDO, it takes part in PnP and power and binds the device to a
// SerialPort, a new one (dynamic mode) or, in static mode, the port that
// still holds the device's driver key name. It is where the frame binds the
// port, so this one frame file knows serial/.
//
// Modes, from "StaticDeviceObject" in the hardware key:
//   dynamic (0): this device object is named and is the port's; every
//     request of the port arrives here and is forwarded to it;
//   static (not 0): this device object is unnamed; the port has a named
//     device object of its own and outlives this function device.
#pragma once

#include "frame/lower_device_link.h"
#include "frame/pnp_device.h"
#include "frame/pool_tag.h"

class SerialPort;
class TmcDriver;

constexpr ULONG kDeviceObjectNameCapacity = 40;  // characters of "DeviceObjectName"
constexpr ULONG kDriverKeyNameBytes = 512;       // the copy kept while AddDevice runs
constexpr ULONG kDriverKeyNameMaxChars = 255;
constexpr ULONG kDriverKeyPropertyBytes = 200;  // what IoGetDeviceProperty may fill

class TmcFunctionDevice : public PnpDevice {
public:
    static constexpr ULONG kPoolTag = PoolTag("Drv2");
    static constexpr ULONG kDriverKeyNameTag = PoolTag("DeID");

    TmcFunctionDevice();
    ~TmcFunctionDevice() override;

    NTSTATUS Pnp(DeviceExtensionHeader* header, PIRP request) override;
    NTSTATUS Create(PIRP request) override;
    NTSTATUS Cleanup(PIRP request) override;
    NTSTATUS Close(PIRP request) override;
    NTSTATUS Read(PIRP request) override;
    NTSTATUS Write(PIRP request) override;
    NTSTATUS Flush(PIRP request) override;
    NTSTATUS DeviceControl(PIRP request) override;
    NTSTATUS InternalDeviceControl(PIRP request) override;

    // A reference on the port, then its openMutex: PnP state changes are
    // serialised with open, cleanup and close, and the port stays.
    void LockDevice() override;
    void UnlockDevice() override;

    void OnCapabilitiesQueried(PDEVICE_CAPABILITIES capabilities) override;
    NTSTATUS OnStartDevice(PIRP request) override;
    void OnStopDevice() override;
    void OnRemoveDevice() override;
    void OnSurpriseRemoval() override;
    void OnPowerDown(DEVICE_POWER_STATE state) override;
    NTSTATUS OnPowerUp(DEVICE_POWER_STATE state) override;

    // Called once by TmcDriver::AddDevice, which deletes the object when it fails.
    virtual NTSTATUS OnAddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice);

    TmcDriver* mDriver = nullptr;
    LowerDeviceLink mLowerDeviceLink;
    SerialPort* mPort = nullptr;
    ULONG mStaticDeviceObject = 0;
    WCHAR mDeviceObjectName[kDeviceObjectNameCapacity] = {};

private:
    NTSTATUS CreateNamedDeviceObject(PWCHAR name);
    NTSTATUS FindOrCreatePort(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice, PCWSTR deviceName,
                              PWCHAR* driverKeyName, SerialPort** port);
    NTSTATUS ReadDriverKeyName(PDEVICE_OBJECT physicalDevice, PWCHAR* name);
    void Bind(SerialPort* port);
};
