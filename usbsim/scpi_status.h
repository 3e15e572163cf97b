// IEEE 488.2 status reporting: the standard event status register and its
// enable mask, the service request enable mask, the status byte summary and
// the SCPI error queue. Pure state; the instrument drives it.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>

namespace usbsim::scpi {

// Standard event status register bits (IEEE 488.2 11.5.1).
enum EventBit : uint8_t {
    kOperationComplete = 0x01,
    kQueryError = 0x04,
    kDeviceError = 0x08,
    kExecutionError = 0x10,
    kCommandError = 0x20,
    kPowerOn = 0x80,
};

// Status byte bits (IEEE 488.2 11.2, SCPI's error/event queue bit).
enum StatusBit : uint8_t {
    kErrorAvailable = 0x04,
    kMessageAvailable = 0x10,
    kEventSummary = 0x20,
    kMasterSummary = 0x40,  // RQS/MSS; never part of the enable mask
};

// SCPI error codes the instrument reports.
enum ErrorCode : int {
    kNoError = 0,
    kSyntaxError = -102,
    kDataTypeError = -104,
    kParameterNotAllowed = -108,
    kMissingParameter = -109,
    kUndefinedHeader = -113,
    kDataOutOfRange = -222,
    kTooMuchData = -223,
    kIllegalParameterValue = -224,
    kQueueOverflow = -350,
    kQueryInterrupted = -410,
    kQueryUnterminated = -420,
};

std::string_view ErrorMessage(int code);

class ErrorQueue {
public:
    static constexpr size_t kCapacity = 10;
    // A full queue keeps its oldest entries and reports the loss in its last
    // one (SCPI: the most recent error is replaced by -350).
    void Push(int code);
    int Pop();  // kNoError when empty
    bool Empty() const { return codes.empty(); }
    size_t Count() const { return codes.size(); }
    void Clear() { codes.clear(); }

private:
    std::deque<int> codes;
};

class StatusRegisters {
public:
    void PowerOn();
    void SetEvents(uint8_t bits) { eventRegister |= bits; }
    uint8_t TakeEvents();  // reading the event register clears it
    void SetEventEnable(uint8_t mask) { eventEnable = mask; }
    uint8_t EventEnable() const { return eventEnable; }
    void SetServiceRequestEnable(uint8_t mask) { serviceEnable = mask & ~kMasterSummary; }
    uint8_t ServiceRequestEnable() const { return serviceEnable; }

    // Queues the error and sets the event bit of its class.
    void ReportError(int code);
    int PopError() { return errors.Pop(); }
    size_t ErrorCount() const { return errors.Count(); }
    void Clear();  // *CLS: events and error queue

    uint8_t StatusByte(bool messageAvailable) const;
    // True once each time the request-service condition becomes true; the
    // condition has to clear before it can request service again.
    bool TakeServiceRequestEdge(bool messageAvailable);

private:
    uint8_t eventRegister = 0;
    uint8_t eventEnable = 0;
    uint8_t serviceEnable = 0;
    bool serviceRequested = false;
    ErrorQueue errors;
};

}  // namespace usbsim::scpi
