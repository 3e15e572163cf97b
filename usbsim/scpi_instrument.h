// The small SCPI instrument behind the simulated USBTMC device: the IEEE
// 488.2 common commands over live status registers, the SCPI error queue, a
// settable source level with its measurement query, and a query answering a
// definite-length binary block of a requested size with a seeded pattern.
//
// Commands:
//   *IDN? *RST *CLS *ESE <n> *ESE? *ESR? *SRE <n> *SRE? *STB? *OPC *OPC? *WAI *TST?
//   SYSTem:ERRor[:NEXT]?        pops the error queue: <code>,"<message>"
//   SYSTem:ERRor:COUNt?
//   [SOURce]:VOLTage[:LEVel] <volts>, and the query
//   MEASure:VOLTage[:DC]?       the source level (looped back), in NR3
//   DATA:BLOCk? <bytes>         #<digits><length><pattern bytes>
//   WAVeform:SHAPe SINusoid|SQUare|TRIangle|RAMP|NOISe, WAVeform:FORMat BYTE|WORD,
//   WAVeform:POINts <n>, and their queries
//   WAVeform:PREamble?          how to read the samples (usbsim/scpi_waveform.h)
//   WAVeform:DATA?              the samples as a definite-length block
//
// Not thread-safe: the device that owns it serialises every call.
#pragma once

#include "usbsim/scpi_parser.h"
#include "usbsim/scpi_status.h"
#include "usbsim/scpi_waveform.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace usbsim::scpi {

struct Identity {
    std::string manufacturer;
    std::string model;
    std::string serialNumber;
    std::string firmware;
};

// The bytes of the binary block of the given size for a seed: the same seed
// and size always give the same bytes, and a shorter block is a prefix of a
// longer one.
std::vector<uint8_t> BlockPattern(uint64_t seed, size_t size);
void FillBlockPattern(uint64_t seed, uint8_t* out, size_t size);

inline constexpr size_t kMaxBlockBytes = size_t(16) << 20;
inline constexpr size_t kMaxProgramMessageBytes = size_t(1) << 20;

struct ResponsePart {
    std::vector<uint8_t> bytes;
    bool end = false;  // these bytes end the response message
};

class Instrument {
public:
    Instrument(Identity identity, uint64_t seed);

    // Power-on state: registers cleared except PON, queues empty, *RST settings.
    void PowerOn();

    // Executes a complete program message text (several when it holds line
    // feeds); the responses of its queries form one response message.
    void Execute(std::string_view text);

    bool ResponsePending() const { return !outputQueue.empty(); }
    // What is left of the current response message (0 when none is pending).
    size_t ResponseBytesLeft() const { return outputQueue.empty() ? 0 : outputQueue.front().size() - frontOffset; }
    // At most maxBytes of the current response message; precondition: ResponsePending().
    ResponsePart TakeResponse(size_t maxBytes);
    // The same, appended to out; true when these bytes end the message.
    bool TakeResponseInto(size_t maxBytes, std::vector<uint8_t>& out);
    // The rest of the current response message is dropped (an aborted read).
    void DiscardCurrentResponse();
    // A read with no response to give (IEEE 488.2 6.3.2.2: Query UNTERMINATED).
    void ReadWithoutResponse() { status.ReportError(kQueryUnterminated); }
    // A program message too long to keep.
    void RejectProgramMessage() { status.ReportError(kTooMuchData); }
    // Device clear: input and output queues emptied, status untouched.
    void DeviceClear();

    uint8_t StatusByte() const { return status.StatusByte(ResponsePending()); }
    // True once each time the instrument starts requesting service.
    bool TakeServiceRequest() { return status.TakeServiceRequestEdge(ResponsePending()); }

    double SourceLevel() const { return sourceLevel; }

private:
    struct Command;
    static const Command kCommands[];

    void ExecuteMessage(std::string_view message);
    int ExecuteUnit(const MessageUnit& unit, std::string& response);

    int Identify(const MessageUnit&, std::string& response);
    int Reset(const MessageUnit&, std::string&);
    int ClearStatus(const MessageUnit&, std::string&);
    int SetEventEnable(const MessageUnit& unit, std::string&);
    int QueryEventEnable(const MessageUnit&, std::string& response);
    int QueryEvents(const MessageUnit&, std::string& response);
    int SetServiceEnable(const MessageUnit& unit, std::string&);
    int QueryServiceEnable(const MessageUnit&, std::string& response);
    int QueryStatusByte(const MessageUnit&, std::string& response);
    int OperationComplete(const MessageUnit&, std::string&);
    int QueryOperationComplete(const MessageUnit&, std::string& response);
    int Wait(const MessageUnit&, std::string&);
    int SelfTest(const MessageUnit&, std::string& response);
    int NextError(const MessageUnit&, std::string& response);
    int ErrorCount(const MessageUnit&, std::string& response);
    int SetLevel(const MessageUnit& unit, std::string&);
    int QueryLevel(const MessageUnit&, std::string& response);
    int Block(const MessageUnit& unit, std::string& response);
    // The waveform's commands, in scpi_waveform_commands.cpp.
    int SetWaveShape(const MessageUnit& unit, std::string&);
    int QueryWaveShape(const MessageUnit&, std::string& response);
    int SetWaveFormat(const MessageUnit& unit, std::string&);
    int QueryWaveFormat(const MessageUnit&, std::string& response);
    int SetWavePoints(const MessageUnit& unit, std::string&);
    int QueryWavePoints(const MessageUnit&, std::string& response);
    int QueryPreamble(const MessageUnit&, std::string& response);
    int QueryWaveform(const MessageUnit&, std::string& response);

    Identity identity;
    uint64_t seed;
    StatusRegisters status;
    double sourceLevel = 0;
    WaveformSettings waveform;
    std::deque<std::string> outputQueue;  // response messages, terminator included
    size_t frontOffset = 0;               // bytes of the front message already taken
};

}  // namespace usbsim::scpi
