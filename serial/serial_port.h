// The object behind the emulated COM port: one per USBTMC device. It serves
// a device object (the function device's in dynamic mode, its own named one
// in static mode), makes itself visible as a COM name, a SERIALCOMM value and
// device interfaces, embeds the device's TmcLink and answers its reports as
// its LinkListener. In static mode it outlives the USB device, found again by
// the device's driver key name, so that a handle may stay open across
// unplugging.
//
// Locks (the driver's order is written in usb/pipe_stream.h):
//   openMutex, PASSIVE_LEVEL: open, cleanup, close, every PnP state change
//     (the function device's LockDevice) and power-up.
//   portLock, up to DISPATCH_LEVEL: settings, rings, request queues, events.
//   dpcLock, up to DISPATCH_LEVEL, a leaf: queueing the two link DPCs, taken
//     from the link's reports under its linkLock.
// Handed between threads without a lock (atomics): referenceCount,
// linkStarted, link.
#pragma once

#include "frame/device_base.h"
#include "frame/lower_device_link.h"
#include "frame/pool_tag.h"
#include "serial/completion_list.h"
#include "serial/dpc_completion_queue.h"
#include "serial/pool_wide_string.h"
#include "serial/serial_settings.h"
#include "tmc/link_listener.h"
#include "tmc/tmc_link.h"

class SerialPort;
class TmcDriver;

// A port's link in the driver's port list; the port is not standard-layout,
// so the entry carries its owner instead of being found by offset.
struct PortListEntry {
    LIST_ENTRY links;  // self-linked while not in the list
    SerialPort* port;
};

// Capacities of the port's names, in characters.
constexpr ULONG kPortNameChars = 128;
constexpr ULONG kInterfaceGuidChars = 40;
constexpr ULONG kDeviceObjectNameChars = 40;
constexpr ULONG kDeviceNameBytes = 256;
// Device-object names "\Device\" + base + 0 to 255.
constexpr ULONG kDeviceNumbers = 256;
constexpr WCHAR kDeviceNamePrefix[] = WIDE("zorvport");

// The texts of a failed COM naming: the first when the symbolic link cannot
// be created, the second whenever the registration fails at start.
constexpr WCHAR kSymbolicLinkFailedText[] =
    WIDE("Cannot create symbolic link. Use Device Manager to select a free COM port for this driver.");
constexpr WCHAR kRegistrationFailedText[] =
    WIDE("Cannot create symbolic link. Assign a free COM port number in the property page of the device manager.");

class SerialPort : public DeviceBase, public LinkListener {
public:
    static constexpr ULONG kPoolTag = PoolTag("PnpD");

    SerialPort();
    ~SerialPort() override;

    // The port's own operations, in slot order, called by the function device.
    // Reads the options from the hardware key, creates the static device
    // object, joins the driver's port list.
    virtual NTSTATUS ConfigurePort(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDevice);
    virtual NTSTATUS StartDevice();
    virtual void StopDevice();
    virtual void RemoveDevice();
    virtual void SurpriseRemoveDevice();
    virtual void PowerDown(DEVICE_POWER_STATE state);
    virtual NTSTATUS PowerUp(DEVICE_POWER_STATE state);
    virtual void AdjustCapabilities(PDEVICE_CAPABILITIES capabilities);
    // Not called within the driver; kept for the slot order.
    virtual void LockPort();
    virtual void UnlockPort();

    // LinkListener: called by the link at DISPATCH_LEVEL under its linkLock.
    ULONG InterfaceVersion() override;
    void DataReceived(const UCHAR* data, ULONG length) override;
    void LineStateChanged(ULONG lineState) override;  // never called by the link
    void TransmitDone() override;
    PWCHAR QueryPortName(PWCHAR buffer, ULONG byteSize) override;  // never called by the link

    // The COM name, SERIALCOMM value and interfaces; every failure leaves
    // nothing registered. PASSIVE_LEVEL, on the PnP paths.
    NTSTATUS RegisterPort();
    void UnregisterPort();
    // A copy of the device's driver key name; false without pool.
    bool SetStaticId(PCWSTR text);

    bool IsStatic() const { return StaticDeviceObject != 0; }
    bool LinkStarted() const { return ReadAcquire(&linkStarted) != 0; }

    // ---- members in the design's order
    PDEVICE_OBJECT portDevice = nullptr;  // the device object served; names the port in the event log
    CompletionList completionList;
    volatile LONG linkStarted = 0;  // from a successful start to the next stop
    SerialSettings settings;
    ULONG lineState = 0;        // emulated modem lines: bit 4 CTS, 5 DSR, 6 RI, 7 DCD
    ULONG lastModemStatus = 0;
    WCHAR interfaceGuidText[kInterfaceGuidChars] = {};
    // Options from the hardware key, in reading order of the table they
    // come from; a value that cannot be read is 0.
    ULONG IgnorePurgeTxClear = 0;
    ULONG StaticDeviceObject = 0;
    ULONG DisConWriteMode = 0;
    ULONG DefaultLineState = 0;
    ULONG ClearRtsDtrOnClose = 0;
    ULONG DisableComLink = 0;
    ULONG UseCtsDsrFlowControl = 0;
    ULONG WaitOnClose = 0;
    WCHAR deviceObjectName[kDeviceObjectNameChars] = {};
    TmcLink* volatile link = nullptr;  // tmcLink while started; null on a failed start and after removal
    TmcLink tmcLink;
    TmcDriver* driver = nullptr;  // whose port list holds this port
    PoolWideString staticId;
    KSPIN_LOCK portLock;
    DpcCompletionQueue deferredCompletions;
    PortListEntry portListEntry;
    KEVENT txEmptyEvent;
    WCHAR portName[kPortNameChars] = {};
    UNICODE_STRING deviceName;  // "\Device\..." of the device object served
    UNICODE_STRING dosDeviceName;  // "\DosDevices\" + portName
    bool symbolicLinkCreated = false;
    bool serialCommWritten = false;
    UNICODE_STRING comPortInterface = {};  // the interface's symbolic link name, once registered
    bool comPortInterfaceEnabled = false;
    UNICODE_STRING userInterface = {};
    bool userInterfaceEnabled = false;
    ULONG openCount = 0;
    volatile LONG referenceCount = 0;  // function device, open handle, LockDevice holders
    LowerDeviceLink* lowerLink = nullptr;  // the function device's; null after removal
    KMUTEX openMutex;
    ULONG controlLines = kInitialControlLines;
    KSPIN_LOCK dpcLock;

private:
    static constexpr ULONG kInitialControlLines = 2;
    WCHAR deviceNameBuffer[kDeviceNameBytes / sizeof(WCHAR)] = {};
    WCHAR dosDeviceNameBuffer[kDeviceNameBytes / sizeof(WCHAR)] = {};

    NTSTATUS CreatePortDeviceObject();
    NTSTATUS RegisterSteps();
    NTSTATUS RegisterComName();
    void ShutDownPort(bool unconfigure);
    NTSTATUS FailStart(NTSTATUS status);
};
