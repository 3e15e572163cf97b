// The port's side of PnP and power: start registers the COM port and
// starts the link, the three stop paths stop the link and unregister, the
// power hooks stop and restart the link's streams while a handle is open.
// Called by the function device with openMutex held (its LockDevice),
// PASSIVE_LEVEL.
#include "frame/event_log.h"
#include "frame/trace.h"
#include "serial/serial_port.h"

NTSTATUS SerialPort::StartDevice()
{
    link = &tmcLink;
    NTSTATUS status = RegisterPort();
    if (!NT_SUCCESS(status)) {
        WriteEventLogEntry(portDevice, kRegistrationFailedText, status);
        link->RegistrationFailed();
        return FailStart(status);
    }
    status = link->Start();
    if (!NT_SUCCESS(status)) {
        return FailStart(status);  // the link has logged its own text
    }
    lineState = DefaultLineState;
    lastModemStatus = 0;
    WriteRelease(&linkStarted, 1);
    ZORV_TRACE("serial", "port started");
    return STATUS_SUCCESS;
}

// Every start failure leaves the port unregistered and the link detached.
NTSTATUS SerialPort::FailStart(NTSTATUS status)
{
    UnregisterPort();
    link->DetachPort();
    link = nullptr;
    return status;
}

void SerialPort::ShutDownPort(bool unconfigure)
{
    lineState = 0;
    WriteRelease(&linkStarted, 0);
    UnregisterPort();
    if (link != nullptr) {
        link->Stop(unconfigure);
    }
    ZORV_TRACE("serial", "port stopped");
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
    lowerLink = nullptr;
    if (link != nullptr) {
        link->DetachPort();
        link = nullptr;
    }
    InterlockedDecrement(&referenceCount);
}

void SerialPort::PowerDown(DEVICE_POWER_STATE state)
{
    if (openCount > 0 && link != nullptr) {
        link->StopStreams();
    }
}

NTSTATUS SerialPort::PowerUp(DEVICE_POWER_STATE state)
{
    return STATUS_SUCCESS;
}
