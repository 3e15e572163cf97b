// The object behind the emulated COM port: one per USBTMC device. It serves
// a device object (the function device's in dynamic mode, its own named one
// in static mode), makes itself visible as a COM name, a SERIALCOMM value and
// device interfaces, embeds the device's TmcLink and answers its reports as
// its LinkListener. In static mode it outlives the USB device, found again by
// the device's driver key name, so that a handle may stay open across
// unplugging.
//
// The port holds what lives as long as the device: identity, names and
// registration, references, the link, the locks, and what an application
// finds again after a close (the flow-control limits, the wait mask with its
// events, the last modem status). What one open handle owns is its
// OpenState (open_state.h), created by the open and destroyed by the close.
//
// Locks (the driver's order is written in usb/pipe_stream.h):
//   openMutex, PASSIVE_LEVEL: open, cleanup, close, every PnP state change
//     (the function device's LockDevice) and power-up; the open state is
//     created and destroyed under it.
//   portLock, up to DISPATCH_LEVEL: the open state and all in it, the
//     events, the flow limits, the last modem status, the flush stamps.
//   dpcLock, up to DISPATCH_LEVEL, a leaf: queueing the two link DPCs, taken
//     from the link's reports under its linkLock.
// Handed between threads without a lock (atomics): referenceCount,
// linkStarted, link, openCount, openState (written under openMutex and the
// port lock; read without them only by DataReceived, which runs only while
// the open's streams run), pendingRxEvents, pendingFramingErrors,
// pendingOverrunErrors, rxFlagChars, and the rings' size and count (read by
// the receive-event mapping and the cleanup drain).
#pragma once

#include "frame/device_base.h"
#include "frame/irp_queue.h"
#include "frame/lower_device_link.h"
#include "frame/pool_tag.h"
#include "serial/completion_list.h"
#include "serial/dpc_completion_queue.h"
#include "serial/open_state.h"
#include "serial/pool_wide_string.h"
#include "serial/serial_events.h"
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
    // A copy of the device's driver key name; false without pool.
    bool SetStaticId(PCWSTR text);
    // After ConfigurePort: the stack below, for the port's own requests and
    // for its link; a static port's own device object carries requests
    // down it.
    void BindToStack(LowerDeviceLink* lower);

    // The driver's port list (port_list.cpp): the port's place in it, its
    // static id, and its references, changed atomically.
    PLIST_ENTRY ListLinks() { return &portListEntry.links; }
    bool HasStaticId(PCWSTR driverKeyName) const { return staticId.Equals(driverKeyName); }
    void AddReference() { InterlockedIncrement(&referenceCount); }
    LONG DropOneReference() { return InterlockedDecrement(&referenceCount); }

    // LinkListener: called by the link at DISPATCH_LEVEL under its linkLock.
    ULONG InterfaceVersion() override;
    void DataReceived(const UCHAR* data, ULONG length) override;
    void LineStateChanged(ULONG lineState) override;  // never called by the link
    void TransmitDone() override;
    PWCHAR QueryPortName(PWCHAR buffer, ULONG byteSize) override;  // never called by the link
    void DeviceFault(ULONG serialError) override;

    bool IsStatic() const { return StaticDeviceObject != 0; }
    bool LinkStarted() const { return ReadAcquire(&linkStarted) != 0; }
    TmcLink* Link() const
    {
        return static_cast<TmcLink*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&link)));
    }
    ULONG OpenCount() const { return static_cast<ULONG>(ReadAcquire(&openCount)); }
    // The device object served, its "\Device\..." name and the COM name.
    PDEVICE_OBJECT PortDevice() const { return portDevice; }
    const UNICODE_STRING& DeviceName() const { return deviceName; }
    PCWSTR PortName() const { return portName; }

private:
    friend class PortProbe;  // the tests' view (serial/port_probe.h)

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

    // The open handle's state, or null while none is open. Port lock held,
    // or openMutex.
    OpenState* Open() const
    {
        return static_cast<OpenState*>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&openState)));
    }
    // openMutex held: the state of a new open, published under the port
    // lock; false without pool. And its end: unpublished, its timers
    // stopped and the DPCs flushed before it goes, what it held completed.
    bool BeginOpenState();
    void EndOpenState();

    // The COM name, SERIALCOMM value and interfaces; every failure leaves
    // nothing registered. PASSIVE_LEVEL, on the PnP paths.
    NTSTATUS RegisterPort();
    void UnregisterPort();

    // Under the port lock; nothing to do without an open handle.
    void PumpReceive();
    void PumpTransmit();
    // Takes the port lock itself.
    void CheckTransmitDrained();
    // Under the port lock; the flushes up to *drainedUpTo are then the
    // caller's to complete once it has released the lock.
    bool NoteTransmitDrained(PULONG drainedUpTo);
    // Start the link's streams with the queue timers running; the open's
    // and a returning device's.
    NTSTATUS OpenStreams();
    void CloseDown();
    // The line coding and the DTR/RTS word, sent to the link as requests of
    // the port's own, 500 ms at most each. PASSIVE_LEVEL.
    NTSTATUS SendLineCoding();
    NTSTATUS SendPcStatus();
    // EofChar, ErrorChar and EventChar of the open's settings (0 without an
    // open) for DataReceived; port lock held.
    void PublishFlagChars();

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

    // port_control.cpp: one decode for both kinds of control request, one
    // handler per code, under the port lock, with the open handle's state.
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
    ControlResult GetDtrRts(PIRP request, PVOID buffer);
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

    NTSTATUS CreatePortDeviceObject();
    NTSTATUS RegisterSteps();
    NTSTATUS RegisterComName();
    NTSTATUS DeleteComLink();
    void ShutDownPort(bool unconfigure);
    NTSTATUS FailStart(NTSTATUS status);

    // ---- members, constructed in this order and destroyed in the reverse:
    // the link goes before the events it reports into and the completion
    // list that the events' and the flushes' ends use; the open state is
    // gone before any of them (a close, or FlushAndCancelDpcs).
    PDEVICE_OBJECT portDevice = nullptr;  // the device object served; names the port in the event log
    CompletionList completionList;
    volatile LONG linkStarted = 0;  // from a successful start to the next stop
    OpenState* volatile openState = nullptr;
    FlowLimits flowLimits;                                            // XonLimit, XoffLimit: kept across a close
    SerialEvents events{*this, deferredCompletions, completionList};  // the mask survives a close
    ULONG lastModemStatus = 0;                                        // reset by a start, not by an open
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
    KEVENT txEmptyEvent;  // the port's, not the open's: a close waits on it without openMutex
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
    // The flushes wait here, not in the open state: the queue's cancel
    // routine may still be running on it when a close has begun.
    IrpQueue flushQueue;  // each flush stamped with its flushesIssued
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
    // which runs without the port lock (PublishFlagChars).
    volatile LONG rxFlagChars = 0;
    PIO_WORKITEM closeWorkItem = nullptr;  // static ports: the deferred deletion after a last close
    WCHAR deviceNameBuffer[kDeviceNameBytes / sizeof(WCHAR)] = {};
    WCHAR dosDeviceNameBuffer[kDeviceNameBytes / sizeof(WCHAR)] = {};
};
