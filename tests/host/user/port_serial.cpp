// The serial side of the tests' port driver: the IOCTL_SERIAL_* settings kept
// and returned as a serial port keeps them, the DTR/RTS lines and break, the
// wait on the event mask, purge and immediate characters. Short buffers, an
// invalid line control and unknown purge bits are refused with
// STATUS_INVALID_PARAMETER, as serial drivers refuse them.
#include "tests/host/user/port_driver.h"

#include <cstring>

namespace usertest {
namespace {

// A waiting request an action ended.
struct Ended {
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
};

// What an action leaves to do once the port's lock is released.
struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    ULONG raise = 0;  // wait-mask events
    std::vector<Ended> ended;
};

// One code's action, with the port's lock held; buffer is the system buffer.
using Action = Outcome (*)(PortDevice& port, void* buffer);

struct Handler {
    ULONG code;
    ULONG input;   // the shortest input accepted
    ULONG output;  // the shortest output accepted
    Action action;
};

template <class T>
T In(const void* buffer)
{
    T value;
    std::memcpy(&value, buffer, sizeof value);
    return value;
}

Outcome Done(NTSTATUS status, ULONG_PTR information = 0)
{
    Outcome outcome;
    outcome.status = status;
    outcome.information = information;
    return outcome;
}

template <class T>
Outcome Out(void* buffer, const T& value)
{
    std::memcpy(buffer, &value, sizeof value);
    return Done(STATUS_SUCCESS, sizeof value);
}

Outcome Lines(PortDevice& port, ULONG set, ULONG clear)
{
    port.serial.lines = (port.serial.lines | set) & ~clear;
    return {};
}

bool ValidLineControl(const SERIAL_LINE_CONTROL& line)
{
    const bool word = (line.WordLength >= 5 && line.WordLength <= 8);
    return word && line.StopBits <= STOP_BITS_2 && line.Parity <= SPACE_PARITY;
}

bool IsWaitOnMask(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
           stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_WAIT_ON_MASK;
}

// A new mask ends the waiting wait with no event, as serial drivers do.
Outcome SetWaitMask(PortDevice& port, void* buffer)
{
    port.serial.waitMask = In<ULONG>(buffer);
    port.serial.events = 0;
    Outcome outcome;
    if (PIRP waiting = TakeWaiting(&port, IsWaitOnMask)) {
        const ULONG none = 0;
        std::memcpy(waiting->AssociatedIrp.SystemBuffer, &none, sizeof none);
        outcome.ended.push_back({waiting, STATUS_SUCCESS, sizeof none});
    }
    return outcome;
}

Outcome Purge(PortDevice& port, void* buffer)
{
    const ULONG mask = In<ULONG>(buffer);
    constexpr ULONG kAll = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
    Outcome outcome;
    if (mask & ~kAll) {
        outcome.status = STATUS_INVALID_PARAMETER;
        return outcome;
    }
    if (mask & SERIAL_PURGE_RXABORT) {
        while (PIRP read = TakeWaiting(&port, IsRead)) {
            outcome.ended.push_back({read, STATUS_CANCELLED, 0});
        }
    }
    if (mask & SERIAL_PURGE_RXCLEAR) {
        port.readable.clear();
    }
    // Writes never wait here, and nothing is kept to transmit.
    return outcome;
}

Outcome CommStatus(PortDevice& port, void* buffer)
{
    SERIAL_STATUS status{};
    status.Errors = port.serial.errors;
    status.HoldReasons = port.serial.holdReasons;
    status.AmountInInQueue = static_cast<ULONG>(port.readable.size());
    port.serial.errors = 0;  // reported once
    return Out(buffer, status);
}

Outcome Properties(PortDevice& port, void* buffer)
{
    SERIAL_COMMPROP properties{};
    properties.PacketLength = sizeof properties;
    properties.PacketVersion = 2;
    properties.ServiceMask = SERIAL_SP_SERIALCOMM;
    properties.MaxBaud = SERIAL_BAUD_USER;
    properties.ProvSubType = SERIAL_SP_RS232;
    properties.ProvCapabilities = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_TOTALTIMEOUTS;
    properties.CurrentTxQueue = port.serial.queue.OutSize;
    properties.CurrentRxQueue = port.serial.queue.InSize;
    return Out(buffer, properties);
}

// Stored as given: a serial port takes any rate, character or time-out.
const Handler kHandlers[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, sizeof(SERIAL_BAUD_RATE), 0,
     [](PortDevice& port, void* buffer) {
         port.serial.baud = In<SERIAL_BAUD_RATE>(buffer);
         return Outcome{};
     }},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, sizeof(SERIAL_BAUD_RATE),
     [](PortDevice& port, void* buffer) { return Out(buffer, port.serial.baud); }},
    {IOCTL_SERIAL_SET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL), 0,
     [](PortDevice& port, void* buffer) {
         const auto line = In<SERIAL_LINE_CONTROL>(buffer);
         if (!ValidLineControl(line)) {
             return Done(STATUS_INVALID_PARAMETER);
         }
         port.serial.line = line;
         return Outcome{};
     }},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL),
     [](PortDevice& port, void* buffer) { return Out(buffer, port.serial.line); }},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0,
     [](PortDevice& port, void* buffer) {
         port.serial.chars = In<SERIAL_CHARS>(buffer);
         return Outcome{};
     }},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS),
     [](PortDevice& port, void* buffer) { return Out(buffer, port.serial.chars); }},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0,
     [](PortDevice& port, void* buffer) {
         port.serial.handflow = In<SERIAL_HANDFLOW>(buffer);
         return Outcome{};
     }},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW),
     [](PortDevice& port, void* buffer) { return Out(buffer, port.serial.handflow); }},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0,
     [](PortDevice& port, void* buffer) {
         port.serial.timeouts = In<SERIAL_TIMEOUTS>(buffer);
         return Outcome{};
     }},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS),
     [](PortDevice& port, void* buffer) { return Out(buffer, port.serial.timeouts); }},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, sizeof(SERIAL_QUEUE_SIZE), 0,
     [](PortDevice& port, void* buffer) {
         port.serial.queue = In<SERIAL_QUEUE_SIZE>(buffer);
         return Outcome{};
     }},
    {IOCTL_SERIAL_SET_DTR, 0, 0, [](PortDevice& port, void*) { return Lines(port, SERIAL_DTR_STATE, 0); }},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, [](PortDevice& port, void*) { return Lines(port, 0, SERIAL_DTR_STATE); }},
    {IOCTL_SERIAL_SET_RTS, 0, 0, [](PortDevice& port, void*) { return Lines(port, SERIAL_RTS_STATE, 0); }},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, [](PortDevice& port, void*) { return Lines(port, 0, SERIAL_RTS_STATE); }},
    {IOCTL_SERIAL_GET_DTRRTS, 0, sizeof(ULONG),
     [](PortDevice& port, void* buffer) { return Out(buffer, port.serial.lines); }},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0,
     [](PortDevice& port, void*) {
         port.serial.breakOn = true;
         return Outcome{};
     }},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0,
     [](PortDevice& port, void*) {
         port.serial.breakOn = false;
         return Outcome{};
     }},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, [](PortDevice&, void*) { return Outcome{}; }},
    {IOCTL_SERIAL_SET_XON, 0, 0, [](PortDevice&, void*) { return Outcome{}; }},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, [](PortDevice&, void*) { return Outcome{}; }},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, sizeof(UCHAR), 0,
     [](PortDevice& port, void* buffer) {
         port.written.push_back(In<UCHAR>(buffer));
         Outcome outcome;
         outcome.raise = SERIAL_EV_TXEMPTY;
         return outcome;
     }},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(ULONG),
     [](PortDevice& port, void* buffer) { return Out(buffer, port.serial.modemStatus); }},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS), CommStatus},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP), Properties},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(ULONG),
     [](PortDevice& port, void* buffer) { return Out(buffer, port.serial.waitMask); }},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(ULONG), 0, SetWaitMask},
    {IOCTL_SERIAL_PURGE, sizeof(ULONG), 0, Purge},
};

const Handler* HandlerOf(ULONG code)
{
    for (const Handler& handler : kHandlers) {
        if (handler.code == code) {
            return &handler;
        }
    }
    return nullptr;
}

// Completes at once with the events kept, or waits for Raise. One wait at a
// time, and only with a mask set.
NTSTATUS WaitOnMask(PortDevice* port, PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&port->lock, &irql);
    const bool another = [&] {
        for (PLIST_ENTRY entry = port->waiting.Flink; entry != &port->waiting; entry = entry->Flink) {
            if (IsWaitOnMask(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry))) {
                return true;
            }
        }
        return false;
    }();
    if (another || port->serial.waitMask == 0) {
        KeReleaseSpinLock(&port->lock, irql);
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    const ULONG events = port->serial.events;
    if (events != 0) {
        port->serial.events = 0;
        KeReleaseSpinLock(&port->lock, irql);
        std::memcpy(irp->AssociatedIrp.SystemBuffer, &events, sizeof events);
        return Complete(irp, STATUS_SUCCESS, sizeof events);
    }
    const bool pending = PendLocked(port, irp);
    KeReleaseSpinLock(&port->lock, irql);
    return pending ? STATUS_PENDING : Complete(irp, STATUS_CANCELLED);
}

}  // namespace

NTSTATUS SerialControl(PortDevice* port, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const Handler* handler = HandlerOf(code);
    if (handler == nullptr && code != IOCTL_SERIAL_WAIT_ON_MASK) {
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    NTSTATUS planned = STATUS_SUCCESS;
    port->WithSerial([&](SerialState& serial) {
        if (serial.failCode == code) {
            planned = serial.failStatus;
        }
    });
    if (!NT_SUCCESS(planned)) {
        return Complete(irp, planned);
    }
    if (code == IOCTL_SERIAL_WAIT_ON_MASK) {
        return out < sizeof(ULONG) ? Complete(irp, STATUS_INVALID_PARAMETER) : WaitOnMask(port, irp);
    }
    if (in < handler->input || out < handler->output) {
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    KIRQL irql;
    KeAcquireSpinLock(&port->lock, &irql);
    Outcome outcome = handler->action(*port, irp->AssociatedIrp.SystemBuffer);
    KeReleaseSpinLock(&port->lock, irql);
    for (const Ended& ended : outcome.ended) {
        Complete(ended.irp, ended.status, ended.information);
    }
    Complete(irp, outcome.status, NT_SUCCESS(outcome.status) ? outcome.information : 0);
    if (outcome.raise != 0) {
        port->Raise(outcome.raise);
    }
    return outcome.status;
}

void PortDevice::Raise(ULONG raised)
{
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    const ULONG events = raised & serial.waitMask;
    PIRP waiting = events != 0 ? TakeWaiting(this, IsWaitOnMask) : nullptr;
    if (waiting == nullptr) {
        serial.events |= events;
    }
    KeReleaseSpinLock(&lock, irql);
    if (waiting != nullptr) {
        std::memcpy(waiting->AssociatedIrp.SystemBuffer, &events, sizeof events);
        Complete(waiting, STATUS_SUCCESS, sizeof events);
    }
}

}  // namespace usertest
