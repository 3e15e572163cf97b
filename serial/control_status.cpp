// The serial controls that report: comm status, the port's properties, its
// configuration size and the statistics. Each handler runs under the port
// lock.
#include "serial/port_control.h"

namespace {

constexpr USHORT kCommPropVersion = 2;
// What an application may set: the line's shape and flow control, with any
// fixed rate up to 57600 baud; the rings have no maximum of their own.
constexpr ULONG kProvCapabilities =
    SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS;
constexpr ULONG kSettableParams = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS |
                                  SERIAL_SP_HANDSHAKING | SERIAL_SP_CARRIER_DETECT;
constexpr ULONG kSettableBaud = 0x7FFFF;  // SERIAL_BAUD_075 to SERIAL_BAUD_57600, not SERIAL_BAUD_USER
constexpr USHORT kSettableData = SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
constexpr USHORT kSettableStopParity = SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 |
                                       SERIAL_PARITY_NONE | SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN |
                                       SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE;
static_assert(kProvCapabilities == 0xC7 && kSettableParams == 0x5F && kSettableStopParity == 0x1F07,
              "the properties an application reads");

}  // namespace

// The bytes waiting each way; the outgoing ones include what the link has
// staged and not yet sent. The error word goes to the caller and starts
// again; the line never holds.
SerialPort::ControlResult SerialPort::GetCommStatus(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    RingBuffer& rxRing = Open()->RxRing();
    RingBuffer& txRing = Open()->TxRing();
    auto* status = static_cast<PSERIAL_STATUS>(buffer);
    RtlZeroMemory(status, sizeof *status);
    status->Errors = settings.errors;
    settings.errors = 0;
    status->AmountInInQueue = rxRing.Count();
    status->AmountInOutQueue = txRing.Count();
    if (TmcLink* active = Link()) {
        status->AmountInOutQueue += active->PendingTransmitCount();
    }
    return {STATUS_SUCCESS, sizeof(SERIAL_STATUS)};
}

SerialPort::ControlResult SerialPort::GetProperties(PIRP request, PVOID buffer)
{
    RingBuffer& rxRing = Open()->RxRing();
    RingBuffer& txRing = Open()->TxRing();
    auto* properties = static_cast<PSERIAL_COMMPROP>(buffer);
    RtlZeroMemory(properties, sizeof *properties);
    properties->PacketLength = sizeof(SERIAL_COMMPROP);
    properties->PacketVersion = kCommPropVersion;
    properties->ServiceMask = SERIAL_SP_SERIALCOMM;
    properties->MaxBaud = SERIAL_BAUD_USER;
    properties->ProvSubType = SERIAL_SP_RS232;
    properties->ProvCapabilities = kProvCapabilities;
    properties->SettableParams = kSettableParams;
    properties->SettableBaud = kSettableBaud;
    properties->SettableData = kSettableData;
    properties->SettableStopParity = kSettableStopParity;
    properties->CurrentTxQueue = txRing.Size();
    properties->CurrentRxQueue = rxRing.Size();
    return {STATUS_SUCCESS, sizeof(SERIAL_COMMPROP)};
}

// No provider configuration data.
SerialPort::ControlResult SerialPort::GetConfigSize(PIRP request, PVOID buffer)
{
    *static_cast<ULONG*>(buffer) = 0;
    return {STATUS_SUCCESS, sizeof(ULONG)};
}

SerialPort::ControlResult SerialPort::GetStats(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    auto* stats = static_cast<PSERIALPERF_STATS>(buffer);
    stats->ReceivedCount = settings.ReceivedCount;
    stats->TransmittedCount = settings.TransmittedCount;
    stats->FrameErrorCount = settings.FrameErrorCount;
    stats->SerialOverrunErrorCount = settings.SerialOverrunErrorCount;
    stats->BufferOverrunErrorCount = settings.BufferOverrunErrorCount;
    stats->ParityErrorCount = settings.ParityErrorCount;
    return {STATUS_SUCCESS, sizeof(SERIALPERF_STATS)};
}

SerialPort::ControlResult SerialPort::ClearStats(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    settings.ReceivedCount = 0;
    settings.TransmittedCount = 0;
    settings.FrameErrorCount = 0;
    settings.SerialOverrunErrorCount = 0;
    settings.BufferOverrunErrorCount = 0;
    settings.ParityErrorCount = 0;
    return {};
}
