// The internal serial controls (IRP_MJ_INTERNAL_DEVICE_CONTROL), sent by
// other kernel drivers: the two wait-wake codes, which this port does not
// serve, and the basic settings a driver saves and restores around its own
// use of the port. Decoded as the other controls are (DecodeControl), against
// this table; none is handed on.
#include "serial/port_control.h"

// Every internal code needs a dynamic port's device, an unknown one too.
const SerialPort::ControlEntry SerialPort::kInternalControls[] = {
    {IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, 0, 0, true, &SerialPort::RefuseWaitWake},
    {IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, 0, 0, true, &SerialPort::RefuseWaitWake},
    {IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 0, sizeof(SERIAL_BASIC_SETTINGS), true, &SerialPort::GetBasicSettings},
    {IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, sizeof(SERIAL_BASIC_SETTINGS), 0, true, &SerialPort::RestoreSettings},
};

NTSTATUS SerialPort::InternalDeviceControl(PIRP request)
{
    return DecodeControl(request, kInternalControls, ARRAYSIZE(kInternalControls), UnknownControl::Gated);
}

// The port never arms wake-up.
SerialPort::ControlResult SerialPort::RefuseWaitWake(PIRP request, PVOID buffer)
{
    return {STATUS_NOT_SUPPORTED};
}

// The same fields as the time-out and hand-flow codes, through their handlers.
SerialPort::ControlResult SerialPort::GetBasicSettings(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    auto* basic = static_cast<PSERIAL_BASIC_SETTINGS>(buffer);
    (void)GetTimeouts(request, &basic->Timeouts);
    (void)GetHandflow(request, &basic->HandFlow);
    basic->RxFifo = settings.rxQueueSize;
    basic->TxFifo = settings.txQueueSize;
    return {STATUS_SUCCESS, sizeof(SERIAL_BASIC_SETTINGS)};
}

// The queue sizes are recorded without resizing the rings, which keep their
// bytes and their own sizes; the time-outs take effect at once.
SerialPort::ControlResult SerialPort::RestoreSettings(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    auto* basic = static_cast<PSERIAL_BASIC_SETTINGS>(buffer);
    (void)SetTimeouts(request, &basic->Timeouts);
    (void)SetHandflow(request, &basic->HandFlow);
    settings.rxQueueSize = basic->RxFifo;
    settings.txQueueSize = basic->TxFifo;
    return {};
}
