// The port's side of PnP and power: start registers the COM port and
// starts the link (and, with a handle open, redoes what the open did), the
// three stop paths take everything down, the power hooks stop and restart
// the streams while a handle is open, and the link's two reports queue the
// port's DPCs. Start, stop and power-up run with openMutex held (the function
// device's LockDevice, or PowerUp's own), PASSIVE_LEVEL.
#include "frame/event_log.h"
#include "frame/trace.h"
#include "serial/modem_lines.h"
#include "serial/receive_events.h"
#include "serial/serial_port.h"

NTSTATUS SerialPort::StartDevice()
{
    SetLink(&tmcLink);
    NTSTATUS status = RegisterPort();
    if (!NT_SUCCESS(status)) {
        WriteEventLogEntry(portDevice, kRegistrationFailedText, status);
        Link()->RegistrationFailed();
        return FailStart(status);
    }
    status = Link()->Start();
    if (!NT_SUCCESS(status)) {
        return FailStart(status);  // the link has logged its own text
    }
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    if (OpenState* state = Open()) {
        state->SetLineState(DefaultLineState);
    }
    lastModemStatus = 0;
    KeReleaseSpinLock(&portLock, irql);
    WriteRelease(&linkStarted, 1);
    // A handle kept open across a stop (a static port whose device returns,
    // or any port across a rebalance) gets its streams back.
    if (OpenCount() != 0) {
        status = Reopen();
        if (!NT_SUCCESS(status)) {
            // The link had started: bring it down again before it is detached.
            irql = KeAcquireSpinLockRaiseToDpc(&portLock);
            Open()->SetLineState(0);
            KeReleaseSpinLock(&portLock, irql);
            WriteRelease(&linkStarted, 0);
            Link()->Stop(false);
            return FailStart(status);
        }
    }
    ZORV_TRACE("serial", "port started");
    return STATUS_SUCCESS;
}

// What an open does, for the handle that stayed open while the device was
// away; then the lines that are on announce themselves.
NTSTATUS SerialPort::Reopen()
{
    NTSTATUS status = Link()->Open();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = OpenStreams();
    if (!NT_SUCCESS(status)) {
        WriteEventLogEntry(portDevice, kReopenStreamsFailedText, status);
        return status;
    }
    status = SendLineCoding();
    if (!NT_SUCCESS(status)) {
        WriteEventLogEntry(portDevice, kReopenLineCodingFailedText, status);
        return status;
    }
    status = SendPcStatus();
    if (!NT_SUCCESS(status)) {
        WriteEventLogEntry(portDevice, kReopenPcStatusFailedText, status);
        return status;
    }
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    events.RaiseEvents(LineEvents(Open()->LineState()));
    KeReleaseSpinLock(&portLock, irql);
    completionList.CompleteDeferred();
    return STATUS_SUCCESS;
}

// Every start failure leaves the port unregistered and the link detached.
NTSTATUS SerialPort::FailStart(NTSTATUS status)
{
    UnregisterPort();
    Link()->DetachPort();
    SetLink(nullptr);
    return status;
}

void SerialPort::ShutDownPort(bool unconfigure)
{
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    OpenState* state = Open();
    if (state != nullptr) {
        state->SetLineState(0);
    }
    // Every emulated line has dropped, whatever it was.
    events.RaiseEvents(kDeviceStopEvents);
    KeReleaseSpinLock(&portLock, irql);
    WriteRelease(&linkStarted, 0);
    // Flushes already waiting stay until a drain check or cleanup.
    (void)KeCancelTimer(&flushTimer);
    UnregisterPort();
    if (TmcLink* active = Link()) {
        active->Stop(unconfigure);
    }
    // The stop runs under openMutex (LockDevice): the open state stays.
    if (state != nullptr) {
        state->CancelRequests();
    }
    if (!unconfigure) {
        DiscardUnsent();
    }
    // A static port keeps serving its handle while the device is away: its
    // timers go on, and its waits stay.
    if (!IsStatic()) {
        if (state != nullptr) {
            state->DisableTimers();
        }
        events.CompleteWaiter(0);
    }
    completionList.CompleteDeferred();
    ZORV_TRACE("serial", "port stopped");
}

// The device has gone (a stop with it present keeps what waits to be
// sent): bytes of writes already completed, and the tail of a command cut
// at a full staging buffer, would reach a returning device as a fragment
// of a command whose start it never got. They go as a transmit-clear purge
// takes them, whatever IgnorePurgeTxClear says, and the loss is reported.
// Writes queued while the device is away stay queued for its return.
void SerialPort::DiscardUnsent()
{
    TmcLink* active = Link();
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    OpenState* state = Open();
    ULONG dropped = active != nullptr ? active->DiscardStaged() : 0;
    if (state != nullptr) {
        dropped += state->TxRing().Count();
        state->TxRing().Reset();
    }
    if (dropped == 0) {
        KeReleaseSpinLock(&portLock, irql);
        return;
    }
    ZORV_TRACE("serial", "device gone: %u unsent bytes dropped", static_cast<unsigned>(dropped));
    NoteErrors(0, 1);
    KeReleaseSpinLock(&portLock, irql);
    CheckTransmitDrained();
}

void SerialPort::StopDevice()
{
    ShutDownPort(true);
}

void SerialPort::SurpriseRemoveDevice()
{
    ShutDownPort(false);
}

// The function device's reference goes; whoever drops the last one deletes
// the port (in static mode an open handle keeps it).
void SerialPort::RemoveDevice()
{
    ShutDownPort(false);
    // A dynamic port's handle is a file on the device object this removal
    // deletes (a restart that failed after a stop removes the device with the
    // handle still open). A close that comes later is answered by the routing
    // and never reaches the port, so the handle's holds go here; a close
    // already inside finds the handle ended. The caller's LockDevice
    // reference keeps the port until it unlocks.
    if (!IsStatic() && OpenCount() != 0) {
        EndHandle();
        ObfDereferenceObject(portDevice);
        InterlockedDecrement(&referenceCount);
    }
    lowerLink = nullptr;
    if (TmcLink* active = Link()) {
        active->DetachPort();
        SetLink(nullptr);
    }
    InterlockedDecrement(&referenceCount);
}

void SerialPort::PowerDown(DEVICE_POWER_STATE state)
{
    TmcLink* active = Link();
    if (OpenCount() > 0 && active != nullptr) {
        active->StopStreams();
    }
}

// Only a started port has streams to restart: after a stop or a surprise
// removal the link is down, and the next start redoes what an open did.
NTSTATUS SerialPort::PowerUp(DEVICE_POWER_STATE state)
{
    LockPort();
    if (OpenCount() > 0 && LinkStarted()) {
        (void)SendLineCoding();
        (void)SendPcStatus();
        if (TmcLink* active = Link()) {
            (void)active->StartStreams(false);
        }
    }
    UnlockPort();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the link's reports
// At DISPATCH_LEVEL under the link's linkLock: no port lock here, only an
// atomic note and a DPC, which takes the port lock itself. A DPC already
// queued is not queued again, so reports before it runs make one run.

void SerialPort::DataReceived(const UCHAR* data, ULONG length)
{
    const ULONG flags = static_cast<ULONG>(ReadAcquire(&rxFlagChars));
    SERIAL_CHARS chars = {};
    chars.EofChar = static_cast<UCHAR>(flags);
    chars.ErrorChar = static_cast<UCHAR>(flags >> 8);
    chars.EventChar = static_cast<UCHAR>(flags >> 16);
    // The link reports only while the open's streams run, so the state it
    // finds stays for this call; its ring's size and count are atomics.
    OpenState* state = Open();
    const ULONG size = state != nullptr ? state->RxRing().Size() : 0;
    const ULONG count = state != nullptr ? state->RxRing().Count() : 0;
    const ULONG noted = ReceiveEvents(data, length, chars, size, count);
    if (noted != 0) {
        InterlockedOr(&pendingRxEvents, static_cast<LONG>(noted));
    }
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&dpcLock);
    (void)KeInsertQueueDpc(&receiveDpc, nullptr, nullptr);
    KeReleaseSpinLock(&dpcLock, irql);
}

// Counted by kind, so that faults before a DPC runs are all counted. A
// rejected answer is noted by the receive DPC, queued here; a discarded
// command by the transmit-done DPC that the command's TransmitDone, which
// follows at once, queues (queued here as well, a run already under way
// would be queued a second time and wait on the port lock it holds).
void SerialPort::DeviceFault(ULONG serialError)
{
    if (serialError == SERIAL_ERROR_OVERRUN) {
        InterlockedIncrement(&pendingOverrunErrors);
        return;
    }
    if (serialError != SERIAL_ERROR_FRAMING) {
        return;
    }
    InterlockedIncrement(&pendingFramingErrors);
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&dpcLock);
    (void)KeInsertQueueDpc(&receiveDpc, nullptr, nullptr);
    KeReleaseSpinLock(&dpcLock, irql);
}

void SerialPort::NotePendingErrors()
{
    NoteErrors(static_cast<ULONG>(InterlockedExchange(&pendingFramingErrors, 0)),
               static_cast<ULONG>(InterlockedExchange(&pendingOverrunErrors, 0)));
}

// Without an open handle there are no statistics to count in; the event
// is raised all the same, as the wait mask outlives the handle.
void SerialPort::NoteErrors(ULONG framing, ULONG overrun)
{
    if (OpenState* state = Open()) {
        SerialSettings& settings = state->Settings();
        if (framing != 0) {
            settings.FrameErrorCount += framing;
            settings.errors |= SERIAL_ERROR_FRAMING;
        }
        if (overrun != 0) {
            settings.SerialOverrunErrorCount += overrun;
            settings.errors |= SERIAL_ERROR_OVERRUN;
        }
    }
    if (framing != 0 || overrun != 0) {
        events.RaiseEvents(SERIAL_EV_ERR);
    }
}

void SerialPort::TransmitDone()
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&dpcLock);
    (void)KeInsertQueueDpc(&transmitDoneDpc, nullptr, nullptr);
    KeReleaseSpinLock(&dpcLock, irql);
}
