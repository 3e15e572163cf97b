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
// linkStarted, link, openCount, pendingRxEvents, pendingFramingErrors,
// pendingOverrunErrors, and the rings' size and
// count (read by the receive-event mapping and the cleanup drain).
#pragma once

#include "frame/device_base.h"
#include "frame/irp_queue.h"
#include "frame/lower_device_link.h"
#include "frame/pool_tag.h"
#include "serial/completion_list.h"
#include "serial/dpc_completion_queue.h"
#include "serial/pool_wide_string.h"
#include "serial/read_request_queue.h"
#include "serial/ring_buffer.h"
#include "serial/serial_events.h"
#include "serial/serial_settings.h"
#include "serial/write_request_queue.h"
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
// The texts of a failed reopen when the device of an open static port returns.
constexpr WCHAR kReopenStreamsFailedText[] = WIDE("Cannot start the streams in StartDevice");
constexpr WCHAR kReopenLineCodingFailedText[] = WIDE("Cannot SendLineCoding in StartDevice");
constexpr WCHAR kReopenPcStatusFailedText[] = WIDE("Cannot set the PC status in StartDevice");
constexpr WCHAR kOpenStreamsFailedText[] = WIDE("Open failed: Device fails Clear Feature Endpoint Stall.");

// How long the port waits for what it sends down itself, for a flush, for
// the transmit side at close, and between polls of the cleanup drain.
constexpr LONGLONG kInternalRequestTimeoutMs = 500;
constexpr LONGLONG kFlushTimeoutMs = 5000;
constexpr ULONG kCloseDrainCapMs = 5000;
constexpr LONGLONG kCleanupPollMs = 10;

class SerialPort : public DeviceBase, public LinkListener, private TimedQueueOwner, private SerialEvents::Owner {
public:
    static constexpr ULONG kPoolTag = PoolTag("PnpD");

    SerialPort();
    ~SerialPort() override;

    // Request handlers (Create, Cleanup, Close: port_open.cpp; Read:
    // port_read.cpp; Write, Flush: port_write.cpp; the controls:
    // port_control.cpp and control_*.cpp, InternalDeviceControl in
    // control_internal.cpp).
    NTSTATUS Create(PIRP request) override;
    NTSTATUS Cleanup(PIRP request) override;
    NTSTATUS Close(PIRP request) override;
    NTSTATUS Read(PIRP request) override;
    NTSTATUS Write(PIRP request) override;
    NTSTATUS Flush(PIRP request) override;
    NTSTATUS DeviceControl(PIRP request) override;
    NTSTATUS InternalDeviceControl(PIRP request) override;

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
    // Wait for and release openMutex: the function device's LockDevice and
    // UnlockDevice, around every PnP state change.
    virtual void LockPort();
    virtual void UnlockPort();

    // The function device's binding, before ConfigurePort: in dynamic mode
    // the port serves the function device's own named device object; the
    // driver whose port list takes the port.
    void ServeFunctionDevice(PDEVICE_OBJECT device, PCWSTR deviceObjectName);
    void SetDriver(TmcDriver* owner) { driver = owner; }
    // After ConfigurePort: the stack below, for the port's own requests and
    // for its link; a static port's own device object carries requests
    // down it.
    void BindToStack(LowerDeviceLink* lower);

    // LinkListener: called by the link at DISPATCH_LEVEL under its linkLock.
    ULONG InterfaceVersion() override;
    void DataReceived(const UCHAR* data, ULONG length) override;
    void LineStateChanged(ULONG lineState) override;  // never called by the link
    void TransmitDone() override;
    PWCHAR QueryPortName(PWCHAR buffer, ULONG byteSize) override;  // never called by the link
    void DeviceFault(ULONG serialError) override;

    // The COM name, SERIALCOMM value and interfaces; every failure leaves
    // nothing registered. PASSIVE_LEVEL, on the PnP paths.
    NTSTATUS RegisterPort();
    void UnregisterPort();
    // A copy of the device's driver key name; false without pool.
    bool SetStaticId(PCWSTR text);

    bool IsStatic() const { return StaticDeviceObject != 0; }
    bool LinkStarted() const { return ReadAcquire(&linkStarted) != 0; }
    TmcLink* Link() const
    {
        return static_cast<TmcLink*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&link)));
    }
    ULONG OpenCount() const { return static_cast<ULONG>(ReadAcquire(&openCount)); }

    // Under the port lock.
    void PumpReceive();
    void PumpTransmit();
    // Takes the port lock itself.
    void CheckTransmitDrained();
    // Start the link's streams with the queue timers running; the open's
    // and a returning device's.
    NTSTATUS OpenStreams();
    void CloseDown();
    // The line coding and the DTR/RTS word, sent to the link as requests of
    // the port's own, 500 ms at most each. PASSIVE_LEVEL.
    NTSTATUS SendLineCoding();
    NTSTATUS SendPcStatus();

    // ---- members, constructed in this order and destroyed in the reverse:
    // the link goes before the queues and rings it reports into, and the
    // queues before the rings they move bytes through and the completion
    // list their destructors cancel onto.
    PDEVICE_OBJECT portDevice = nullptr;  // the device object served; names the port in the event log
    CompletionList completionList;
    volatile LONG linkStarted = 0;  // from a successful start to the next stop
    SerialSettings settings;
    RingBuffer rxRing;  // received bytes waiting for a read
    RingBuffer txRing;  // written bytes waiting for the link
    ReadRequestQueue readQueue{*this, settings, rxRing};
    WriteRequestQueue writeQueue{*this, settings, txRing};
    SerialEvents events{*this, deferredCompletions, completionList};
    ULONG lineState = 0;  // emulated modem lines: bit 4 CTS, 5 DSR, 6 RI, 7 DCD; bits 0, 1 DTR, RTS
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
    TmcLink* link = nullptr;  // tmcLink while started; null on a failed start and after removal (Link, SetLink)
    TmcLink tmcLink;
    TmcDriver* driver = nullptr;  // whose port list holds this port
    PoolWideString staticId;
    KSPIN_LOCK portLock;
    DpcCompletionQueue deferredCompletions;
    PortListEntry portListEntry;
    KEVENT txEmptyEvent;
    WCHAR portName[kPortNameChars] = {};
    UNICODE_STRING deviceName;         // "\Device\..." of the device object served
    UNICODE_STRING dosDeviceName;      // "\DosDevices\" + portName
    bool symbolicLinkCreated = false;  // also while a delete the platform refused left the link
    bool serialCommWritten = false;
    UNICODE_STRING comPortInterface = {};  // the interface's symbolic link name, once registered
    bool comPortInterfaceEnabled = false;
    UNICODE_STRING userInterface = {};
    bool userInterfaceEnabled = false;
    volatile LONG openCount = 0;           // open handles, 0 or 1; changed under openMutex
    volatile LONG referenceCount = 0;      // function device, open handle, LockDevice holders
    LowerDeviceLink* lowerLink = nullptr;  // the function device's; null after removal
    KMUTEX openMutex;
    ULONG controlLines = kInitialControlLines;  // bit 0 DTR, bit 1 RTS: the word sent to the link
    IrpQueue flushQueue;                        // each flush stamped with its flushesIssued
    // The longest a flush waits; signalled from its expiry until the next
    // flush arms it again, so its DPC knows a stale run from a due one.
    KTIMER flushTimer;
    KDPC flushTimerDpc;
    // Under portLock: the stamp of the latest flush, and the latest stamp
    // whose flush has armed flushTimer. A drain check or an expiry ends only
    // the flushes stamped by the time it was seen: one queued since waits
    // for what was written before it.
    ULONG flushesIssued = 0;
    ULONG flushesArmed = 0;
    KDPC transmitDoneDpc;
    KDPC receiveDpc;
    KSPIN_LOCK dpcLock;
    volatile LONG pendingRxEvents = 0;  // noted by DataReceived, raised by the receive DPC
    // Device faults noted by DeviceFault, counted and raised by the receive
    // or the transmit-done DPC.
    volatile LONG pendingFramingErrors = 0;
    volatile LONG pendingOverrunErrors = 0;
    // EofChar, ErrorChar and EventChar in bytes 0 to 2, for DataReceived,
    // which runs without the port lock; written with the settings.
    volatile LONG rxFlagChars = 0;
    void PublishFlagChars()
    {
        WriteRelease(&rxFlagChars,
                     static_cast<LONG>(settings.EofChar | settings.ErrorChar << 8 | settings.EventChar << 16));
    }

private:
    static constexpr ULONG kInitialControlLines = 2;  // RTS on, DTR off

    // TimedQueueOwner and SerialEvents::Owner.
    KSPIN_LOCK& PortLock() override { return portLock; }
    CompletionList& Completions() override { return completionList; }
    bool PretendsToSend() override { return !LinkStarted() && DisConWriteMode == 1; }
    void SignalTxEmptyIfDrained() override;
    bool ServesRequests() override { return LinkStarted() || IsStatic(); }

    static KDEFERRED_ROUTINE ReceiveDpc;
    static KDEFERRED_ROUTINE TransmitDoneDpc;
    static KDEFERRED_ROUTINE FlushTimerDpc;
    static IO_WORKITEM_ROUTINE DeleteAfterClose;

    void SetLink(TmcLink* active) { WritePointerRelease(reinterpret_cast<PVOID volatile*>(&link), active); }
    bool TransmitSideEmpty();  // port lock held
    // Port lock held: device faults into the error word and the statistics,
    // with SERIAL_EV_ERR.
    void NoteErrors(ULONG framing, ULONG overrun);
    void NotePendingErrors();  // those DeviceFault noted
    void DiscardUnsent();
    void CompleteFlushes(NTSTATUS status);
    void CompleteFlushesUpTo(ULONG stamp);  // with success, those stamped up to stamp
    NTSTATUS SendToLink(bool lineCoding);
    NTSTATUS Reopen();
    NTSTATUS OpenHandle();
    void WaitForTransmitDrain();
    void EndHandle();
    void ReleaseAfterClose();
    void FlushAndCancelDpcs();
    PIO_WORKITEM closeWorkItem = nullptr;

    // port_control.cpp: one decode for both kinds of control request, one
    // handler per code, under the port lock.
    struct ControlResult;
    struct ControlEntry;
    enum class UnknownControl;
    NTSTATUS DecodeControl(PIRP request, const ControlEntry* table, ULONG count, UnknownControl unknown);
    static const ControlEntry kControls[];
    ControlResult HandLineCoding(PIRP request);
    ControlResult HandControlLines(PIRP request);
    ControlResult SetBaudRate(PIRP request, PVOID buffer);
    ControlResult GetBaudRate(PIRP request, PVOID buffer);
    ControlResult SetQueueSize(PIRP request, PVOID buffer);
    ControlResult SetTimeouts(PIRP request, PVOID buffer);
    ControlResult GetTimeouts(PIRP request, PVOID buffer);
    ControlResult SetDtr(PIRP request, PVOID buffer);
    ControlResult ClearDtr(PIRP request, PVOID buffer);
    ControlResult SetRts(PIRP request, PVOID buffer);
    ControlResult ClearRts(PIRP request, PVOID buffer);
    ControlResult GetWaitMask(PIRP request, PVOID buffer);
    ControlResult SetWaitMask(PIRP request, PVOID buffer);
    ControlResult WaitOnMask(PIRP request, PVOID buffer);
    ControlResult Purge(PIRP request, PVOID buffer);
    ControlResult GetHandflow(PIRP request, PVOID buffer);
    ControlResult SetHandflow(PIRP request, PVOID buffer);
    ControlResult GetModemStatus(PIRP request, PVOID buffer);
    ControlResult GetDtrRts(PIRP request, PVOID buffer);  // static ports: the deferred deletion after a last close
    // control_line.cpp
    ControlResult SetLineControl(PIRP request, PVOID buffer);
    ControlResult GetLineControl(PIRP request, PVOID buffer);
    ControlResult SetBreakOn(PIRP request, PVOID buffer);
    ControlResult SetBreakOff(PIRP request, PVOID buffer);
    ControlResult ImmediateChar(PIRP request, PVOID buffer);
    ControlResult AcceptOnly(PIRP request, PVOID buffer);
    ControlResult GetChars(PIRP request, PVOID buffer);
    ControlResult SetChars(PIRP request, PVOID buffer);
    // control_status.cpp
    ControlResult GetCommStatus(PIRP request, PVOID buffer);
    ControlResult GetProperties(PIRP request, PVOID buffer);
    ControlResult GetConfigSize(PIRP request, PVOID buffer);
    ControlResult GetStats(PIRP request, PVOID buffer);
    ControlResult ClearStats(PIRP request, PVOID buffer);
    // control_internal.cpp
    static const ControlEntry kInternalControls[];
    ControlResult RefuseWaitWake(PIRP request, PVOID buffer);
    ControlResult GetBasicSettings(PIRP request, PVOID buffer);
    ControlResult RestoreSettings(PIRP request, PVOID buffer);
    WCHAR deviceNameBuffer[kDeviceNameBytes / sizeof(WCHAR)] = {};
    WCHAR dosDeviceNameBuffer[kDeviceNameBytes / sizeof(WCHAR)] = {};

    NTSTATUS CreatePortDeviceObject();
    NTSTATUS RegisterSteps();
    NTSTATUS RegisterComName();
    NTSTATUS DeleteComLink();
    void ShutDownPort(bool unconfigure);
    NTSTATUS FailStart(NTSTATUS status);
};
