#include "usbsim/scpi_instrument.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace usbsim::scpi {

namespace {

constexpr double kMaxSourceVolts = 1000.0;
constexpr int kMaxRegisterValue = 255;

// Each word depends only on the seed and its index, so a block can be checked from any position.
// The + 1 keeps seed 0 and index 0 from feeding in 0, which the mixing steps would return as 0.
// The arithmetic wraps modulo 2^64 by design.
uint64_t MixWord(uint64_t seed, uint64_t index)
{
    // splitmix64's finaliser over the word index keyed by the seed
    uint64_t x = seed + (index + 1) * 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

int ParseRegister(const std::string& text, uint8_t& value)
{
    std::optional<double> number = ParseNumber(text);
    if (!number)
        return kDataTypeError;
    // Rounding comes before the range check: 255.4 becomes 255 and is accepted, 255.5 becomes 256
    // and is refused. On an error value is left alone.
    double rounded = std::nearbyint(*number);
    if (rounded < 0 || rounded > kMaxRegisterValue)
        return kDataOutOfRange;
    value = static_cast<uint8_t>(rounded);
    return kNoError;
}

std::string Decimal(unsigned value)
{
    return std::to_string(value);
}

std::string Nr3(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.6E", value);
    return text;
}

}  // namespace

void FillBlockPattern(uint64_t seed, uint8_t* out, size_t size)
{
    // Byte i is byte i % 8 of word i / 8, least significant first.
    size_t i = 0;
    // For 20 bytes this loop writes words 0 and 1, and the tail below takes the 4 low bytes of
    // word 2. A shorter block is therefore a prefix of a longer one with the same seed. Shifting
    // the bytes out makes the result independent of the host's byte order.
    for (; i + 8 <= size; i += 8) {
        uint64_t word = MixWord(seed, i / 8);
        uint8_t bytes[8];
        for (int b = 0; b < 8; ++b)
            bytes[b] = static_cast<uint8_t>(word >> (8 * b));
        std::memcpy(out + i, bytes, 8);
    }
    if (i < size) {
        const uint64_t word = MixWord(seed, i / 8);
        for (size_t b = 0; i + b < size; ++b)
            out[i + b] = static_cast<uint8_t>(word >> (8 * b));
    }
}

std::vector<uint8_t> BlockPattern(uint64_t seed, size_t size)
{
    std::vector<uint8_t> bytes(size);
    FillBlockPattern(seed, bytes.data(), size);
    return bytes;
}

// One row of the command table. The pattern uses SCPI notation, with capitals for the short form
// and brackets around optional nodes; parameters is the exact count the handler may rely on.
struct Instrument::Command {
    const char* pattern;
    size_t parameters;
    int (Instrument::*handler)(const MessageUnit&, std::string&);
};

const Instrument::Command Instrument::kCommands[] = {
    {"*IDN?", 0, &Instrument::Identify},
    {"*RST", 0, &Instrument::Reset},
    {"*CLS", 0, &Instrument::ClearStatus},
    {"*ESE", 1, &Instrument::SetEventEnable},
    {"*ESE?", 0, &Instrument::QueryEventEnable},
    {"*ESR?", 0, &Instrument::QueryEvents},
    {"*SRE", 1, &Instrument::SetServiceEnable},
    {"*SRE?", 0, &Instrument::QueryServiceEnable},
    {"*STB?", 0, &Instrument::QueryStatusByte},
    {"*OPC", 0, &Instrument::OperationComplete},
    {"*OPC?", 0, &Instrument::QueryOperationComplete},
    {"*WAI", 0, &Instrument::Wait},
    {"*TST?", 0, &Instrument::SelfTest},
    {"SYSTem:ERRor[:NEXT]?", 0, &Instrument::NextError},
    {"SYSTem:ERRor:COUNt?", 0, &Instrument::ErrorCount},
    {"[SOURce]:VOLTage[:LEVel]", 1, &Instrument::SetLevel},
    {"[SOURce]:VOLTage[:LEVel]?", 0, &Instrument::QueryLevel},
    {"MEASure:VOLTage[:DC]?", 0, &Instrument::QueryLevel},  // the source is looped back,
    {"DATA:BLOCk?", 1, &Instrument::Block},
    {"WAVeform:SHAPe", 1, &Instrument::SetWaveShape},
    {"WAVeform:SHAPe?", 0, &Instrument::QueryWaveShape},
    {"WAVeform:FORMat", 1, &Instrument::SetWaveFormat},
    {"WAVeform:FORMat?", 0, &Instrument::QueryWaveFormat},
    {"WAVeform:POINts", 1, &Instrument::SetWavePoints},
    {"WAVeform:POINts?", 0, &Instrument::QueryWavePoints},
    {"WAVeform:PREamble?", 0, &Instrument::QueryPreamble},
    {"WAVeform:DATA?", 0, &Instrument::QueryWaveform},
};

Instrument::Instrument(Identity identity, uint64_t seed) : identity(std::move(identity)), seed(seed)
{
    PowerOn();
}

void Instrument::PowerOn()
{
    status.PowerOn();
    sourceLevel = 0;
    waveform = WaveformSettings();
    outputQueue.clear();
    frontOffset = 0;
}

void Instrument::Execute(std::string_view text)
{
    // IEEE 488.2 6.3.2.3: a new program message while a response is unread
    // interrupts that query.
    if (!outputQueue.empty()) {
        outputQueue.clear();
        frontOffset = 0;
        status.ReportError(kQueryInterrupted);
    }
    // The unread check above runs once per call, so queries in separate messages of one text do
    // not interrupt each other; each leaves its own entry in the queue.
    for (std::string_view message : SplitProgramMessages(text))
        ExecuteMessage(message);
}

void Instrument::ExecuteMessage(std::string_view message)
{
    std::string responses;
    for (std::string_view text : SplitUnits(message)) {
        std::optional<MessageUnit> unit = ParseUnit(text);
        if (!unit)
            continue;
        std::string response;
        int code = ExecuteUnit(*unit, response);
        // A failed unit is reported and its response dropped, but the units after it still run.
        if (code != kNoError) {
            status.ReportError(code);
            continue;
        }
        if (responses.empty()) {
            responses = std::move(response);  // a block answer is not copied
        } else if (!response.empty()) {
            // Responses of one message share a line: "*TST?;*OPC?" answers "0;1" and a line end.
            responses += ';';
            responses += response;
        }
    }
    // A message of commands alone queues nothing, so an entry always holds at least one byte and
    // the line end.
    if (!responses.empty()) {
        responses += '\n';
        outputQueue.push_back(std::move(responses));
    }
}

int Instrument::ExecuteUnit(const MessageUnit& unit, std::string& response)
{
    for (const Command& command : kCommands) {
        if (!MatchHeader(command.pattern, unit.header))
            continue;
        // The count is checked once the header matches, so "*RST 1" gives kParameterNotAllowed and
        // "*ESE" alone kMissingParameter. Handlers can then read parameters[0] without a check.
        if (unit.parameters.size() > command.parameters)
            return kParameterNotAllowed;
        if (unit.parameters.size() < command.parameters)
            return kMissingParameter;
        return (this->*command.handler)(unit, response);
    }
    return kUndefinedHeader;
}

ResponsePart Instrument::TakeResponse(size_t maxBytes)
{
    ResponsePart part;
    part.end = TakeResponseInto(maxBytes, part.bytes);
    return part;
}

// Appends up to maxBytes of the front response and returns true when that finishes it. A 10-byte
// response read 4 bytes at a time gives 4, 4 and 2, the last with true. The queue must not be
// empty.
bool Instrument::TakeResponseInto(size_t maxBytes, std::vector<uint8_t>& out)
{
    const std::string& front = outputQueue.front();
    size_t count = std::min(maxBytes, front.size() - frontOffset);
    out.insert(out.end(), front.begin() + frontOffset, front.begin() + frontOffset + count);
    frontOffset += count;
    if (frontOffset == front.size()) {
        // Ends the life of the string that front refers to, so front must not be used after this.
        outputQueue.pop_front();
        frontOffset = 0;
        return true;
    }
    return false;
}

// Drops only the front response, however much of it was read; later ones stay. An empty queue is
// allowed.
void Instrument::DiscardCurrentResponse()
{
    if (!outputQueue.empty())
        outputQueue.pop_front();
    frontOffset = 0;
}

// Drops every pending response without reporting kQueryInterrupted. Unlike PowerOn it leaves the
// status and the source level alone.
void Instrument::DeviceClear()
{
    outputQueue.clear();
    frontOffset = 0;
}

int Instrument::Identify(const MessageUnit&, std::string& response)
{
    response = identity.manufacturer + ',' + identity.model + ',' + identity.serialNumber + ',' + identity.firmware;
    return kNoError;
}

int Instrument::Reset(const MessageUnit&, std::string&)
{
    sourceLevel = 0;
    waveform = WaveformSettings();
    return kNoError;
}

int Instrument::ClearStatus(const MessageUnit&, std::string&)
{
    status.Clear();
    return kNoError;
}

int Instrument::SetEventEnable(const MessageUnit& unit, std::string&)
{
    uint8_t value = 0;
    int code = ParseRegister(unit.parameters[0], value);
    // On an error the old mask stays, and the code goes back to ExecuteMessage, which reports it.
    if (code == kNoError)
        status.SetEventEnable(value);
    return code;
}

int Instrument::QueryEventEnable(const MessageUnit&, std::string& response)
{
    response = Decimal(status.EventEnable());
    return kNoError;
}

int Instrument::QueryEvents(const MessageUnit&, std::string& response)
{
    // IEEE 488.2 makes *ESR? a destructive read, hence TakeEvents rather than a plain getter.
    response = Decimal(status.TakeEvents());
    return kNoError;
}

int Instrument::SetServiceEnable(const MessageUnit& unit, std::string&)
{
    uint8_t value = 0;
    int code = ParseRegister(unit.parameters[0], value);
    if (code == kNoError)
        status.SetServiceRequestEnable(value);
    return code;
}

int Instrument::QueryServiceEnable(const MessageUnit&, std::string& response)
{
    response = Decimal(status.ServiceRequestEnable());
    return kNoError;
}

int Instrument::QueryStatusByte(const MessageUnit&, std::string& response)
{
    response = Decimal(StatusByte());
    return kNoError;
}

// Nothing runs overlapped, so every operation is complete by the time *OPC,
// *OPC? or *WAI is executed.
int Instrument::OperationComplete(const MessageUnit&, std::string&)
{
    status.SetEvents(kOperationComplete);
    return kNoError;
}

int Instrument::QueryOperationComplete(const MessageUnit&, std::string& response)
{
    // Answers directly and, unlike *OPC, does not set the operation-complete event.
    response = "1";
    return kNoError;
}

int Instrument::Wait(const MessageUnit&, std::string&)
{
    return kNoError;
}

int Instrument::SelfTest(const MessageUnit&, std::string& response)
{
    // In IEEE 488.2 a zero means the self-test passed.
    response = "0";
    return kNoError;
}

int Instrument::NextError(const MessageUnit&, std::string& response)
{
    // Reading removes the error from the queue, while ErrorCount leaves it there. The answer is
    // the code, a comma and the quoted message.
    int code = status.PopError();
    response = std::to_string(code) + ",\"" + std::string(ErrorMessage(code)) + '"';
    return kNoError;
}

int Instrument::ErrorCount(const MessageUnit&, std::string& response)
{
    response = Decimal(static_cast<unsigned>(status.ErrorCount()));
    return kNoError;
}

int Instrument::SetLevel(const MessageUnit& unit, std::string&)
{
    std::optional<double> volts = ParseNumber(unit.parameters[0]);
    if (!volts)
        return kDataTypeError;
    // The limit holds for both signs and includes the end points: -1000 and 1000 pass, 1000.1 does
    // not. A refused value leaves the old level in place.
    if (std::fabs(*volts) > kMaxSourceVolts)
        return kDataOutOfRange;
    sourceLevel = *volts;
    return kNoError;
}

int Instrument::QueryLevel(const MessageUnit&, std::string& response)
{
    // A level of 1.5 is answered as "+1.500000E+00".
    response = Nr3(sourceLevel);
    return kNoError;
}

int Instrument::Block(const MessageUnit& unit, std::string& response)
{
    std::optional<double> requested = ParseNumber(unit.parameters[0]);
    if (!requested)
        return kDataTypeError;
    double rounded = std::nearbyint(*requested);
    // Checked while still a double, because converting an out-of-range double to size_t is
    // undefined.
    if (rounded < 0 || rounded > static_cast<double>(kMaxBlockBytes))
        return kDataOutOfRange;
    size_t size = static_cast<size_t>(rounded);
    std::string length = std::to_string(size);
    // A size of 200000 gives "#6200000". The count of length digits is itself a single digit, so
    // kMaxBlockBytes must stay below 1000000000.
    response = '#' + std::to_string(length.size()) + length;
    const size_t header = response.size();
    // The pattern is written straight into the response to avoid a second buffer. The resize may
    // move the string, so the start of the data is kept as an offset. ExecuteMessage adds the line
    // end.
    response.resize(header + size);
    FillBlockPattern(seed, reinterpret_cast<uint8_t*>(response.data()) + header, size);
    return kNoError;
}

}  // namespace usbsim::scpi
