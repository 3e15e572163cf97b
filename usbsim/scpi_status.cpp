#include "usbsim/scpi_status.h"

namespace usbsim::scpi {

namespace {

constexpr int kErrorClassSize = 100;

uint8_t EventBitFor(int code)
{
    // The hundreds digit picks the class: -113 gives 1, a command error, and -222 gives 2, an
    // execution error. Zero and positive codes set no bit.
    switch (-code / kErrorClassSize) {
    case 1: return kCommandError;
    case 2: return kExecutionError;
    case 3: return kDeviceError;
    case 4: return kQueryError;
    default: return 0;
    }
}

}  // namespace

std::string_view ErrorMessage(int code)
{
    switch (code) {
    case kNoError: return "No error";
    case kSyntaxError: return "Syntax error";
    case kDataTypeError: return "Data type error";
    case kParameterNotAllowed: return "Parameter not allowed";
    case kMissingParameter: return "Missing parameter";
    case kUndefinedHeader: return "Undefined header";
    case kDataOutOfRange: return "Data out of range";
    case kTooMuchData: return "Too much data";
    case kIllegalParameterValue: return "Illegal parameter value";
    case kQueueOverflow: return "Queue overflow";
    case kQueryInterrupted: return "Query INTERRUPTED";
    case kQueryUnterminated: return "Query UNTERMINATED";
    default: return "Unknown error";
    }
}

void ErrorQueue::Push(int code)
{
    if (codes.size() < kCapacity)
        codes.push_back(code);
    else
        codes.back() = kQueueOverflow;
}

int ErrorQueue::Pop()
{
    if (codes.empty())
        return kNoError;
    int code = codes.front();
    codes.pop_front();
    return code;
}

void StatusRegisters::PowerOn()
{
    eventRegister = kPowerOn;
    eventEnable = 0;
    serviceEnable = 0;
    serviceRequested = false;
    errors.Clear();
}

uint8_t StatusRegisters::TakeEvents()
{
    uint8_t value = eventRegister;
    eventRegister = 0;
    return value;
}

void StatusRegisters::ReportError(int code)
{
    errors.Push(code);
    // Set even when the queue was full and the code itself was lost.
    eventRegister |= EventBitFor(code);
}

void StatusRegisters::Clear()
{
    eventRegister = 0;
    errors.Clear();
}

uint8_t StatusRegisters::StatusByte(bool messageAvailable) const
{
    uint8_t summary = 0;
    if (!errors.Empty())
        summary |= kErrorAvailable;
    if (messageAvailable)
        summary |= kMessageAvailable;
    if ((eventRegister & eventEnable) != 0)
        summary |= kEventSummary;
    // Has to come last, as it tests the bits gathered above: with serviceEnable 0x04, a queued
    // error alone gives 0x44.
    if ((summary & serviceEnable) != 0)
        summary |= kMasterSummary;
    return summary;
}

bool StatusRegisters::TakeServiceRequestEdge(bool messageAvailable)
{
    bool condition = (StatusByte(messageAvailable) & kMasterSummary) != 0;
    bool rising = condition && !serviceRequested;
    // Stored on every call, so a call that sees the condition false arms the next edge.
    serviceRequested = condition;
    return rising;
}

}  // namespace usbsim::scpi
