// The serial controls of the line: line control, break, the immediate
// character, the special characters, and the codes a UART would act on and
// this port only accepts. Each handler runs under the port lock.
#include "serial/port_control.h"

namespace {

constexpr UCHAR kMaxStopBits = STOP_BITS_2;
constexpr UCHAR kMaxParity = SPACE_PARITY;
constexpr UCHAR kMinWordLength = 5;
constexpr UCHAR kMaxWordLength = 8;
constexpr UCHAR kWideWordLength = 16;  // accepted as serial ports accept it

bool ValidLineControl(const SERIAL_LINE_CONTROL& line)
{
    const bool wordLength =
        (line.WordLength >= kMinWordLength && line.WordLength <= kMaxWordLength) || line.WordLength == kWideWordLength;
    return line.StopBits <= kMaxStopBits && line.Parity <= kMaxParity && wordLength;
}

}  // namespace

// All three fields or none: an invalid one leaves the old line control.
SerialPort::ControlResult SerialPort::SetLineControl(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    const auto* line = static_cast<const SERIAL_LINE_CONTROL*>(buffer);
    if (!ValidLineControl(*line)) {
        return {STATUS_INVALID_PARAMETER};
    }
    settings.stopBits = line->StopBits;
    settings.parity = line->Parity;
    settings.wordLength = line->WordLength;
    return HandLineCoding(request);
}

SerialPort::ControlResult SerialPort::GetLineControl(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    auto* line = static_cast<PSERIAL_LINE_CONTROL>(buffer);
    line->StopBits = settings.stopBits;
    line->Parity = settings.parity;
    line->WordLength = settings.wordLength;
    return {STATUS_SUCCESS, sizeof(SERIAL_LINE_CONTROL)};
}

SerialPort::ControlResult SerialPort::SetBreakOn(PIRP request, PVOID buffer)
{
    TmcLink* active = Link();
    if (active == nullptr) {
        return {};
    }
    return {active->SetBreak(request, true), 0, true};
}

SerialPort::ControlResult SerialPort::SetBreakOff(PIRP request, PVOID buffer)
{
    TmcLink* active = Link();
    if (active == nullptr) {
        return {};
    }
    return {active->SetBreak(request, false), 0, true};
}

// Queued behind earlier writes, as the write queue serves them; unlike a
// write it leaves txEmptyEvent as it is. Submit answers STATUS_PENDING for
// every request it marked pending, a cancelled one too, and that answer is
// what the dispatch routine must return.
SerialPort::ControlResult SerialPort::ImmediateChar(PIRP request, PVOID buffer)
{
    WriteRequestQueue& writeQueue = Open()->WriteQueue();
    const NTSTATUS status = writeQueue.Submit(request);
    PumpTransmit();
    return {status, 0, true};
}

// Reset, XOFF and XON: a UART's business; the instrument has none.
SerialPort::ControlResult SerialPort::AcceptOnly(PIRP request, PVOID buffer)
{
    return {};
}

SerialPort::ControlResult SerialPort::GetChars(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    auto* chars = static_cast<PSERIAL_CHARS>(buffer);
    chars->EofChar = settings.EofChar;
    chars->ErrorChar = settings.ErrorChar;
    chars->BreakChar = settings.BreakChar;
    chars->EventChar = settings.EventChar;
    chars->XonChar = settings.XonChar;
    chars->XoffChar = settings.XoffChar;
    return {STATUS_SUCCESS, sizeof(SERIAL_CHARS)};
}

// The receive path sees the three flag characters through their published copy.
SerialPort::ControlResult SerialPort::SetChars(PIRP request, PVOID buffer)
{
    SerialSettings& settings = Open()->Settings();
    const auto* chars = static_cast<const SERIAL_CHARS*>(buffer);
    settings.EofChar = chars->EofChar;
    settings.ErrorChar = chars->ErrorChar;
    settings.BreakChar = chars->BreakChar;
    settings.EventChar = chars->EventChar;
    settings.XonChar = chars->XonChar;
    settings.XoffChar = chars->XoffChar;
    PublishFlagChars();
    return {};
}
