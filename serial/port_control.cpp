// The serial control requests: each code is decoded once, checked against
// one table (buffer lengths, whether it needs the device), and handled by a
// small function under the port lock. Codes that hand their request to a
// receiver (the link, the wait-mask events, the link's transmit purge) leave
// its completion to it. The port keeps every setting and returns it
// faithfully; the instrument has no UART, so almost nothing reaches it.
#include "serial/port_control.h"
#include "serial/modem_lines.h"

namespace {

constexpr ULONG kMinQueueSize = 128;
constexpr ULONG kMaxQueueSize = 128000;

ULONG ClampQueueSize(ULONG size)
{
    return size < kMinQueueSize ? kMinQueueSize : (size > kMaxQueueSize ? kMaxQueueSize : size);
}

}  // namespace

const SerialPort::ControlEntry SerialPort::kControls[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, sizeof(SERIAL_BAUD_RATE), 0, true, &SerialPort::SetBaudRate},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, sizeof(SERIAL_QUEUE_SIZE), 0, false, &SerialPort::SetQueueSize},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0, false, &SerialPort::SetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS), false, &SerialPort::GetTimeouts},
    {IOCTL_SERIAL_SET_DTR, 0, 0, true, &SerialPort::SetDtr},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, true, &SerialPort::ClearDtr},
    {IOCTL_SERIAL_SET_RTS, 0, 0, true, &SerialPort::SetRts},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, true, &SerialPort::ClearRts},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(ULONG), false, &SerialPort::GetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(ULONG), 0, false, &SerialPort::SetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(ULONG), true, &SerialPort::WaitOnMask},
    {IOCTL_SERIAL_PURGE, sizeof(ULONG), 0, false, &SerialPort::Purge},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, sizeof(SERIAL_BAUD_RATE), false, &SerialPort::GetBaudRate},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW), false, &SerialPort::GetHandflow},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0, false, &SerialPort::SetHandflow},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(ULONG), false, &SerialPort::GetModemStatus},
    {IOCTL_SERIAL_GET_DTRRTS, 0, sizeof(ULONG), false, &SerialPort::GetDtrRts},
    // control_line.cpp
    {IOCTL_SERIAL_SET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL), 0, true, &SerialPort::SetLineControl},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL), false, &SerialPort::GetLineControl},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, true, &SerialPort::SetBreakOn},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, true, &SerialPort::SetBreakOff},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, sizeof(UCHAR), 0, true, &SerialPort::ImmediateChar},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, false, &SerialPort::AcceptOnly},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, false, &SerialPort::AcceptOnly},
    {IOCTL_SERIAL_SET_XON, 0, 0, false, &SerialPort::AcceptOnly},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS), false, &SerialPort::GetChars},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0, false, &SerialPort::SetChars},
    // control_status.cpp
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS), true, &SerialPort::GetCommStatus},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP), false, &SerialPort::GetProperties},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, sizeof(ULONG), false, &SerialPort::GetConfigSize},
    {IOCTL_SERIAL_GET_STATS, 0, sizeof(SERIALPERF_STATS), false, &SerialPort::GetStats},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0, false, &SerialPort::ClearStats},
};

NTSTATUS SerialPort::DeviceControl(PIRP request)
{
    return DecodeControl(request, kControls, ARRAYSIZE(kControls), UnknownControl::Invalid);
}

// Both kinds of control request: the code looked up in its table, the device
// gate answered before the buffers are checked, then the handler under the
// port lock. What the handler did not hand on is completed here, after the
// lock and the completions it deferred.
NTSTATUS SerialPort::DecodeControl(PIRP request, const ControlEntry* table, ULONG count, UnknownControl unknown)
{
    const auto& parameters = IoGetCurrentIrpStackLocation(request)->Parameters.DeviceIoControl;
    const ControlEntry* entry = nullptr;
    for (ULONG i = 0; i < count; i++) {
        if (table[i].code == parameters.IoControlCode) {
            entry = &table[i];
            break;
        }
    }
    const bool gated = entry != nullptr ? entry->gated : unknown == UnknownControl::Gated;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&portLock);
    ControlResult result;
    if (gated && !IsStatic() && !LinkStarted()) {
        result.status = STATUS_DELETE_PENDING;
    } else if (Open() == nullptr) {
        result.status = STATUS_INVALID_DEVICE_STATE;  // no handle is open
    } else if (entry == nullptr || parameters.InputBufferLength < entry->inMin ||
               parameters.OutputBufferLength < entry->outMin) {
        result.status = STATUS_INVALID_PARAMETER;
    } else {
        result = (this->*entry->handler)(request, request->AssociatedIrp.SystemBuffer);
    }
    KeReleaseSpinLock(&portLock, irql);
    completionList.CompleteDeferred();
    if (!result.handedOn) {
        request->IoStatus.Status = result.status;
        request->IoStatus.Information = NT_SUCCESS(result.status) ? result.information : 0;
        IofCompleteRequest(request, IO_NO_INCREMENT);
    }
    return result.status;
}

// ---------------------------------------------------------------- handed to the link

SerialPort::ControlResult SerialPort::HandLineCoding(PIRP request)
{
    SerialSettings& settings = Open()->Settings();
    TmcLink* active = Link();
    if (active == nullptr) {
        return {};
    }
    return {active->SetLineCoding(request, settings.baudRate, settings.stopBits, settings.parity, settings.wordLength),
            0, true};
}

SerialPort::ControlResult SerialPort::HandControlLines(PIRP request)
{
    TmcLink* active = Link();
    if (active == nullptr) {
        return {};
    }
    return {active->SetControlLines(request, Open()->ControlLines()), 0, true};
}

SerialPort::ControlResult SerialPort::SetBaudRate(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    settings.baudRate = static_cast<PSERIAL_BAUD_RATE>(buffer)->BaudRate;  // any rate is accepted
    return HandLineCoding(request);
}

SerialPort::ControlResult SerialPort::SetDtr(PIRP request, PVOID buffer)
{
    OpenState* state = Open();
    state->SetControlLines(state->ControlLines() | SERIAL_DTR_STATE);
    return HandControlLines(request);
}

SerialPort::ControlResult SerialPort::ClearDtr(PIRP request, PVOID buffer)
{
    OpenState* state = Open();
    state->SetControlLines(state->ControlLines() & ~static_cast<ULONG>(SERIAL_DTR_STATE));
    return HandControlLines(request);
}

SerialPort::ControlResult SerialPort::SetRts(PIRP request, PVOID buffer)
{
    OpenState* state = Open();
    state->SetControlLines(state->ControlLines() | SERIAL_RTS_STATE);
    return HandControlLines(request);
}

SerialPort::ControlResult SerialPort::ClearRts(PIRP request, PVOID buffer)
{
    OpenState* state = Open();
    state->SetControlLines(state->ControlLines() & ~static_cast<ULONG>(SERIAL_RTS_STATE));
    return HandControlLines(request);
}

// ---------------------------------------------------------------- settings

SerialPort::ControlResult SerialPort::GetBaudRate(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    static_cast<PSERIAL_BAUD_RATE>(buffer)->BaudRate = settings.baudRate;
    return {STATUS_SUCCESS, sizeof(SERIAL_BAUD_RATE)};
}

SerialPort::ControlResult SerialPort::SetTimeouts(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    const auto* timeouts = static_cast<const SERIAL_TIMEOUTS*>(buffer);
    settings.SetTimeouts(*timeouts);
    return {};
}

SerialPort::ControlResult SerialPort::GetTimeouts(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    *static_cast<SERIAL_TIMEOUTS*>(buffer) = settings.Timeouts();
    return {STATUS_SUCCESS, sizeof(SERIAL_TIMEOUTS)};
}

SerialPort::ControlResult SerialPort::GetHandflow(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    auto* handflow = static_cast<PSERIAL_HANDFLOW>(buffer);
    handflow->ControlHandShake = settings.ControlHandShake;
    handflow->FlowReplace = settings.FlowReplace;
    handflow->XonLimit = static_cast<LONG>(flowLimits.XonLimit);
    handflow->XoffLimit = static_cast<LONG>(flowLimits.XoffLimit);
    return {STATUS_SUCCESS, sizeof(SERIAL_HANDFLOW)};
}

SerialPort::ControlResult SerialPort::SetHandflow(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    const auto* handflow = static_cast<const SERIAL_HANDFLOW*>(buffer);
    settings.ControlHandShake = handflow->ControlHandShake;
    settings.FlowReplace = handflow->FlowReplace;
    flowLimits.XonLimit = static_cast<ULONG>(handflow->XonLimit);
    flowLimits.XoffLimit = static_cast<ULONG>(handflow->XoffLimit);
    return {};
}

// Each ring keeps its bytes unless its size changes; a ring that cannot be
// reallocated records size 0 and moves nothing until a later resize or open.
SerialPort::ControlResult SerialPort::SetQueueSize(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    RingBuffer& rxRing = Open()->RxRing();
    RingBuffer& txRing = Open()->TxRing();
    const auto* sizes = static_cast<const SERIAL_QUEUE_SIZE*>(buffer);
    const ULONG receive = ClampQueueSize(sizes->InSize);
    if (receive != settings.rxQueueSize) {
        if (!rxRing.Allocate(receive)) {
            settings.rxQueueSize = 0;
            return {STATUS_UNSUCCESSFUL};
        }
        settings.rxQueueSize = receive;
    }
    const ULONG transmit = ClampQueueSize(sizes->OutSize);
    if (transmit != settings.txQueueSize) {
        if (!txRing.Allocate(transmit)) {
            settings.txQueueSize = 0;
            return {STATUS_UNSUCCESSFUL};
        }
        settings.txQueueSize = transmit;
    }
    return {};
}

// ---------------------------------------------------------------- events and lines

SerialPort::ControlResult SerialPort::GetWaitMask(PIRP request, PVOID buffer)
{
    *static_cast<ULONG*>(buffer) = events.Mask();
    return {STATUS_SUCCESS, sizeof(ULONG)};
}

SerialPort::ControlResult SerialPort::SetWaitMask(PIRP request, PVOID buffer)
{
    events.SetMask(*static_cast<const ULONG*>(buffer));
    return {};
}

// A new wait ends the one before it with an empty mask. A wait refused for an
// empty mask is completed by the common path before the dispatch returns its
// status: handed to the completion list, another thread's drain could take it
// and complete it after the caller has been told it failed.
SerialPort::ControlResult SerialPort::WaitOnMask(PIRP request, PVOID buffer)
{
    events.CompleteWaiter(0);
    if (events.Mask() == 0) {
        return {STATUS_INVALID_PARAMETER};
    }
    const NTSTATUS status = events.WaitOnMask(request);
    events.RaiseEvents(0);
    return {status, 0, true};
}

SerialPort::ControlResult SerialPort::GetModemStatus(PIRP request, PVOID buffer)
{
    lastModemStatus = ModemStatus(Open()->LineState(), lastModemStatus);
    *static_cast<ULONG*>(buffer) = lastModemStatus;
    return {STATUS_SUCCESS, sizeof(ULONG)};
}

// The configured line word's DTR and RTS, not the lines the DTR/RTS
// requests set: the instrument has none to report.
SerialPort::ControlResult SerialPort::GetDtrRts(PIRP request, PVOID buffer)
{
    *static_cast<ULONG*>(buffer) = DtrRtsState(Open()->LineState());
    return {STATUS_SUCCESS, sizeof(ULONG)};
}

// ---------------------------------------------------------------- purge
// Port lock held on entry and on return; it is let go around the two calls
// into the link that may wait on the link's own work.
SerialPort::ControlResult SerialPort::Purge(PIRP request, PVOID buffer)
{
    RingBuffer& rxRing = Open()->RxRing();
    RingBuffer& txRing = Open()->TxRing();
    ReadRequestQueue& readQueue = Open()->ReadQueue();
    WriteRequestQueue& writeQueue = Open()->WriteQueue();
    const ULONG mask = *static_cast<const ULONG*>(buffer);
    if (mask & SERIAL_PURGE_RXABORT) {
        readQueue.CancelAll();
    }
    if (mask & SERIAL_PURGE_TXABORT) {
        writeQueue.CancelAll();
    }
    if (mask & SERIAL_PURGE_RXCLEAR) {
        rxRing.Reset();
        if (TmcLink* active = Link()) {
            KeReleaseSpinLockFromDpcLevel(&portLock);
            active->PurgeReceive();
            KeAcquireSpinLockAtDpcLevel(&portLock);
        }
    }
    if ((mask & SERIAL_PURGE_TXCLEAR) && IgnorePurgeTxClear == 0) {
        txRing.Reset();
        if (TmcLink* active = Link()) {
            KeReleaseSpinLockFromDpcLevel(&portLock);
            const NTSTATUS status = active->PurgeTransmit(request);
            KeAcquireSpinLockAtDpcLevel(&portLock);
            return {status, 0, true};
        }
    }
    return {};
}
